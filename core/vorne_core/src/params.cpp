/*
 * Checks a set of vehicle parameters against fixed limits and returns the message for the first
 * one that fails, or null when every test passes. The tests run one after another, and both tyres
 * go through one shared helper, front before rear. Nothing is stored or changed, and the messages
 * are string literals, so a caller may keep the pointer and must not free it.
 */
#include "vorne/params.hpp"

namespace vorne {
namespace {

// Every test is written as the condition that must hold, so a NaN fails it.
const char* validate_tyre(const TyreCoefficients& t) {
  if (!(t.mu_y0 > 0.0)) return "tyre mu_y0 must be positive [-]";
  if (!(t.mu_x0 > 0.0)) return "tyre mu_x0 must be positive [-]";
  if (!(t.k_mu >= 0.0)) return "tyre k_mu must not be negative [-]";
  if (!(t.relax_length > 0.0)) return "tyre relax_length must be positive [m]";
  if (!(t.shape_c > 1.0)) return "tyre shape_c must exceed 1 [-]";
  // Bounded from above only: 1 itself and any negative number pass.
  if (!(t.curvature_e <= 1.0)) return "tyre curvature_e must not exceed 1 [-]";
  return nullptr;
}

}  // namespace

// The order is part of the contract: callers see the first failure only.
const char* validate(const VehicleParams& p) {
  if (!(p.mass > 0.0)) return "mass must be positive [kg]";
  if (!(p.izz > 0.0)) return "izz must be positive [kg m^2]";
  if (!(p.ixx > 0.0)) return "ixx must be positive [kg m^2]";
  if (!(p.iyy > 0.0)) return "iyy must be positive [kg m^2]";
  if (!(p.lf > 0.0)) return "lf must be positive [m]";
  if (!(p.lr > 0.0)) return "lr must be positive [m]";
  if (!(p.track_front > 0.0)) return "track_front must be positive [m]";
  if (!(p.track_rear > 0.0)) return "track_rear must be positive [m]";
  if (!(p.h_cog > 0.0)) return "h_cog must be positive [m]";
  if (!(p.wheel_radius > 0.0)) return "wheel_radius must be positive [m]";
  // Catches a height given in millimetres: 35 passes the sign test above and stops here. Because
  // wheel_radius is tested in between, a bad radius is reported before this.
  if (!(p.h_cog < 1.0)) return "h_cog implausibly high; SI units are metres";
  if (!(p.c_alpha_f > 0.0)) return "c_alpha_f must be positive [N/rad]";
  if (!(p.c_alpha_r > 0.0)) return "c_alpha_r must be positive [N/rad]";
  if (!(p.mu_clip > 0.0)) return "mu_clip must be positive [-]";
  if (!(p.c_kappa > 0.0)) return "c_kappa must be positive [N per unit slip]";
  // A null result falls through to the next test. The helper's text does not say which axle
  // failed, so front and rear faults read the same.
  if (const char* why = validate_tyre(p.tyre_front)) return why;
  if (const char* why = validate_tyre(p.tyre_rear)) return why;
  if (!(p.accel_max > 0.0)) return "accel_max must be positive [m/s^2]";
  if (!(p.decel_max > 0.0)) return "decel_max must be positive; it is a magnitude [m/s^2]";
  if (!(p.v_max > 0.0)) return "v_max must be positive [m/s]";
  if (!(p.lsd_preload >= 0.0)) return "lsd_preload must not be negative [N m]";
  if (!(p.torque_stall > 0.0)) return "torque_stall must be positive [N m]";
  if (!(p.omega_free > 0.0)) return "omega_free must be positive [rad/s]";
  if (!(p.torque_per_amp > 0.0)) return "torque_per_amp must be positive [N m/A]";
  // The negation covers the whole range, so a NaN, which makes both comparisons false, is refused.
  // 0 fails and exactly 1 passes.
  if (!(p.drive_efficiency > 0.0 && p.drive_efficiency <= 1.0)) {
    return "drive_efficiency must be in (0, 1] [-]";
  }
  if (!(p.current_max > 0.0)) return "current_max must be positive [A]";
  if (!(p.regen_current_max >= 0.0)) return "regen_current_max must not be negative [A]";
  if (!(p.pack_nominal_v > 0.0)) return "pack_nominal_v must be positive [V]";
  if (!(p.pack_capacity_ah > 0.0)) return "pack_capacity_ah must be positive [A h]";
  if (!(p.pack_internal_resistance >= 0.0)) {
    return "pack_internal_resistance must not be negative [ohm]";
  }
  if (!(p.pack_v_empty > 0.0)) return "pack_v_empty must be positive [V]";
  // pack_v_full needs no sign test of its own: it must be at least the nominal voltage, which must
  // be at least pack_v_empty, already known to be positive. Equal voltages pass; 6.0, 7.4 and 8.4
  // pass, while a nominal 8.5 with 8.4 full fails.
  if (!(p.pack_nominal_v >= p.pack_v_empty && p.pack_nominal_v <= p.pack_v_full)) {
    return "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]";
  }
  if (!(p.steer_max > 0.0)) return "steer_max must be positive; it is a symmetric magnitude [rad]";
  // An angle of 25 meant as degrees is positive, so it gets past the test above and is refused
  // here.
  if (!(p.steer_max < 1.5707963267948966)) {
    return "steer_max must be below pi/2 [rad]; degrees are not SI";
  }
  if (!(p.steer_rate_max > 0.0)) return "steer_rate_max must be positive [rad/s]";
  if (!(p.steer_bandwidth > 0.0)) return "steer_bandwidth must be positive [rad/s]";
  if (!(p.steer_damping > 0.0)) return "steer_damping must be positive [-]";
  if (!(p.drag_coeff >= 0.0)) return "drag_coeff must not be negative [kg/m]";
  if (!(p.roll_resist >= 0.0)) return "roll_resist must not be negative [-]";
  if (!(p.v_eps > 0.0)) return "v_eps must be positive [m/s]";
  return nullptr;
}

}  // namespace vorne
