/*
 * Pins the starting values and accessors of the vehicle state, the two conditions of a diagnostics
 * record (zero when constructed, NaN after a reset) and the names of the tiers. Exact comparisons
 * are used throughout, on bit patterns where NaN is expected.
 */
#include "vorne/state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "models_internal.hpp"
#include "vorne/vehicle_model.hpp"
#include "vorne/version.hpp"

namespace {

using vorne::StepDiagnostics;
using vorne::Tier;
using vorne::VehicleState;

// Exposes the representation, since NaN compares unequal even to itself.
std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

TEST(VehicleState, DefaultsAreZeroExceptCharge) {
  const VehicleState s;
  const double* d = reinterpret_cast<const double*>(&s);
  for (int i = 0; i < 28; ++i) {
    const double v = d[i];
    // soc and pack_v are recognised by address, so the loop does not depend on their position
    // among the 28 doubles.
    const bool is_soc = &d[i] == &s.soc;
    const bool is_pack = &d[i] == &s.pack_v;
    EXPECT_EQ(v, is_soc ? 1.0 : is_pack ? 11.1 : 0.0) << "double " << i;
  }
}

TEST(VehicleState, Accessors) {
  VehicleState s;
  // The 9 must stay out of speed(): the planar part gives sqrt(9 + 16) = 5, all three components
  // about 10.3.
  s.vel_body = {3.0, -4.0, 9.0};
  EXPECT_EQ(s.speed(), 5.0);
  EXPECT_EQ(s.vx(), 3.0);
  EXPECT_EQ(s.vy(), -4.0);
  EXPECT_EQ(s.sideslip(), std::atan2(-4.0, 3.0));
  // The non-const overload returns a reference into rates.z; the cast below selects the const one.
  s.yaw_rate() = 0.7;
  EXPECT_EQ(s.rates.z, 0.7);
  EXPECT_EQ(static_cast<const VehicleState&>(s).yaw_rate(), 0.7);
  EXPECT_EQ(VehicleState{}.sideslip(), 0.0);
}

TEST(StepDiagnostics, DefaultIsAllZero) {
  const StepDiagnostics d;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d.alpha[i], 0.0);
    EXPECT_EQ(d.fz[i], 0.0);
    EXPECT_FALSE(d.tyre_saturated[i]);
  }
  EXPECT_EQ(d.pack_current, 0.0);
  EXPECT_FALSE(d.esc_saturated);
  EXPECT_EQ(d.tier, 0);
}

TEST(StepDiagnostics, ResetMakesEveryNumberQuietNaN) {
  StepDiagnostics d;
  // Raised first so that the reset has something to clear.
  d.steer_saturated = d.accel_saturated = d.speed_saturated = d.esc_saturated = true;
  d.tyre_saturated = {true, true, true, true};
  vorne::internal::reset_diagnostics(d, Tier::L1_Bicycle);
  // Stricter than isnan: sign and payload must match too.
  const std::uint64_t qnan = 0x7FF8000000000000ULL;
  for (int i = 0; i < 4; ++i) {
    for (double v : {d.alpha[i], d.kappa[i], d.fx[i], d.fy[i], d.fz[i]}) EXPECT_EQ(bits(v), qnan);
    EXPECT_FALSE(d.tyre_saturated[i]);
  }
  for (double v :
       {d.alpha_front, d.alpha_rear, d.fy_front, d.fy_rear, d.fz_front, d.fz_rear, d.ax, d.ay,
        d.load_transfer_long, d.load_transfer_lat, d.drive_torque, d.pack_current}) {
    EXPECT_EQ(bits(v), qnan);
  }
  EXPECT_FALSE(d.steer_saturated || d.accel_saturated || d.speed_saturated || d.esc_saturated);
  EXPECT_EQ(d.tier, 1);
}

TEST(Tier, ToString) {
  EXPECT_STREQ(to_string(Tier::L0_Kinematic), "L0_Kinematic");
  EXPECT_STREQ(to_string(Tier::L1_Bicycle), "L1_Bicycle");
  EXPECT_STREQ(to_string(Tier::L2_DoubleTrack), "L2_DoubleTrack");
  EXPECT_STREQ(to_string(Tier::L3_Extended), "L3_Extended");
  // A value outside the enumeration still yields a printable string.
  EXPECT_STREQ(to_string(static_cast<Tier>(7)), "unknown");
  EXPECT_STREQ(vorne::kVersion, "0.2.0");
  EXPECT_EQ(vorne::kGravity, 9.80665);
}

}  // namespace
