#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "vorne/conventions.hpp"
#include "vorne/math.hpp"

namespace vorne {

// One state for every tier, so a controller moves between tiers unchanged.
// Trivially copyable: the trajectory hash reads its doubles directly.
struct VehicleState {
  Vec3 pos{};
  double yaw = 0.0;
  double pitch = 0.0;
  double roll = 0.0;
  Vec3 vel_body{};
  Vec3 rates{};
  std::array<double, kWheelCount> omega_w{};
  double steer = 0.0;
  double steer_rate = 0.0;
  double soc = 1.0;
  double pack_v = 11.1;
  std::array<double, kWheelCount> Fz{};
  std::array<double, kWheelCount> alpha_lag{};

  double yaw_rate() const { return rates.z; }
  double& yaw_rate() { return rates.z; }
  double vx() const { return vel_body.x; }
  double vy() const { return vel_body.y; }
  double speed() const { return vel_body.xy().norm(); }
  // No standstill guard: atan2 of two zeros is a defined value.
  double sideslip() const { return std::atan2(vel_body.y, vel_body.x); }
};

static_assert(std::is_trivially_copyable_v<VehicleState>);
static_assert(sizeof(VehicleState) == 28 * sizeof(double));

// Commanded, pre-actuator: what was asked for, not what the car achieved.
struct DriveInput {
  double steer_cmd = 0.0;
  double accel_cmd = 0.0;
};

// Optional per-step record of why the car did what it did. Quantities a tier
// cannot represent are NaN after a step, never zero.
struct StepDiagnostics {
  std::array<double, kWheelCount> alpha{};
  std::array<double, kWheelCount> kappa{};
  std::array<double, kWheelCount> fx{};
  std::array<double, kWheelCount> fy{};
  std::array<double, kWheelCount> fz{};
  std::array<bool, kWheelCount> tyre_saturated{};
  double alpha_front = 0.0;
  double alpha_rear = 0.0;
  double fy_front = 0.0;
  double fy_rear = 0.0;
  double fz_front = 0.0;
  double fz_rear = 0.0;
  double ax = 0.0;
  double ay = 0.0;
  double load_transfer_long = 0.0;
  double load_transfer_lat = 0.0;
  double drive_torque = 0.0;
  double pack_current = 0.0;
  bool steer_saturated = false;
  bool accel_saturated = false;
  bool speed_saturated = false;
  bool esc_saturated = false;
  std::int32_t tier = 0;
};

}  // namespace vorne
