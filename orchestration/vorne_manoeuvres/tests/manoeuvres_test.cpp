/*
 * Calls the manoeuvre functions directly, with hand-made states and times, and compares names,
 * settings and commands with values worked out by hand or taken from the conformance policy. No
 * simulation is stepped here. The policy tests go through one helper that builds a new policy for
 * each call, so their expectations depend on the spec, the state and the time alone.
 */
#include "vorne/manoeuvres/manoeuvres.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "vorne/sim/manoeuvres.hpp"

namespace {

using vorne::DriveInput;
using vorne::VehicleParams;
using vorne::VehicleState;
using vorne::manoeuvres::Kind;
using vorne::manoeuvres::ManoeuvreSpec;
using vorne::sim::Rng;

// The policy gets a generator seeded with 7, and a second one with the same seed, never drawn
// from, shows what its state must still be afterwards.
DriveInput command(const ManoeuvreSpec& spec, const VehicleState& s, double t) {
  Rng rng(7);
  const DriveInput u = vorne::manoeuvres::make_policy(spec, VehicleParams{})(s, t, rng);
  EXPECT_EQ(rng.state(), Rng(7).state()) << "a manoeuvre must not draw from the stream";
  return u;
}

VehicleState moving(double vx) {
  VehicleState s;
  s.vel_body.x = vx;
  return s;
}

TEST(ManoeuvreNames, RoundTripAndUnknownNamesAreRefusedWithTheKnownOnes) {
  for (Kind k : vorne::manoeuvres::all_kinds()) {
    EXPECT_EQ(vorne::manoeuvres::kind_from_string(vorne::manoeuvres::to_string(k)), k);
  }
  try {
    vorne::manoeuvres::kind_from_string("slalom");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'slalom'"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("brake_in_turn"), std::string::npos);
  }
}

TEST(ManoeuvreSettings, OnlyTheKindsOwnFiniteSettingsAreAccepted) {
  ManoeuvreSpec spec;
  spec.kind = Kind::kSineSteer;
  vorne::manoeuvres::set_setting(spec, "amplitude", 0.2);
  EXPECT_EQ(spec.amplitude, 0.2);
  EXPECT_EQ(vorne::manoeuvres::get_setting(spec, "amplitude"), 0.2);

  // The first name is a setting of another kind, the second of none; the last two are the sine's
  // own settings with values that must be refused.
  struct Case {
    const char* name;
    double value;
    const char* expected_text;
  } cases[] = {
      {"radius", 1.0, "sine_steer has no setting 'radius'; its settings: target_speed"},
      {"no_such", 1.0, "has no setting 'no_such'"},
      {"frequency", std::numeric_limits<double>::quiet_NaN(), "'frequency' must be finite"},
      {"cycles", std::numeric_limits<double>::infinity(), "'cycles' must be finite"},
  };
  for (const Case& c : cases) {
    const ManoeuvreSpec before = spec;
    try {
      vorne::manoeuvres::set_setting(spec, c.name, c.value);
      // ADD_FAILURE records the miss and lets the remaining cases run, where FAIL would leave the
      // test.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected_text), std::string::npos) << e.what();
    }
    // A refused call must leave the spec as it was. A NaN written to frequency would show here,
    // since NaN equals nothing.
    EXPECT_EQ(spec.frequency, before.frequency);
    EXPECT_EQ(spec.cycles, before.cycles);
  }
}

TEST(ManoeuvrePolicies, StepSteerIsTheConformancePolicy) {
  ManoeuvreSpec spec;  // defaults are the conformance run's
  vorne::sim::StepSteerSpec reference;
  Rng rng(7);
  auto conformance = vorne::sim::step_steer(reference);
  for (double t : {0.0, 0.999, 1.0, 3.0}) {
    // The speeds lie at standstill, below and above the default target speed of 5.0, and are
    // compared exactly, without a tolerance.
    for (double vx : {0.0, 4.0, 6.5}) {
      const DriveInput a = command(spec, moving(vx), t);
      const DriveInput b = conformance(moving(vx), t, rng);
      EXPECT_EQ(a.steer_cmd, b.steer_cmd);
      EXPECT_EQ(a.accel_cmd, b.accel_cmd);
    }
  }
}

TEST(ManoeuvrePolicies, SineSteerRunsWholeCyclesFromItsStart) {
  ManoeuvreSpec spec;
  spec.kind = Kind::kSineSteer;
  spec.t_start = 1.0;
  spec.frequency = 2.0;  // 0.5 s a cycle
  spec.cycles = 2.0;     // ends at 2.0 s
  spec.amplitude = 0.2;
  EXPECT_EQ(command(spec, moving(5.0), 0.999).steer_cmd, 0.0);
  EXPECT_EQ(command(spec, moving(5.0), 1.0).steer_cmd, 0.0);
  // At 2 Hz a quarter cycle takes 0.125 s, so the first peak is at 1.125 s, the trough at 1.375 s
  // and the second cycle's peak at 1.625 s.
  EXPECT_NEAR(command(spec, moving(5.0), 1.125).steer_cmd, 0.2, 1e-15);
  EXPECT_NEAR(command(spec, moving(5.0), 1.375).steer_cmd, -0.2, 1e-15);
  EXPECT_NEAR(command(spec, moving(5.0), 1.625).steer_cmd, 0.2, 1e-15);
  // Exact zero means the steering has ended by 2.0 s: a sine evaluated at two whole turns in
  // doubles leaves a tiny remainder instead.
  EXPECT_EQ(command(spec, moving(5.0), 2.0).steer_cmd, 0.0);
  // The speed control also works during the steering: (5.0 - 4.0) * 4.0 with the default target
  // speed.
  EXPECT_EQ(command(spec, moving(4.0), 1.2).accel_cmd, 4.0);
}

TEST(ManoeuvrePolicies, BrakeInTurnHoldsSpeedThenBrakesToAStandstill) {
  ManoeuvreSpec spec;
  spec.kind = Kind::kBrakeInTurn;
  spec.t_start = 0.5;
  spec.t_brake = 1.5;
  spec.decel = 2.5;
  spec.steer = 0.15;
  const DriveInput before_steer = command(spec, moving(4.0), 0.4);
  EXPECT_EQ(before_steer.steer_cmd, 0.0);
  EXPECT_EQ(before_steer.accel_cmd, 4.0);
  EXPECT_EQ(command(spec, moving(4.0), 1.0).steer_cmd, 0.15);
  // The braking phase includes its first instant, t == t_brake, and keeps the steering angle.
  const DriveInput braking = command(spec, moving(4.0), 1.5);
  EXPECT_EQ(braking.steer_cmd, 0.15);
  EXPECT_EQ(braking.accel_cmd, -2.5);
  // At zero or negative forward speed the command drops to 0, since holding -2.5 would accelerate
  // the car backwards.
  EXPECT_EQ(command(spec, moving(0.0), 2.0).accel_cmd, 0.0);
  EXPECT_EQ(command(spec, moving(-0.1), 2.0).accel_cmd, 0.0);
}

TEST(ManoeuvrePolicies, ConstantRadiusSteersForTheCircleAndCorrectsTheYawRate) {
  ManoeuvreSpec spec;
  spec.kind = Kind::kConstantRadius;
  spec.radius = 2.0;
  spec.yaw_gain = 0.05;
  spec.ramp_rate = 0.5;
  const double feedforward = std::atan(VehicleParams{}.wheelbase() / 2.0);
  VehicleState on_circle = moving(3.0);
  // At 3.0 m/s on a 2.0 m radius the circle needs 1.5 rad/s, so the yaw-rate correction vanishes
  // and the feedforward angle can be compared exactly.
  on_circle.rates.z = 1.5;  // v / R
  EXPECT_EQ(command(spec, on_circle, 0.0).steer_cmd, feedforward);
  VehicleState turning_too_little = on_circle;
  turning_too_little.rates.z = 1.0;
  EXPECT_GT(command(spec, turning_too_little, 0.0).steer_cmd, feedforward);
  // The target speed rises from target_speed at ramp_rate.
  EXPECT_EQ(command(spec, on_circle, 0.0).accel_cmd, (5.0 - 3.0) * 4.0);
  // After 2 s the target is 6.0, so the command is 12.0 where it was 8.0 at the start.
  EXPECT_EQ(command(spec, on_circle, 2.0).accel_cmd, (5.0 + 0.5 * 2.0 - 3.0) * 4.0);
  // At standstill both the wanted and the actual yaw rate are zero, which leaves the mirrored
  // feedforward alone.
  spec.radius = -2.0;  // turns right
  EXPECT_EQ(command(spec, moving(0.0), 0.0).steer_cmd, -feedforward);
}

}  // namespace
