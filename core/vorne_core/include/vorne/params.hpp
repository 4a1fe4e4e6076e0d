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
  // Mass and inertia.
  double mass = 3.5;  // total mass [kg]
  double izz = 0.05;  // yaw inertia [kg m^2]
  double ixx = 0.02;  // roll inertia, L3 [kg m^2]
  double iyy = 0.06;  // pitch inertia, L3 [kg m^2]
  // Geometry.
  double lf = 0.16;            // CoG to front axle [m]
  double lr = 0.16;            // CoG to rear axle [m]
  double track_front = 0.24;   // front track width [m]
  double track_rear = 0.24;    // rear track width [m]
  double h_cog = 0.06;         // CoG height [m]. No effect below L2.
  double wheel_radius = 0.05;  // wheel radius [m]
  // Tyres.
  double c_alpha_f = 420.0;       // front AXLE cornering stiffness, positive [N/rad]
  double c_alpha_r = 455.0;       // rear AXLE cornering stiffness, positive [N/rad]
  double mu_clip = 1.1;           // peak friction used to clip L1's linear tyre [-]
  TyreCoefficients tyre_front{};  // front MF-lite coefficients. No effect below L2.
  TyreCoefficients tyre_rear{};   // rear MF-lite coefficients. No effect below L2.
  // Longitudinal slip stiffness per tyre, positive [N per unit slip]. No effect below L2.
  double c_kappa = 120.0;
  // Command bounds and drivetrain.
  // Command bound [m/s^2]. From L2 the ESC curve decides what is delivered.
  double accel_max = 8.0;
  // Command bound, positive magnitude [m/s^2]. From L2 the regen limit is usually the operative
  // brake limit.
  double decel_max = 12.0;
  double v_max = 20.0;                                // speed limit [m/s]
  DriveLayout layout = DriveLayout::kRearWheelDrive;  // driven axles. No effect below L2.
  Differential differential = Differential::kOpen;    // axle torque split. No effect below L2.
  // LSD locking preload torque across the axle [N m]. Consumed only when differential is Lsd.
  double lsd_preload = 0.0;
  // Total wheel torque at zero wheel speed, full throttle, at pack_nominal_v, before the current
  // limit [N m]. No effect below L2.
  double torque_stall = 2.0;
  // Wheel speed at which drive torque reaches zero, at pack_nominal_v [rad/s]. No effect below L2.
  double omega_free = 480.0;
  // Wheel torque per ampere of motor current [N m/A]; what turns the current limits into torque
  // caps. No effect below L2.
  double torque_per_amp = 0.01;
  // Wheel power over battery-terminal power, in (0, 1] [-]. Loses power in both directions. No
  // effect below L2.
  double drive_efficiency = 0.85;
  double current_max = 120.0;  // ESC drive current limit [A]. No effect below L2.
  // Regen current limit [A]; the only brake the model has. No effect below L2.
  double regen_current_max = 40.0;
  // Battery pack.
  double pack_nominal_v = 11.1;   // the voltage the ESC curve is stated at [V]. No effect below L2.
  double pack_v_full = 12.6;      // open-circuit voltage at soc 1 [V]. No effect below L2.
  double pack_v_empty = 9.9;      // open-circuit voltage at soc 0 [V]. No effect below L2.
  double pack_capacity_ah = 5.2;  // capacity [A h]. No effect below L2.
  // Internal resistance [ohm]; produces sag under load. No effect below L2.
  double pack_internal_resistance = 0.02;
  // Steering servo.
  double steer_max = 0.4;        // road wheel travel, symmetric magnitude [rad]
  double steer_rate_max = 10.0;  // servo slew limit [rad/s]. No effect below L2.
  // Servo second-order natural frequency [rad/s]. No effect below L2.
  double steer_bandwidth = 45.0;
  // Servo damping ratio [-]; below 1 the servo overshoots. No effect below L2.
  double steer_damping = 0.7;
  // Resistances.
  double drag_coeff = 0.015;   // aerodynamic drag, 0.5 rho Cd A [kg/m]
  double roll_resist = 0.015;  // rolling resistance coefficient [-]
  // Bookkeeping and numerics.
  // How these numbers were obtained; recorded, never read by a model
  Provenance provenance = Provenance::kProvisional;
  double v_eps = 0.5;  // slip-angle speed floor [m/s]. Numerical, not physical.

  double wheelbase() const { return lf + lr; }  // lf + lr [m]
};

static_assert(std::is_trivially_copyable_v<VehicleParams>);

// Null when the parameters describe a possible object, otherwise a static
// message naming the first failed condition. A physical sanity check, not
// schema validation. Never throws, never allocates.
const char* validate(const VehicleParams& p);

}  // namespace vorne
