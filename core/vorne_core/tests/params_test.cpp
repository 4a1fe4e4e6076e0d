/*
 * Checks vorne::validate, which returns nullptr for usable vehicle parameters and otherwise the
 * message of the first condition that fails. Each test starts from default parameters, which pass,
 * spoils one or more fields and compares the text that comes back through reason(). The tables
 * with a single fault tie each field to its message, and the cases with several faults fix the
 * order of the checks, since only the earliest failure is reported. The texts are compared in
 * full, so rewording a message or moving a check in validate means changing the tables here too.
 */
#include "vorne/params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

using vorne::VehicleParams;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns the nullptr of a pass into "<null>", because building a std::string from a null pointer is
// undefined. With a std::string on one side, EXPECT_EQ compares characters, not addresses.
std::string reason(const VehicleParams& p) {
  const char* why = vorne::validate(p);
  return why == nullptr ? "<null>" : why;
}

// One row of the boundary table. The change is a function, not a pointer to member as in the
// tables above, because some rows spoil two or three fields at once or reach into a tyre.
struct Case {
  const char* what;
  std::function<void(VehicleParams&)> mutate;
  const char* message;  // nullptr: must pass
};

TEST(Validate, DefaultsPass) {
  EXPECT_EQ(vorne::validate(VehicleParams{}), nullptr);
  // EXPECT_DOUBLE_EQ allows a few units in the last place against the decimal 0.32; the next line
  // demands exact equality with the sum of the two default lever arms.
  EXPECT_DOUBLE_EQ(VehicleParams{}.wheelbase(), 0.32);
  EXPECT_EQ(VehicleParams{}.wheelbase(), 0.16 + 0.16);
}

// One failure per condition, in the order they are tested, each also with NaN
// (every condition is a comparison that must hold, so NaN fails it).
TEST(Validate, EachConditionHasItsMessage) {
  using P = VehicleParams;
  // Rows are tried one at a time, so this table pins the texts but not the order; the rows with
  // several faults in the later tests do that. pack_nominal_v at 0 also breaks the voltage
  // ordering, so its own message shows that the sign is tested before the ordering.
  const std::vector<std::pair<double P::*, const char*>> fields = {
      {&P::mass, "mass must be positive [kg]"},
      {&P::izz, "izz must be positive [kg m^2]"},
      {&P::ixx, "ixx must be positive [kg m^2]"},
      {&P::iyy, "iyy must be positive [kg m^2]"},
      {&P::lf, "lf must be positive [m]"},
      {&P::lr, "lr must be positive [m]"},
      {&P::track_front, "track_front must be positive [m]"},
      {&P::track_rear, "track_rear must be positive [m]"},
      {&P::h_cog, "h_cog must be positive [m]"},
      {&P::wheel_radius, "wheel_radius must be positive [m]"},
      {&P::c_alpha_f, "c_alpha_f must be positive [N/rad]"},
      {&P::c_alpha_r, "c_alpha_r must be positive [N/rad]"},
      {&P::mu_clip, "mu_clip must be positive [-]"},
      {&P::c_kappa, "c_kappa must be positive [N per unit slip]"},
      {&P::accel_max, "accel_max must be positive [m/s^2]"},
      {&P::decel_max, "decel_max must be positive; it is a magnitude [m/s^2]"},
      {&P::v_max, "v_max must be positive [m/s]"},
      {&P::torque_stall, "torque_stall must be positive [N m]"},
      {&P::omega_free, "omega_free must be positive [rad/s]"},
      {&P::torque_per_amp, "torque_per_amp must be positive [N m/A]"},
      {&P::drive_efficiency, "drive_efficiency must be in (0, 1] [-]"},
      {&P::current_max, "current_max must be positive [A]"},
      {&P::pack_nominal_v, "pack_nominal_v must be positive [V]"},
      {&P::pack_capacity_ah, "pack_capacity_ah must be positive [A h]"},
      {&P::pack_v_empty, "pack_v_empty must be positive [V]"},
      {&P::steer_max, "steer_max must be positive; it is a symmetric magnitude [rad]"},
      {&P::steer_rate_max, "steer_rate_max must be positive [rad/s]"},
      {&P::steer_bandwidth, "steer_bandwidth must be positive [rad/s]"},
      {&P::steer_damping, "steer_damping must be positive [-]"},
      {&P::v_eps, "v_eps must be positive [m/s]"},
  };
  for (const auto& [field, message] : fields) {
    // Zero is the value that tells "> 0" from ">= 0".
    for (double bad : {0.0, -1.0, kNaN}) {
      P p;
      // A fresh object for every value keeps an earlier fault from masking this one.
      p.*field = bad;
      EXPECT_EQ(reason(p), message) << "value " << bad;
    }
  }
  const std::vector<std::pair<double P::*, const char*>> non_negative = {
      {&P::lsd_preload, "lsd_preload must not be negative [N m]"},
      {&P::regen_current_max, "regen_current_max must not be negative [A]"},
      {&P::pack_internal_resistance, "pack_internal_resistance must not be negative [ohm]"},
      {&P::drag_coeff, "drag_coeff must not be negative [kg/m]"},
      {&P::roll_resist, "roll_resist must not be negative [-]"},
  };
  for (const auto& [field, message] : non_negative) {
    // -1e-300 is negative by almost nothing, so a check with a tolerance around zero would let it
    // through and fail here.
    for (double bad : {-1e-300, -1.0, kNaN}) {
      P p;
      p.*field = bad;
      EXPECT_EQ(reason(p), message) << "value " << bad;
    }
    // Exactly zero is legal for these fields, unlike those in the first table.
    P p;
    p.*field = 0.0;
    EXPECT_EQ(reason(p), "<null>") << message;
  }
}

