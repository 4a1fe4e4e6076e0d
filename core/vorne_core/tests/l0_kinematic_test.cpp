/*
 * Tests the kinematic tier through single steps from chosen states, nearly all with default
 * parameters. Expected values come from closed forms or from an RK4 step written out in the test,
 * and many are compared exactly, so regrouping a formula can fail a test even when the physics is
 * unchanged. Further cases cover command limits, the sign of the speed, NaN commands, and
 * diagnostics that must leave the trajectory alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/tier_contract.hpp"
#include "vorne/vehicle_model.hpp"

namespace {

using vorne::DriveInput;
using vorne::Integrator;
using vorne::StepDiagnostics;
using vorne::Tier;
using vorne::VehicleModel;
using vorne::VehicleParams;
using vorne::VehicleState;

// Built with default parameters, which the literal limits in the tests below rely on: 0.4 for
// steering, 8 and -12 for acceleration, and a speed limit already reached at 20.
std::unique_ptr<VehicleModel> l0(Integrator i = Integrator::kRK4) {
  return VehicleModel::create(Tier::L0_Kinematic, VehicleParams{}, i);
}

// Compares representations rather than values: 0.0 and -0.0 count as different, while NaNs with
// identical bits count as equal.
bool same_bits(const VehicleState& a, const VehicleState& b) {
  return std::memcmp(&a, &b, sizeof(VehicleState)) == 0;
}

TEST(L0, AcceleratesFromRestWithEachIntegrator) {
  const DriveInput u{0.0, 1.0};
  VehicleState rk4;
  l0(Integrator::kRK4)->step(rk4, u, 0.01, nullptr);
  EXPECT_DOUBLE_EQ(rk4.vel_body.x, 0.01);
  EXPECT_DOUBLE_EQ(rk4.pos.x, 0.5 * 0.01 * 0.01);
  EXPECT_EQ(rk4.yaw, 0.0);
  EXPECT_EQ(rk4.rates.z, 0.0);

  VehicleState euler;
  l0(Integrator::kSemiImplicitEuler)->step(euler, u, 0.01, nullptr);
  EXPECT_DOUBLE_EQ(euler.vel_body.x, 0.01);
  // Semi-implicit Euler moves the car with the new speed, 0.01 * 0.01 = 1e-4, twice the 5e-5 that
  // RK4 gives for the same constant acceleration.
  EXPECT_DOUBLE_EQ(euler.pos.x, 0.01 * 0.01);

  // An out-of-range integrator steps exactly as RK4.
  VehicleState unknown;
  l0(static_cast<Integrator>(5))->step(unknown, u, 0.01, nullptr);
  EXPECT_TRUE(same_bits(unknown, rk4));
}

// The fields L0 leaves alone are checked by the tier contract suite.
TEST(L0, WritesItsOwnFields) {
  VehicleState s = vorne::testing::state_with_every_field_set(0.0, 0.0);
  l0()->step(s, DriveInput{0.2, 1.0}, 0.01, nullptr);
  EXPECT_EQ(s.steer, 0.2);
  EXPECT_GT(s.rates.z, 0.0);  // left steer, forward: counter-clockwise
  EXPECT_GT(s.vel_body.y, 0.0);
}

// One RK4 step computed here from the formulas, for a moving, steering car.
TEST(L0, MatchesTheFormulasBitForBit) {
  const VehicleParams p;
  VehicleState s;
  s.pos = {1.0, -2.0, 0.0};
  s.yaw = 3.1;
  s.vel_body = {4.0, 0.5, 0.0};
  const DriveInput u{0.25, -3.0};
  const double dt = 0.02;

  const double delta = 0.25;
  // The tier integrates one speed along the direction of travel, so both body velocity components
  // fold into a magnitude of about 4.03; vy is not carried on separately.
  const double v_in = std::hypot(4.0, 0.5);
  const double accel = -3.0;
  const double L = p.lf + p.lr;
  const double tan_delta = std::tan(delta);
  const double beta = std::atan2(p.lr * tan_delta, L);
  const double cb = std::cos(beta);
  const double sb = std::sin(beta);
  const double inv_L = 1.0 / L;
  auto f = [&](const double* q, double* d) {
    d[0] = accel;
    d[1] = q[0] * std::cos(q[3] + beta);
    d[2] = q[0] * std::sin(q[3] + beta);
    // The parentheses fix the order of the products. Floating-point multiplication is not
    // associative, so another grouping could change the last bit and fail the exact comparisons.
    d[3] = ((q[0] * cb) * tan_delta) * inv_L;
  };
  // Order of the integrated values: speed, x, y, yaw.
  double y[4] = {v_in, 1.0, -2.0, 3.1};
  double k1[4], k2[4], k3[4], k4[4], t[4];
  f(y, k1);
  for (int i = 0; i < 4; ++i) t[i] = y[i] + (0.5 * dt) * k1[i];
  f(t, k2);
  for (int i = 0; i < 4; ++i) t[i] = y[i] + (0.5 * dt) * k2[i];
  f(t, k3);
  for (int i = 0; i < 4; ++i) t[i] = y[i] + dt * k3[i];
  f(t, k4);
  const double w = dt / 6.0;
  for (int i = 0; i < 4; ++i) y[i] = y[i] + w * (((k1[i] + 2.0 * k2[i]) + 2.0 * k3[i]) + k4[i]);

  StepDiagnostics d;
  l0()->step(s, u, dt, &d);
  EXPECT_EQ(s.pos.x, y[1]);
  EXPECT_EQ(s.pos.y, y[2]);
  // The heading passed pi and was wrapped.
  EXPECT_GT(y[3], 3.14159265358979);
  // The raw yaw ends near 3.163, just past pi, and wraps to about -3.12.
  EXPECT_EQ(s.yaw, std::atan2(std::sin(y[3]), std::cos(y[3])));
  EXPECT_LT(s.yaw, 0.0);
  // The final speed is split back into body components through beta, and the yaw rate below is
  // recomputed from that same end-of-step speed.
  EXPECT_EQ(s.vel_body.x, y[0] * cb);
  EXPECT_EQ(s.vel_body.y, y[0] * sb);
  const double yaw_rate = ((y[0] * cb) * tan_delta) * inv_L;
  EXPECT_EQ(s.rates.z, yaw_rate);
  EXPECT_EQ(d.ax, accel);
  EXPECT_EQ(d.ay, yaw_rate * y[0]);
}

TEST(L0, CommandLimits) {
  struct Case {
    double steer_cmd, accel_cmd, vx;
    double steer, ax;
    bool steer_sat, accel_sat, speed_sat;
  };
  // A command exactly on its limit, such as -0.4, is not flagged. The speed limit works in both
  // directions but only blocks acceleration away from zero: at 20 a command of 1 becomes 0, while
  // -1 passes so that the car can slow down.
  const Case cases[] = {
      {1.0, 0.0, 0.0, 0.4, 0.0, true, false, false},
      {-0.4, 0.0, 0.0, -0.4, 0.0, false, false, false},
      {0.0, 20.0, 0.0, 0.0, 8.0, false, true, false},
      {0.0, -15.0, 0.0, 0.0, -12.0, false, true, false},
      {0.0, 1.0, 20.0, 0.0, 0.0, false, false, true},
      {0.0, -1.0, 20.0, 0.0, -1.0, false, false, false},
      {0.0, -1.0, -20.0, 0.0, 0.0, false, false, true},
      {0.0, 1.0, -20.0, 0.0, 1.0, false, false, false},
      // Clamped to accel_max first, then zeroed at the limit: both flags.
      {0.0, 50.0, 25.0, 0.0, 0.0, false, true, true},
  };
  for (const Case& c : cases) {
    VehicleState s;
    s.vel_body.x = c.vx;
    StepDiagnostics d;
    l0()->step(s, DriveInput{c.steer_cmd, c.accel_cmd}, 0.01, &d);
    EXPECT_EQ(s.steer, c.steer);
    EXPECT_EQ(d.ax, c.ax) << c.accel_cmd << " at " << c.vx;
    EXPECT_EQ(d.steer_saturated, c.steer_sat);
    EXPECT_EQ(d.accel_saturated, c.accel_sat);
    EXPECT_EQ(d.speed_saturated, c.speed_sat);
    // With the acceleration zeroed and no steering, the speed must come back exactly as it went
    // in, even at 25, above the limit: it is held, not pulled down.
    if (c.speed_sat) {
      EXPECT_EQ(s.vel_body.x, c.vx);
    }
  }
}

// The speed is hypot(0, 3) = 3, and without steering beta is zero, so all of it ends up in x: 3 *
// 0.01 = 0.03.
TEST(L0, SidewaysMotionBecomesSpeedAlongTheHeading) {
  VehicleState s;
  s.vel_body = {0.0, 3.0, 0.0};
  l0()->step(s, DriveInput{}, 0.01, nullptr);
  EXPECT_EQ(s.vel_body.x, 3.0);
  EXPECT_EQ(s.vel_body.y, 0.0);
  EXPECT_DOUBLE_EQ(s.pos.x, 0.03);
  EXPECT_EQ(s.pos.y, 0.0);
}

// Direction follows the sign bit of vx, not a comparison with zero, since -0.0 < 0.0 is false.
// Replacing it with such a comparison would send this car forwards.
TEST(L0, NegativeZeroForwardSpeedReverses) {
  VehicleState s;
  s.vel_body = {-0.0, 3.0, 0.0};
  l0()->step(s, DriveInput{}, 0.01, nullptr);
  EXPECT_EQ(s.vel_body.x, -3.0);
  EXPECT_DOUBLE_EQ(s.pos.x, -0.03);
}

TEST(L0, NaNCommandsPropagateAndFlag) {
  VehicleState s;
  s.vel_body.x = 1.0;
  StepDiagnostics d;
  l0()->step(s, DriveInput{NAN, NAN}, 0.01, &d);
  EXPECT_TRUE(d.steer_saturated);
  EXPECT_TRUE(d.accel_saturated);
  // The speed limit stays unflagged although the acceleration is NaN; the starting speed of 1.0 is
  // well inside it.
  EXPECT_FALSE(d.speed_saturated);
  EXPECT_TRUE(std::isnan(s.steer));
  EXPECT_TRUE(std::isnan(s.vel_body.x));
  EXPECT_TRUE(std::isnan(s.yaw));
  EXPECT_TRUE(std::isnan(d.ax));
}

// What L0 cannot represent is checked by the tier contract suite.
TEST(L0, DiagnosticsReportTheKinematicAccelerations) {
  VehicleState s;
  s.vel_body.x = 2.0;
  StepDiagnostics d;
  l0()->step(s, DriveInput{0.1, 1.0}, 0.01, &d);
  EXPECT_EQ(d.ax, 1.0);
  EXPECT_TRUE(std::isfinite(d.ay));
}

TEST(L0, DiagnosticsDoNotChangeTheTrajectory) {
  for (Integrator i : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    auto m = l0(i);
    VehicleState a, b;
    a.vel_body.x = b.vel_body.x = 1.0;
    StepDiagnostics d;
    for (int k = 0; k < 500; ++k) {
      // Steering takes both signs and the acceleration alternates with braking, taking the speed
      // roughly between 0 and 2, so the comparison covers more than a steady drive.
      const DriveInput u{0.3 * std::sin(0.01 * k), 2.0 * std::cos(0.02 * k)};
      m->step(a, u, 0.01, nullptr);
      m->step(b, u, 0.01, &d);
    }
    EXPECT_TRUE(same_bits(a, b));
  }
}

}  // namespace
