/*
 * Runs manoeuvres from start to end through run() and checks its result against simulations
 * stepped separately, fixed hashes and the exceptions it must throw. The tests start from one
 * shared setup and change only the fields they are about, so whatever they leave alone is
 * RunSpec's default. The comparisons of figures are exact, which works because the same setup,
 * seed and step order must give the same bits.
 */
#include "vorne/manoeuvres/run.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "vorne/sim/manifest.hpp"
#include "vorne/sim/manoeuvres.hpp"

namespace {

using vorne::Integrator;
using vorne::Tier;
using vorne::manoeuvres::Kind;
using vorne::manoeuvres::RunResult;
using vorne::manoeuvres::RunSpec;

// Five seconds at the default step of 0.001 s make the 5000 steps expected below. The manoeuvre,
// parameters and initial speed stay at their defaults, so those defaults are under test too.
RunSpec conformance_like(Tier tier, Integrator integrator) {
  RunSpec spec;
  spec.tier = tier;
  spec.integrator = integrator;
  spec.duration = 5.0;
  spec.seed = 20260801;
  spec.agent_name = "conformance";
  return spec;
}

TEST(ManoeuvreRun, DefaultStepSteerIsTheConformanceRunBitForBit) {
  const struct {
    Tier tier;
    Integrator integrator;
    const char* hash;
  } cases[] = {
      {Tier::L0_Kinematic, Integrator::kRK4, "cf6aba9e280a24b9"},
      {Tier::L0_Kinematic, Integrator::kSemiImplicitEuler, "4cb3269ec5ba7ac3"},
      {Tier::L1_Bicycle, Integrator::kRK4, "0d8f69a1e3b58038"},
      {Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, "2649495a464deb0b"},
      {Tier::L2_DoubleTrack, Integrator::kRK4, "1bbccc8a6af12ae0"},
      {Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler, "893d57a524b12892"},
  };
  for (const auto& c : cases) {
    const RunResult r = vorne::manoeuvres::run(conformance_like(c.tier, c.integrator));
    // The fixed hash catches a change that shifts run() and the conformance simulation alike,
    // which comparing the two with each other would miss.
    EXPECT_EQ(r.trajectory_hash, c.hash);
    EXPECT_EQ(r.steps, 5000u);
    EXPECT_EQ(r.params_digest, "7babfa471934f533");

    vorne::sim::ConformanceSpec cs;
    cs.tier = c.tier;
    cs.integrator = c.integrator;
    auto sim = vorne::sim::make_conformance_run(cs);
    sim.run(5000);
    // Taken after the last step, as run() does, so that both manifests describe the finished
    // trajectory.
    const vorne::sim::RunManifest m = sim.manifest();
    EXPECT_EQ(r.configuration_digest, m.configuration_digest());
    EXPECT_EQ(r.manifest_json, m.to_json());
  }
}

// The figures, recomputed from a simulation stepped here with the same policy.
TEST(ManoeuvreRun, FiguresAreThePeaksOfEveryStep) {
  for (Kind kind : vorne::manoeuvres::all_kinds()) {
    RunSpec spec = conformance_like(Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler);
    spec.manoeuvre.kind = kind;
    spec.duration = 3.0;
    const RunResult r = vorne::manoeuvres::run(spec);

    // The step and the agent's parameters are left at their defaults here, matching the untouched
    // spec; 3.0 s is then 3000 steps.
    vorne::sim::SimulationConfig config;
    config.integrator = spec.integrator;
    config.master_seed = spec.seed;
    vorne::sim::Simulation sim(config);
    vorne::sim::AgentSpec agent;
    agent.name = spec.agent_name;
    agent.tier = spec.tier;
    agent.initial_state.vel_body.x = spec.initial_speed;
    agent.policy = vorne::manoeuvres::make_policy(spec.manoeuvre, spec.params);
    sim.add_agent(agent);
    double ay = 0.0, yaw_rate = 0.0, slip = 0.0;
    for (int k = 0; k < 3000; ++k) {
      sim.advance();
      ay = std::fmax(ay, std::fabs(sim.diagnostics(0).ay));
      yaw_rate = std::fmax(yaw_rate, std::fabs(sim.state(0).yaw_rate()));
      // Slip counts only above 0.5 m/s, the counterpart of kMovingSpeed in run(). Near standstill
      // the angle means little: 0.01 m/s sideways with 0.01 m/s forwards already reads 45 degrees.
      if (sim.state(0).speed() > 0.5) slip = std::fmax(slip, std::fabs(sim.state(0).sideslip()));
    }
    const std::string name = vorne::manoeuvres::to_string(kind);
    // Equal hashes establish that both trajectories are the same, so a mismatch further down
    // points to how the figures are gathered.
    EXPECT_EQ(r.trajectory_hash, sim.trajectory_hash()) << name;
    EXPECT_EQ(r.peak_lateral_accel, ay) << name;
    EXPECT_EQ(r.peak_yaw_rate, yaw_rate) << name;
    EXPECT_EQ(r.peak_sideslip, slip) << name;
    EXPECT_EQ(r.final_speed, sim.state(0).speed()) << name;
    EXPECT_GT(ay, 0.5) << name;  // every manoeuvre corners
    EXPECT_FALSE(r.spun) << name;
  }
}

TEST(ManoeuvreRun, PathAndSpinFlagsFollowTheSideslip) {
  RunSpec spec = conformance_like(Tier::L1_Bicycle, Integrator::kRK4);
  spec.duration = 2.0;
  const RunResult calm = vorne::manoeuvres::run(spec);
  EXPECT_GT(calm.peak_sideslip, 0.0);
  EXPECT_FALSE(calm.left_path);
  // Repeating the run gives the same peak p, and p > p / 2 holds only for a positive p, hence the
  // check above that the peak is not zero.
  spec.slip_limit = calm.peak_sideslip * 0.5;
  EXPECT_TRUE(vorne::manoeuvres::run(spec).left_path);

  // Braking hard in a tight turn at speed puts the double-track car tail first.
  RunSpec hard = conformance_like(Tier::L2_DoubleTrack, Integrator::kRK4);
  hard.manoeuvre.kind = Kind::kBrakeInTurn;
  hard.manoeuvre.target_speed = 9.0;
  // Starting at the target speed means the car needs no time to accelerate before the steering at
  // 0.2 s and the braking at 0.5 s.
  hard.initial_speed = 9.0;
  hard.manoeuvre.steer = 0.4;
  hard.manoeuvre.t_start = 0.2;
  hard.manoeuvre.t_brake = 0.5;
  hard.manoeuvre.decel = 20.0;
  hard.duration = 3.0;
  const RunResult spin = vorne::manoeuvres::run(hard);
  // Ties the flag to its threshold of a quarter turn, pi / 2, on whichever side the peak falls.
  EXPECT_EQ(spin.spun, spin.peak_sideslip > 1.5707963267948966);
  EXPECT_TRUE(spin.left_path);
}

TEST(ManoeuvreRun, RefusedSetupsThrowTheSimulationsMessages) {
  RunSpec bad_params = conformance_like(Tier::L1_Bicycle, Integrator::kRK4);
  bad_params.params.mass = -1.0;
  EXPECT_THROW(vorne::manoeuvres::run(bad_params), std::invalid_argument);

  // A duration of -1.0 s rounds to -1000 steps and NaN fails every comparison, so run() hands both
  // to run_for, which throws.
  for (double duration : {-1.0, std::nan("")}) {
    RunSpec spec = conformance_like(Tier::L1_Bicycle, Integrator::kRK4);
    spec.duration = duration;
    EXPECT_THROW(vorne::manoeuvres::run(spec), std::invalid_argument) << duration;
  }
  RunSpec bad_dt = conformance_like(Tier::L1_Bicycle, Integrator::kRK4);
  bad_dt.dt = 0.0;
  EXPECT_THROW(vorne::manoeuvres::run(bad_dt), std::invalid_argument);

  // These are refused by run()'s own check, before a simulation is built.
  for (double speed : {std::nan(""), HUGE_VAL}) {
    RunSpec spec = conformance_like(Tier::L1_Bicycle, Integrator::kRK4);
    spec.initial_speed = speed;
    EXPECT_THROW(vorne::manoeuvres::run(spec), std::invalid_argument) << speed;
  }
  RunSpec bad_limit = conformance_like(Tier::L1_Bicycle, Integrator::kRK4);
  // NaN has to be refused up front: a peak compared with it is always false, so left_path could
  // never be set.
  bad_limit.slip_limit = std::nan("");
  EXPECT_THROW(vorne::manoeuvres::run(bad_limit), std::invalid_argument);
}

// A car whose mass validate() accepts but no step can divide by: the first
// state is infinite or NaN, and the run says so rather than reporting peaks of 0.
TEST(ManoeuvreRun, ADivergedStateFailsTheRunNamingTheStepAndFields) {
  for (Tier tier : {Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    RunSpec spec = conformance_like(tier, Integrator::kRK4);
    // The smallest positive double: it is above zero, yet 1 / mass overflows to infinity.
    spec.params.mass = 5e-324;
    // ASSERT stops the test here if the mass is refused, because run() would then not reach its
    // first step.
    ASSERT_EQ(vorne::validate(spec.params), nullptr);
    try {
      vorne::manoeuvres::run(spec);
      ADD_FAILURE() << "a diverged run finished";
    } catch (const vorne::manoeuvres::NonFiniteState& e) {
      const std::string message = e.what();
      // Searching backwards from position 0 can match only at the start, so this is a prefix
      // check. The time is that of the state after the step: (0 + 1) * 0.001 s.
      EXPECT_EQ(message.rfind("the state is not finite after step 0 (t = 0.001 s): ", 0), 0u)
          << message;
      // The message names at most six bad fields in declaration order, and six position and
      // attitude fields come before vel_body.x, so at least one of those must still be finite.
      EXPECT_NE(message.find("vel_body.x = "), std::string::npos) << message;
    }
  }
}

}  // namespace