TEST(Validate, TyreChecksUseTheSameTextsForBothAxles) {
  using T = vorne::TyreCoefficients;
  // The bad value sits in the row because the limits differ: shape_c fails at exactly 1, while
  // curvature_e fails only above 1 and is accepted at 1 in the boundary test.
  const std::vector<std::tuple<double T::*, double, const char*>> cases = {
      {&T::mu_y0, 0.0, "tyre mu_y0 must be positive [-]"},
      {&T::mu_x0, -0.1, "tyre mu_x0 must be positive [-]"},
      {&T::k_mu, -0.01, "tyre k_mu must not be negative [-]"},
      {&T::relax_length, 0.0, "tyre relax_length must be positive [m]"},
      {&T::shape_c, 1.0, "tyre shape_c must exceed 1 [-]"},
      {&T::curvature_e, 1.0000001, "tyre curvature_e must not exceed 1 [-]"},
      {&T::curvature_e, kNaN, "tyre curvature_e must not exceed 1 [-]"},
      {&T::shape_c, kNaN, "tyre shape_c must exceed 1 [-]"},
  };
  for (const auto& [field, bad, message] : cases) {
    VehicleParams front;
    front.tyre_front.*field = bad;
    EXPECT_EQ(reason(front), message);
    VehicleParams rear;
    rear.tyre_rear.*field = bad;
    EXPECT_EQ(reason(rear), message);
  }
  // Two faults, one per axle: the whole front tyre is checked before the rear one, so the front
  // curvature_e wins although mu_y0 comes first in the table.
  VehicleParams both;
  both.tyre_front.curvature_e = 2.0;
  both.tyre_rear.mu_y0 = 0.0;
  EXPECT_EQ(reason(both), "tyre curvature_e must not exceed 1 [-]");
  // The tyres are checked after c_kappa and before accel_max.
  VehicleParams order;
  order.tyre_front.mu_y0 = 0.0;
  order.accel_max = 0.0;
  EXPECT_EQ(reason(order), "tyre mu_y0 must be positive [-]");
  // The two earlier faults are still set, so c_kappa is now the third and must win over both.
  order.c_kappa = 0.0;
  EXPECT_EQ(reason(order), "c_kappa must be positive [N per unit slip]");
}

