#pragma once

#include <cstdint>
#include <type_traits>

#include "vorne/tyre.hpp"

namespace vorne {

enum class Provenance : std::int32_t {
  kProvisional = 0,
  kIdentified = 1,
  kMeasured = 2,
};

enum class DriveLayout : std::int32_t {
  kRearWheelDrive = 0,
  kFrontWheelDrive = 1,
  kAllWheelDrive = 2,
};

enum class Differential : std::int32_t {
  kOpen = 0,
  kSpool = 1,
  kLsd = 2,
};

// Every physical parameter enters the core through this record. The defaults
// describe a plausible, unmeasured car; the conformance scenario runs on them,
// so they are part of the contract down to the last bit.
struct VehicleParams {
  double mass = 3.5;
  double izz = 0.05;
  double ixx = 0.02;
  double iyy = 0.06;
  double lf = 0.16;
  double lr = 0.16;
  double track_front = 0.24;
  double track_rear = 0.24;
  double h_cog = 0.06;
  double wheel_radius = 0.05;
  double c_alpha_f = 420.0;
  double c_alpha_r = 455.0;
  double mu_clip = 1.1;
  TyreCoefficients tyre_front{};
  TyreCoefficients tyre_rear{};
  double c_kappa = 120.0;
  double accel_max = 8.0;
  double decel_max = 12.0;
  double v_max = 20.0;
  DriveLayout layout = DriveLayout::kRearWheelDrive;
  Differential differential = Differential::kOpen;
  double lsd_preload = 0.0;
  double torque_stall = 2.0;
  double omega_free = 480.0;
  double torque_per_amp = 0.01;
  double drive_efficiency = 0.85;
  double current_max = 120.0;
  double regen_current_max = 40.0;
  double pack_nominal_v = 11.1;
  double pack_v_full = 12.6;
  double pack_v_empty = 9.9;
  double pack_capacity_ah = 5.2;
  double pack_internal_resistance = 0.02;
  double steer_max = 0.4;
  double steer_rate_max = 10.0;
  double steer_bandwidth = 45.0;
  double steer_damping = 0.7;
  double drag_coeff = 0.015;
  double roll_resist = 0.015;
  Provenance provenance = Provenance::kProvisional;
  double v_eps = 0.5;

  double wheelbase() const { return lf + lr; }
};

static_assert(std::is_trivially_copyable_v<VehicleParams>);

// Null when the parameters describe a possible object, otherwise a static
// message naming the first failed condition. A physical sanity check, not
// schema validation. Never throws, never allocates.
const char* validate(const VehicleParams& p);

}  // namespace vorne
