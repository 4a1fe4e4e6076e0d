/*
 * Pins the speed controller, the step-steer policy and the ready-made conformance run built with
 * them. The first two are called directly with hand-made states, while the run is checked through
 * its simulation and manifest.
 */
#include "vorne/sim/manoeuvres.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vorne/sim/manifest.hpp"

namespace {

using vorne::DriveInput;
using vorne::Integrator;
using vorne::Tier;
using vorne::VehicleState;
using vorne::sim::ConformanceSpec;
using vorne::sim::Rng;
using vorne::sim::StepSteerSpec;

TEST(Manoeuvres, HoldSpeedActsOnTheBodyLongitudinalVelocity) {
  VehicleState s;
  // The sideways 3.0 makes the overall speed about 5.83, so a controller using that would brake
  // here; the forward speed alone is on target and gives zero.
  s.vel_body = {5.0, 3.0, 0.0};
  EXPECT_EQ(vorne::sim::hold_speed(s, 5.0, 4.0), 0.0);
  s.vel_body.x = 6.5;
  // Target minus speed, times gain: (5.0 - 6.5) * 4.0 = -6.0.
  EXPECT_EQ(vorne::sim::hold_speed(s, 5.0, 4.0), -6.0);
  s.vel_body.x = 0.1;
  EXPECT_EQ(vorne::sim::hold_speed(s, 5.0, 4.0), (5.0 - 0.1) * 4.0);
}

TEST(Manoeuvres, StepSteerSwitchesAtTheStepTime) {
  StepSteerSpec spec;
  auto policy = vorne::sim::step_steer(spec);
  spec.steer = 0.3;  // the policy holds its own copy
  VehicleState s;
  s.vel_body.x = 4.0;
  Rng rng(1);
  for (int step : {0, 1, 999}) {
    const DriveInput u = policy(s, step * 0.001, rng);
    EXPECT_EQ(u.steer_cmd, 0.0) << step;
    EXPECT_EQ(u.accel_cmd, 4.0);
  }
  // The step time itself already steers: step 999 is still straight, step 1000 is not.
  for (int step : {1000, 1001, 4999}) {
    EXPECT_EQ(policy(s, step * 0.001, rng).steer_cmd, 0.1) << step;
  }
  EXPECT_EQ(rng.state(), Rng(1).state());  // draws nothing
}

TEST(Manoeuvres, ConformanceRunIsTheCanonicalScenario) {
  auto sim = vorne::sim::make_conformance_run(ConformanceSpec{});
  EXPECT_EQ(sim.agent_count(), 1u);
  EXPECT_EQ(sim.step_count(), 0u);
  EXPECT_EQ(sim.dt(), 0.001);
  EXPECT_EQ(sim.state(0).vel_body.x, 5.0);
  // An agent's stream starts at its derived seed, which for index 0 is the master stream's first
  // draw. Equality also shows that building the run draws nothing.
  EXPECT_EQ(sim.rng(0).state(), Rng(20260801).next_u64());
  const vorne::sim::RunManifest m = sim.manifest();
  EXPECT_EQ(m.agents[0].name, "conformance");
  EXPECT_EQ(m.agents[0].tier, "L1_Bicycle");
  EXPECT_EQ(m.master_seed, 20260801u);
  EXPECT_EQ(m.integrator, "rk4");
}

TEST(Manoeuvres, ConformanceSeedChangesTheSetupNotTheTrajectory) {
  ConformanceSpec a;
  a.tier = Tier::L0_Kinematic;
  ConformanceSpec b = a;
  b.seed = 1;
  b.duration = 99.0;  // carried only
  auto sa = vorne::sim::make_conformance_run(a);
  auto sb = vorne::sim::make_conformance_run(b);
  // The explicit 1500 steps reach 1.5 s at the default dt, late enough for the steering to have
  // turned the car.
  sa.run(1500);
  sb.run(1500);
  EXPECT_EQ(sa.trajectory_hash(), sb.trajectory_hash());
  EXPECT_NE(sa.manifest().configuration_digest(), sb.manifest().configuration_digest());
  EXPECT_NE(sa.manifest().agents[0].seed, sb.manifest().agents[0].seed);
  // The steer step shows in the trajectory.
  EXPECT_GT(sa.state(0).yaw, 0.0);
}

TEST(Manoeuvres, ConformanceRefusalsPassThrough) {
  ConformanceSpec l3;
  l3.tier = Tier::L3_Extended;
  EXPECT_THROW(vorne::sim::make_conformance_run(l3), std::invalid_argument);
  ConformanceSpec zero_dt;
  zero_dt.dt = 0.0;
  try {
    vorne::sim::make_conformance_run(zero_dt);
    // Reached only when nothing was thrown.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "vorne_sim: dt must be positive [s]");
  }
}

}  // namespace