// Probes each limit from both sides, with std::nextafter giving the closest double next to it, and
// pairs faults to show which is reported. An infinite mass passes because infinity is greater than
// zero.
TEST(Validate, BoundariesAndOrderSurprises) {
  const std::vector<Case> cases = {
      {"h_cog at 1", [](VehicleParams& p) { p.h_cog = 1.0; },
       "h_cog implausibly high; SI units are metres"},
      {"h_cog just below 1", [](VehicleParams& p) { p.h_cog = std::nextafter(1.0, 0.0); }, nullptr},
      {"plausibility after wheel_radius",
       [](VehicleParams& p) {
         // The plausibility limit on h_cog does not directly follow its sign check: wheel_radius
         // is reported ahead of it, and c_alpha_f in the next row after it.
         p.h_cog = 2.0;
         p.wheel_radius = 0.0;
       },
       "wheel_radius must be positive [m]"},
      {"plausibility before c_alpha_f",
       [](VehicleParams& p) {
         p.h_cog = 2.0;
         p.c_alpha_f = 0.0;
       },
       "h_cog implausibly high; SI units are metres"},
      {"steer_max at pi/2", [](VehicleParams& p) { p.steer_max = 1.5707963267948966; },
       "steer_max must be below pi/2 [rad]; degrees are not SI"},
      {"steer_max in degrees", [](VehicleParams& p) { p.steer_max = 20.0; },
       "steer_max must be below pi/2 [rad]; degrees are not SI"},
      {"steer_max just below pi/2",
       [](VehicleParams& p) { p.steer_max = std::nextafter(1.5707963267948966, 0.0); }, nullptr},
      {"efficiency 1", [](VehicleParams& p) { p.drive_efficiency = 1.0; }, nullptr},
      {"efficiency above 1",
       [](VehicleParams& p) { p.drive_efficiency = std::nextafter(1.0, 2.0); },
       "drive_efficiency must be in (0, 1] [-]"},
      {"curvature_e 1", [](VehicleParams& p) { p.tyre_front.curvature_e = 1.0; }, nullptr},
      {"k_mu 0", [](VehicleParams& p) { p.tyre_rear.k_mu = 0.0; }, nullptr},
      {"v_full below nominal", [](VehicleParams& p) { p.pack_v_full = 11.0; },
       "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]"},
      {"v_full NaN", [](VehicleParams& p) { p.pack_v_full = kNaN; },
       "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]"},
      {"v_empty above nominal", [](VehicleParams& p) { p.pack_v_empty = 11.2; },
       "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]"},
      {"voltages equal",
       [](VehicleParams& p) {
         // Both comparisons in the ordering accept equality. With empty and full at 11.1 the row
         // passes only if the default nominal voltage is 11.1 as well.
         p.pack_v_empty = 11.1;
         p.pack_v_full = 11.1;
       },
       nullptr},
      {"nominal 0 beats v_empty",
       [](VehicleParams& p) {
         // Here -1 <= 0 satisfies the lower half of the ordering, yet both fields fail their sign
         // checks, and the nominal voltage is reported.
         p.pack_nominal_v = 0.0;
         p.pack_v_empty = -1.0;
       },
       "pack_nominal_v must be positive [V]"},
      {"capacity between nominal and v_empty",
       [](VehicleParams& p) {
         p.pack_capacity_ah = 0.0;
         p.pack_v_empty = 0.0;
       },
       "pack_capacity_ah must be positive [A h]"},
      {"resistance before v_empty",
       [](VehicleParams& p) {
         p.pack_internal_resistance = -1.0;
         p.pack_v_empty = 0.0;
       },
       "pack_internal_resistance must not be negative [ohm]"},
      {"lsd_preload tested with an open diff", [](VehicleParams& p) { p.lsd_preload = -1.0; },
       "lsd_preload must not be negative [N m]"},
      {"first failure wins",
       [](VehicleParams& p) {
         // The order of these assignments is irrelevant; mass wins because validate tests it
         // before v_eps.
         p.v_eps = 0.0;
         p.mass = kNaN;
       },
       "mass must be positive [kg]"},
      {"enumerations out of range",
       [](VehicleParams& p) {
         // validate does not reject unknown enumerator values, so code that switches on them has
         // to cope with such values itself.
         p.layout = static_cast<vorne::DriveLayout>(7);
         p.differential = static_cast<vorne::Differential>(-3);
         p.provenance = static_cast<vorne::Provenance>(99);
       },
       nullptr},
      {"infinite mass passes", [](VehicleParams& p) { p.mass = INFINITY; }, nullptr},
  };
  for (const Case& c : cases) {
    VehicleParams p;
    c.mutate(p);
    EXPECT_EQ(reason(p), c.message == nullptr ? "<null>" : c.message) << c.what;
  }
}

}  // namespace
