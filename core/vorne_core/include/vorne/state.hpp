#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "vorne/conventions.hpp"
#include "vorne/math.hpp"

namespace vorne {

// One state for every tier, so a controller moves between tiers unchanged.
// Trivially copyable: the trajectory hash reads its doubles directly. SI units,
// ISO 8855 signs; per-wheel arrays are in WheelIndex order. A tier leaves the
// fields it does not model as they were.
struct VehicleState {
  Vec3 pos{};                                 // world position of the CoG [m]
  double yaw = 0.0;                           // heading, positive counter-clockwise [rad]
  double pitch = 0.0;                         // L3 only [rad]
  double roll = 0.0;                          // L3 only [rad]
  Vec3 vel_body{};                            // body-frame velocity: x forward, y left [m/s]
  Vec3 rates{};                               // body roll, pitch and yaw rate [rad/s]
  std::array<double, kWheelCount> omega_w{};  // wheel speeds, L2 on [rad/s]
  double steer = 0.0;                         // ACHIEVED road wheel angle, positive left [rad]
  double steer_rate = 0.0;                    // rate of the achieved angle, L2 on [rad/s]
  double soc = 1.0;                           // pack state of charge, fraction in [0, 1], L2 on [-]
  double pack_v = 11.1;                       // pack terminal voltage, L2 on [V]
  std::array<double, kWheelCount> Fz{};       // vertical tyre loads, L2 on [N]
  std::array<double, kWheelCount> alpha_lag{};  // lagged slip angle per wheel, L2 on [rad]

  double yaw_rate() const { return rates.z; }  // [rad/s]
  double& yaw_rate() { return rates.z; }
  double vx() const { return vel_body.x; }               // [m/s]
  double vy() const { return vel_body.y; }               // [m/s]
  double speed() const { return vel_body.xy().norm(); }  // planar speed [m/s]
  // Body slip angle, positive when the velocity is to the left [rad].
  // No standstill guard: atan2 of two zeros is a defined value.
  double sideslip() const { return std::atan2(vel_body.y, vel_body.x); }
};

static_assert(std::is_trivially_copyable_v<VehicleState>);
static_assert(sizeof(VehicleState) == 28 * sizeof(double));

// Commanded, pre-actuator: what was asked for, not what the car achieved.
struct DriveInput {
  double steer_cmd = 0.0;  // road wheel angle, positive left [rad]
  double accel_cmd = 0.0;  // longitudinal acceleration demand [m/s^2]
};

// Optional per-step record of why the car did what it did. Quantities a tier
// cannot represent are NaN after a step, never zero: a plot of L0 slip angles
// is empty, which is the correct answer. Per-wheel arrays are in WheelIndex
// order; forces are in the wheel's frame, ISO 8855 signs.
struct StepDiagnostics {
  std::array<double, kWheelCount> alpha{};         // per-wheel slip angle [rad]
  std::array<double, kWheelCount> kappa{};         // per-wheel slip ratio [-]
  std::array<double, kWheelCount> fx{};            // per-wheel longitudinal force [N]
  std::array<double, kWheelCount> fy{};            // per-wheel lateral force [N]
  std::array<double, kWheelCount> fz{};            // per-wheel vertical load [N]
  std::array<bool, kWheelCount> tyre_saturated{};  // the wheel's friction budget was spent
  double alpha_front = 0.0;                        // front axle slip angle [rad]
  double alpha_rear = 0.0;                         // rear axle slip angle [rad]
  double fy_front = 0.0;                           // front axle lateral force [N]
  double fy_rear = 0.0;                            // rear axle lateral force [N]
  double fz_front = 0.0;                           // front axle vertical load [N]
  double fz_rear = 0.0;                            // rear axle vertical load [N]
  double ax = 0.0;                                 // longitudinal specific force [m/s^2]
  double ay = 0.0;                                 // lateral specific force [m/s^2]
  // Longitudinal load transfer [N]. NaN below L2, which cannot transfer load.
  double load_transfer_long = 0.0;
  double load_transfer_lat = 0.0;  // lateral load transfer [N]. NaN below L2.
  // Total wheel torque the ESC delivered, after the curve, current and regen
  // limits [N m]. Negative when braking. NaN below L2, which has no ESC.
  double drive_torque = 0.0;
  // Battery terminal current [A], positive discharging, negative charging
  // under regen. NaN below L2.
  double pack_current = 0.0;
  bool steer_saturated = false;  // the steer command was clamped to steer_max
  bool accel_saturated = false;  // the acceleration command was clamped
  bool speed_saturated = false;  // the speed limit v_max cut the acceleration
  // Torque demand clipped by the ESC curve, current limit or regen limit.
  // Always false below L2.
  bool esc_saturated = false;
  // The Tier that produced these numbers, so a plot cannot be mislabelled.
  std::int32_t tier = 0;
};

}  // namespace vorne
