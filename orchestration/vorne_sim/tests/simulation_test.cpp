/*
 * Drives a Simulation through its public calls and pins down what each one leaves behind: step
 * count, clock, state bits, input log, random streams and hashes. Small helpers build agents from
 * a policy. A step asks the policies for inputs, moves the agents and folds their states into
 * hashes, so two runs can be compared by state bytes or by hash text. Several tests take such a
 * snapshot, provoke a refusal and check that the snapshot still holds. Many refusals are matched
 * by their full text, so rewording a message breaks tests here.
 */
#include "vorne/sim/simulation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorne::DriveInput;
using vorne::Tier;
using vorne::VehicleState;
using vorne::sim::AgentSpec;
using vorne::sim::Policy;
using vorne::sim::Rng;
using vorne::sim::Simulation;
using vorne::sim::SimulationConfig;
using vorne::sim::TrajectoryHash;

// The hash text before any state has been folded in: an agent shows it when just added or just
// reset, and so does the combined hash of a simulation without agents.
constexpr const char* kFreshHash = "cbf29ce484222325";

// Compares bytes, not values, so 0.0 and -0.0 count as different while two NaNs with the same bits
// count as equal. Padding, if the struct had some, would be compared too.
bool same_bits(const VehicleState& a, const VehicleState& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Turns a refusal into text that EXPECT_EQ can compare. When nothing is thrown the marker comes
// back instead, so a missing refusal shows up as a readable mismatch. An exception not derived
// from std::exception passes through.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no throw>";
}

// A policy that steers with noise from its own stream and holds a speed.
Policy noisy_driver(double steer) {
  // The steer value is captured by copy because the closure outlives this call. Each call makes
  // one normal draw and also uses the time, so a wrong stream or a wrong clock changes the
  // commands and with them the hash.
  return [steer](const VehicleState& s, double t, Rng& rng) {
    return DriveInput{steer + 0.02 * rng.normal() + 0.01 * t, (4.0 - s.vel_body.x) * 2.0};
  };
}

// The start is at rest except for a forward speed of 2.0. A null policy is allowed and gives zero
// commands.
AgentSpec agent(const std::string& name, Policy policy, Tier tier = Tier::L0_Kinematic) {
  AgentSpec spec;
  spec.name = name;
  spec.tier = tier;
  spec.initial_state.vel_body.x = 2.0;
  spec.policy = std::move(policy);
  return spec;
}

// Two agents with noisy policies: enough to show ordering and stream effects.
Simulation two_agent_run(SimulationConfig config = {}) {
  Simulation sim(config);
  // The order of the two matters: an agent's index selects its random stream and its place in the
  // combined hash.
  sim.add_agent(agent("a", noisy_driver(0.1)));
  sim.add_agent(agent("b", noisy_driver(-0.2)));
  return sim;
}

TEST(Simulation, ConstructionRefusesBadConfigurations) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double dt;
    std::uint64_t stride;
    const char* message;
  };
  // The rows also fix the order of the checks. Minus infinity is reported as not positive rather
  // than not finite, NaN counts as not positive, and when both fields are bad, as in the last row,
  // dt is the one reported.
  const Case cases[] = {
      {0.0, 1, "vorne_sim: dt must be positive [s]"},
      {-0.001, 1, "vorne_sim: dt must be positive [s]"},
      {nan, 1, "vorne_sim: dt must be positive [s]"},
      {-inf, 1, "vorne_sim: dt must be positive [s]"},
      {inf, 1, "vorne_sim: dt must be finite [s]"},
      {0.001, 0, "vorne_sim: hash_stride must be at least 1"},
      {0.0, 0, "vorne_sim: dt must be positive [s]"},
  };
  for (const Case& c : cases) {
    SimulationConfig config;
    config.dt = c.dt;
    config.hash_stride = c.stride;
    bool threw = false;
    try {
      Simulation sim(config);
    } catch (const std::invalid_argument& e) {
      threw = true;
      EXPECT_STREQ(e.what(), c.message) << c.dt;
    }
    EXPECT_TRUE(threw) << c.dt;
  }
  SimulationConfig odd;
  // The constructor does not judge the integrator value or the seed: 9 cast to the enum and a seed
  // with all bits set both pass.
  odd.integrator = static_cast<vorne::Integrator>(9);
  odd.master_seed = ~0ULL;
  EXPECT_NO_THROW(Simulation{odd});
}

TEST(Simulation, EmptySimulationStillCountsTime) {
  SimulationConfig config;
  config.dt = 0.1;
  Simulation sim(config);
  sim.run(10);
  EXPECT_EQ(sim.step_count(), 10u);
  // One multiplication: ten added steps of 0.1 would give 0.9999999999999999.
  EXPECT_EQ(sim.time(), 1.0);
  EXPECT_EQ(sim.trajectory_hash(), kFreshHash);
  sim.replay(std::vector<DriveInput>(7));  // any length, no effect
  // Still 10 and not 0 or 7: without agents a replay does not even reset the clock.
  EXPECT_EQ(sim.step_count(), 10u);
  EXPECT_EQ(sim.agent_count(), 0u);
}

TEST(Simulation, AgentWithoutPolicyGetsZeroCommands) {
  Simulation sim(SimulationConfig{});
  AgentSpec spec;
  spec.tier = Tier::L0_Kinematic;
  spec.initial_state.vel_body.x = 1.0;
  sim.add_agent(spec);
  sim.set_input_logging(true);
  sim.run(2);
  ASSERT_EQ(sim.input_log().size(), 2u);
  for (const DriveInput& u : sim.input_log()) {
    EXPECT_EQ(u.steer_cmd, 0.0);
    EXPECT_EQ(u.accel_cmd, 0.0);
  }
  EXPECT_EQ(sim.state(0).vel_body.x, 1.0);
  EXPECT_EQ(sim.diagnostics(0).tier, 0);
  // After a step the L0 tier reports NaN here, not a zero that could be mistaken for a real
  // torque.
  EXPECT_TRUE(std::isnan(sim.diagnostics(0).drive_torque));
}

TEST(Simulation, AgentsAndTheirStreams) {
  SimulationConfig config;
  config.master_seed = 77;
  Simulation sim(config);
  // Names need not be unique; the returned index is what identifies an agent.
  EXPECT_EQ(sim.add_agent(agent("a", nullptr)), 0u);
  EXPECT_EQ(sim.add_agent(agent("a", nullptr)), 1u);
  Rng master(77);
  // Agents are seeded by successive draws of a generator started from the master seed: the first
  // draw for index 0, the second for index 1. Adding agents in another order therefore hands them
  // other streams.
  EXPECT_EQ(sim.rng(0).state(), master.next_u64());
  EXPECT_EQ(sim.rng(1).state(), master.next_u64());
  EXPECT_EQ(sim.model(0).tier(), Tier::L0_Kinematic);
  EXPECT_EQ(sim.agent_trajectory_hash(0), kFreshHash);
  EXPECT_EQ(sim.agent_trajectory_hash(1), kFreshHash);
  // Diagnostics are all zero until the first step.
  EXPECT_EQ(sim.diagnostics(1).ax, 0.0);
}

TEST(Simulation, FactoryRefusalAddsNoAgent) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(agent("ok", nullptr));
  AgentSpec bad = agent("bad", nullptr, Tier::L3_Extended);
  // Both refusals come without the "vorne_sim: " prefix that the simulation puts on its own
  // messages.
  EXPECT_EQ(error_of([&] { sim.add_agent(bad); }),
            "Tier L3_Extended is not implemented yet (CORE-16, P4).");
  AgentSpec invalid = agent("bad", nullptr);
  invalid.params.mass = -1.0;
  EXPECT_EQ(error_of([&] { sim.add_agent(invalid); }), "mass must be positive [kg]");
  EXPECT_EQ(sim.agent_count(), 1u);
  sim.set_input_logging(true);
  sim.advance();
  // One step logs one input per agent, so a single entry shows that neither refused agent was left
  // half added.
  EXPECT_EQ(sim.input_log().size(), 1u);
}

TEST(Simulation, IndexChecks) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(agent("a", nullptr));
  const Simulation& csim = sim;
  const std::string message = "vorne_sim: agent index out of range";
  // With one agent, index 1 is the first bad one, which catches a check that is off by one.
  EXPECT_EQ(error_of([&] { sim.state(1); }), message);
  EXPECT_EQ(error_of([&] { csim.state(1); }), message);
  EXPECT_EQ(error_of([&] { sim.diagnostics(1); }), message);
  EXPECT_EQ(error_of([&] { sim.model(1); }), message);
  EXPECT_EQ(error_of([&] { sim.rng(5); }), message);
  EXPECT_EQ(error_of([&] { sim.agent_trajectory_hash(1); }), message);
  // Adding one to this index wraps it to 0, so a check written as index + 1 <= count would let it
  // through.
  EXPECT_THROW(sim.state(std::numeric_limits<std::size_t>::max()), std::out_of_range);
}

TEST(Simulation, HashStrideHashesOnlyEveryKthState) {
  SimulationConfig config;
  config.hash_stride = 3;
  Simulation sim(config);
  sim.add_agent(agent("a", noisy_driver(0.1)));

  // The same run without the hash stride, to collect the states.
  Simulation every(SimulationConfig{});
  every.add_agent(agent("a", noisy_driver(0.1)));
  std::vector<VehicleState> states;
  for (int k = 0; k < 6; ++k) {
    every.advance();
    // Element k holds the state after k + 1 steps, so states[2] is the one reached by step 3.
    states.push_back(every.state(0));
  }

  // With a stride of 3, five steps fold only the state after step 3. The single step that follows
  // reaches step 6 and folds the second one, states[5].
  sim.run(5);
  TrajectoryHash expected;
  expected.update(states[2]);
  EXPECT_EQ(sim.agent_trajectory_hash(0), expected.hex());
  sim.advance();
  expected.update(states[5]);
  EXPECT_EQ(sim.agent_trajectory_hash(0), expected.hex());
  EXPECT_TRUE(same_bits(sim.state(0), states[5]));

  // The combined hash folds each agent's value in index order.
  TrajectoryHash combined;
  // It is the 64-bit value that gets folded, not its hex text. Even with one agent the combined
  // hash is therefore a hash of a hash and not the agent's own.
  combined.update_u64(expected.value());
  EXPECT_EQ(sim.trajectory_hash(), combined.hex());
}

TEST(Simulation, RunForRoundsToWholeSteps) {
  const double dt = 0.001;
  struct Case {
    double duration;
    std::uint64_t steps;
  };
  // Halves round away from zero: 2.5 steps become 3, and a hair less becomes 2. A slightly
  // negative duration of -0.4 steps rounds to zero steps and is accepted.
  const Case cases[] = {
      {2.5 * dt, 3},  {std::nextafter(2.5 * dt, 0.0) - 1e-12, 2},
      {-0.4 * dt, 0}, {0.0, 0},
      {-0.0, 0},      {1.0, 1000},
  };
  for (const Case& c : cases) {
    Simulation sim(SimulationConfig{});
    sim.run_for(c.duration);
    EXPECT_EQ(sim.step_count(), c.steps) << c.duration;
  }
  const double inf = std::numeric_limits<double>::infinity();
  struct Bad {
    double duration;
    const char* message;
  };
  // Here -0.5 steps rounds to -1 and is refused. The last row asks for 2^64 steps, one more than a
  // 64-bit counter can hold.
  const Bad bad[] = {
      {-0.5 * dt, "vorne_sim: duration must not be negative"},
      {-inf, "vorne_sim: duration must not be negative"},
      {std::nan(""), "vorne_sim: duration must be a number [s]"},
      {inf, "vorne_sim: duration is too long for the step counter"},
      {1e300, "vorne_sim: duration is too long for the step counter"},
      {18446744073709551616.0 * dt, "vorne_sim: duration is too long for the step counter"},
  };
  for (const Bad& b : bad) {
    // A new simulation for each row, so a step count of 0 below shows that this refusal ran
    // nothing.
    Simulation sim(SimulationConfig{});
    sim.add_agent(agent("a", nullptr));
    bool threw = false;
    try {
      sim.run_for(b.duration);
    } catch (const std::invalid_argument& e) {
      threw = true;
      EXPECT_STREQ(e.what(), b.message);
    }
    EXPECT_TRUE(threw) << b.duration;
    EXPECT_EQ(sim.step_count(), 0u);
  }
}

TEST(Simulation, PoliciesSeeTheStartOfTheStep) {
  Simulation sim(SimulationConfig{});
  std::vector<double> times;
  std::vector<double> seen_x;
  sim.add_agent(agent("lead", [&](const VehicleState&, double t, Rng&) {
    times.push_back(t);
    return DriveInput{0.0, 3.0};
  }));
  sim.add_agent(agent("follower", [&](const VehicleState&, double t, Rng&) {
    times.push_back(t);
    // The lead's policy has already returned by now, yet its position must still be the one from
    // before the step. That holds only if the policies are asked for their inputs before any agent
    // is moved.
    seen_x.push_back(sim.state(0).pos.x);  // read through the simulation
    return DriveInput{};
  }));
  std::vector<double> x_before;
  for (int k = 0; k < 3; ++k) {
    x_before.push_back(sim.state(0).pos.x);
    sim.advance();
  }
  ASSERT_EQ(times.size(), 6u);
  for (int k = 0; k < 3; ++k) {
    // Exact equality works because the clock is the step count times dt; a running sum of dt would
    // drift away from it.
    EXPECT_EQ(times[2 * k], k * 0.001);
    EXPECT_EQ(times[2 * k + 1], times[2 * k]);
    EXPECT_EQ(seen_x[k], x_before[k]);
  }
  EXPECT_EQ(times[0], 0.0);
}

TEST(Simulation, InputLogIsStepMajor) {
  Simulation sim(SimulationConfig{});
  int calls = 0;
  // Each input is made to identify itself: steer carries the agent's number and accel the running
  // count of policy calls over all agents, so an entry tells both who made it and when.
  auto counting = [&](double agent_id) {
    return [&calls, agent_id](const VehicleState&, double, Rng&) {
      return DriveInput{agent_id, static_cast<double>(calls++)};
    };
  };
  sim.add_agent(agent("a", counting(0)));
  sim.add_agent(agent("b", counting(1)));
  sim.add_agent(agent("c", counting(2)));
  sim.advance();  // not logged
  sim.set_input_logging(true);
  sim.run(4);
  sim.set_input_logging(false);
  sim.advance();
  const auto& log = sim.input_log();
  // Four logged steps of three agents. Switching logging off keeps what was recorded, and the step
  // after it adds nothing.
  ASSERT_EQ(log.size(), 12u);
  for (std::size_t s = 0; s < 4; ++s) {
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(log[s * 3 + i].steer_cmd, static_cast<double>(i));
      // The unlogged first step used up calls 0 to 2, hence the leading 3. For step 2 and agent 1
      // the log index is 7 and the call number 3 + 6 + 1 = 10.
      EXPECT_EQ(log[s * 3 + i].accel_cmd, static_cast<double>(3 + s * 3 + i));
    }
  }
}

// What a run record needs to rebuild a run after it has been made.
TEST(Simulation, KeepsItsSetupWhileRunning) {
  SimulationConfig config;
  config.master_seed = 9;
  config.hash_stride = 4;
  config.schema_version = "s";
  Simulation sim = two_agent_run(config);
  // Repeats by hand the start that the agent helper gives, a default state with a forward speed of
  // 2.0.
  VehicleState start;
  start.vel_body.x = 2.0;
  sim.run(25);
  EXPECT_EQ(sim.config().master_seed, 9u);
  EXPECT_EQ(sim.config().hash_stride, 4u);
  EXPECT_EQ(sim.config().schema_version, "s");
  EXPECT_EQ(sim.name(1), "b");
  EXPECT_TRUE(same_bits(sim.initial_state(1), start));
  // The initial state must be stored apart from the live one, which has moved on after 25 steps.
  EXPECT_FALSE(same_bits(sim.state(1), start));
  EXPECT_THROW(sim.name(2), std::out_of_range);
  EXPECT_THROW(sim.initial_state(2), std::out_of_range);
}

TEST(Simulation, ResetRepeatsTheRunBitForBit) {
  Simulation sim = two_agent_run();
  sim.set_input_logging(true);
  sim.run(300);
  const std::string hash = sim.trajectory_hash();
  const VehicleState end0 = sim.state(0);
  sim.state(1).pos.y = 42.0;  // a hand edit, undone by reset
  sim.reset();
  // Reset empties the log but leaves the logging switch as it was, so the second run is recorded
  // without turning it on again.
  EXPECT_TRUE(sim.input_logging());
  EXPECT_TRUE(sim.input_log().empty());
  EXPECT_EQ(sim.step_count(), 0u);
  EXPECT_EQ(sim.time(), 0.0);
  EXPECT_EQ(sim.agent_trajectory_hash(0), kFreshHash);
  EXPECT_EQ(sim.state(1).pos.y, 0.0);
  EXPECT_EQ(sim.diagnostics(0).tier, 0);
  EXPECT_EQ(sim.diagnostics(0).ax, 0.0);
  sim.run(300);
  // The policies draw noise, so the hashes can match only if reset also puts the streams back to
  // their seeds.
  EXPECT_EQ(sim.trajectory_hash(), hash);
  EXPECT_TRUE(same_bits(sim.state(0), end0));
  // 300 steps of two agents, all from the second run.
  EXPECT_EQ(sim.input_log().size(), 600u);
}

TEST(Simulation, ReplayOfOwnLogReproducesTheRun) {
  Simulation sim = two_agent_run();
  sim.set_input_logging(true);
  sim.run(250);
  const std::string hash = sim.trajectory_hash();
  const std::string hash1 = sim.agent_trajectory_hash(1);
  const VehicleState end1 = sim.state(1);
  const std::uint64_t rng_state = sim.rng(0).state();

  // The argument refers to the very log that the replay's reset empties. Replay has to copy the
  // record before resetting, or it would wipe its own input and step nothing.
  sim.replay(sim.input_log());
  EXPECT_EQ(sim.trajectory_hash(), hash);
  EXPECT_EQ(sim.agent_trajectory_hash(1), hash1);
  EXPECT_TRUE(same_bits(sim.state(1), end1));
  EXPECT_EQ(sim.step_count(), 250u);
  EXPECT_TRUE(sim.input_log().empty());      // replay records nothing
  EXPECT_NE(sim.rng(0).state(), rng_state);  // streams stay at their seeds
  // The state right after seeding for master seed 0 and index 0. Replay feeds recorded inputs and
  // asks no policy, so nothing is drawn.
  EXPECT_EQ(sim.rng(0).state(), Rng(vorne::sim::derive_seed(0, 0)).state());

  // A fresh simulation of the same scenario replays the record too.
  Simulation other = two_agent_run();
  sim.set_input_logging(false);
  Simulation recorder = two_agent_run();
  recorder.set_input_logging(true);
  recorder.run(250);
  other.replay(recorder.input_log());
  // The expected hash comes from sim while the inputs come from recorder, so this also requires
  // two separate runs of the same scenario to agree bit for bit.
  EXPECT_EQ(other.trajectory_hash(), hash);
}

TEST(Simulation, ReplayRefusesAMismatchedRecordAndChangesNothing) {
  Simulation sim = two_agent_run();
  sim.set_input_logging(true);
  sim.run(10);
  const std::string hash = sim.trajectory_hash();
  const VehicleState s0 = sim.state(0);
  // Five inputs cannot be shared out over two agents. The check has to come before the reset,
  // since the ten steps already made must survive the refusal.
  EXPECT_EQ(error_of([&] { sim.replay(std::vector<DriveInput>(5)); }),
            "vorne_sim: input log length is not a multiple of the agent count; it was recorded "
            "from a different scenario");
  EXPECT_EQ(sim.trajectory_hash(), hash);
  EXPECT_TRUE(same_bits(sim.state(0), s0));
  EXPECT_EQ(sim.step_count(), 10u);
  EXPECT_EQ(sim.input_log().size(), 20u);

  // An empty record resets and replays nothing.
  sim.replay({});
  EXPECT_EQ(sim.step_count(), 0u);
  // Compared with an unstepped twin and not with kFreshHash, because the combined hash folds one
  // value per agent even before the first step.
  EXPECT_EQ(sim.trajectory_hash(), two_agent_run().trajectory_hash());
  EXPECT_EQ(sim.agent_trajectory_hash(0), kFreshHash);
}

TEST(Simulation, PolicyExceptionLeavesTheStepUntaken) {
  Simulation sim(SimulationConfig{});
  int calls = 0;
  // Added first, so its policy has already run and drawn when the second one throws.
  sim.add_agent(agent("drawer", [](const VehicleState&, double, Rng& rng) {
    return DriveInput{0.1 * rng.uniform(), 1.0};
  }));
  sim.add_agent(agent("faulty", [&](const VehicleState&, double, Rng&) {
    // One call per step puts the throw in the fourth step, after the three that succeed. The test
    // is for equality, so the fifth call returns normally and the later advance goes through.
    if (++calls == 4) throw std::runtime_error("policy failed");
    return DriveInput{0.0, 1.0};
  }));
  sim.set_input_logging(true);
  sim.run(3);
  const std::string hash = sim.trajectory_hash();
  const VehicleState s0 = sim.state(0);
  const VehicleState s1 = sim.state(1);
  const std::uint64_t rng_before = sim.rng(0).state();
  EXPECT_EQ(error_of([&] { sim.advance(); }), "policy failed");
  EXPECT_EQ(sim.step_count(), 3u);
  EXPECT_EQ(sim.trajectory_hash(), hash);
  // Neither agent has moved, though the first already had its input: states change only once the
  // policies have all returned.
  EXPECT_TRUE(same_bits(sim.state(0), s0));
  EXPECT_TRUE(same_bits(sim.state(1), s1));
  // Three steps of two agents; the input obtained from the first policy in the failed step is not
  // left in the log.
  EXPECT_EQ(sim.input_log().size(), 6u);
  // The stream of the agent whose policy already ran keeps its draw.
  EXPECT_NE(sim.rng(0).state(), rng_before);
  // The simulation goes on normally afterwards.
  sim.advance();
  EXPECT_EQ(sim.step_count(), 4u);
}

TEST(Simulation, PoliciesCannotMutateTheirOwnSimulation) {
  // The text in what must appear in the refusal message, and it also labels a failure.
  struct Attempt {
    const char* what;
    std::function<void(Simulation&)> call;
  };
  const Attempt attempts[] = {
      {"add_agent", [](Simulation& s) { s.add_agent(AgentSpec{}); }},
      {"advance", [](Simulation& s) { s.advance(); }},
      {"run", [](Simulation& s) { s.run(1); }},
      {"run_for", [](Simulation& s) { s.run_for(0.01); }},
      {"reset", [](Simulation& s) { s.reset(); }},
      {"replay", [](Simulation& s) { s.replay({}); }},
      {"take_policy", [](Simulation& s) { s.take_policy(0); }},
      // Moving the agents away under the running step would leave it writing
      // into freed memory: refused whether the simulation is target or source.
      {"assigned to", [](Simulation& s) { s = Simulation(SimulationConfig{}); }},
      {"moved", [](Simulation& s) { Simulation elsewhere(std::move(s)); }},
      {"moved",
       [](Simulation& s) {
         Simulation elsewhere(SimulationConfig{});
         elsewhere = std::move(s);
       }},
  };
  for (const Attempt& attempt : attempts) {
    Simulation sim(SimulationConfig{});
    bool reentered = false;
    sim.add_agent(agent("a", [&](const VehicleState&, double, Rng& rng) {
      // Reading is allowed, also the agent's own live stream.
      EXPECT_EQ(&sim.rng(0), &rng);
      // A step count of 2 is seen during the third step. The refused step leaves the count at 2,
      // so without the flag the later advance would make the same forbidden call again.
      if (sim.step_count() == 2 && !reentered) {
        reentered = true;
        attempt.call(sim);
      }
      return DriveInput{0.1, 1.0};
    }));
    sim.run(2);
    const std::string hash = sim.trajectory_hash();
    const std::string message = error_of([&] { sim.advance(); });
    // Finding the prefix at position 0 means that the message starts with it.
    EXPECT_EQ(message.rfind("vorne_sim: ", 0), 0u) << attempt.what << ": " << message;
    EXPECT_NE(message.find(attempt.what), std::string::npos) << message;
    const std::string tail = "from a policy during a step";
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
    EXPECT_EQ(sim.agent_count(), 1u);
    EXPECT_EQ(sim.step_count(), 2u);
    EXPECT_EQ(sim.trajectory_hash(), hash);
    // Consistent afterwards: the next step runs and the mutators work again.
    sim.advance();
    EXPECT_EQ(sim.step_count(), 3u);
    sim.reset();
    EXPECT_EQ(sim.step_count(), 0u);
  }
}

TEST(Simulation, ReferencesSurviveLaterAgents) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(agent("first", noisy_driver(0.1)));
  VehicleState& state = sim.state(0);
  const vorne::StepDiagnostics& diagnostics = sim.diagnostics(0);
  Rng& rng = sim.rng(0);
  const vorne::VehicleModel& model = sim.model(0);
  // Enough additions to make a vector reallocate several times. References taken earlier must stay
  // valid, so agents may not live where such growth would move them.
  for (int i = 0; i < 200; ++i) sim.add_agent(agent("more", nullptr));
  EXPECT_EQ(&state, &sim.state(0));
  EXPECT_EQ(&diagnostics, &sim.diagnostics(0));
  EXPECT_EQ(&rng, &sim.rng(0));
  EXPECT_EQ(&model, &sim.model(0));
  sim.advance();
  // The references must also be live: a step taken after the additions shows through them.
  EXPECT_EQ(state.pos.x, sim.state(0).pos.x);
  EXPECT_EQ(diagnostics.tier, 0);
  EXPECT_TRUE(std::isfinite(diagnostics.ax));
}

// Agents of a tier are stepped side by side, several at a time. Each still
// runs bit for bit as it would alone: whatever the tiers around it, its
// parameters (every drive layout and differential), the agents added after
// the first steps, or where it falls among the others.
TEST(Simulation, EveryAgentRunsAsItWouldAlone) {
  const Tier tiers[] = {Tier::L2_DoubleTrack, Tier::L0_Kinematic, Tier::L1_Bicycle};
  // A policy of the state only, so that an agent alone, with another index
  // and so another stream, and another clock if it joined late, is driven
  // the same.
  auto driver = [](double steer) -> Policy {
    return [steer](const VehicleState& s, double, Rng&) {
      return DriveInput{steer + 0.05 * std::sin(s.pos.x), (5.0 - s.vel_body.x) * 2.0};
    };
  };
  auto spec_of = [&](int i) {
    // The remainders mix the settings. Car 10 gets a base steer of about 0, the L0 tier, layout 1,
    // differential 0, its default mass, a forward speed of 3.0 and y = 30.
    AgentSpec spec = agent("car" + std::to_string(i), driver(0.01 * (i % 7) - 0.03), tiers[i % 3]);
    spec.params.layout = static_cast<vorne::DriveLayout>(i % 3);
    spec.params.differential = static_cast<vorne::Differential>((i / 3) % 3);
    spec.params.mass *= 1.0 + 0.01 * (i % 5);
    spec.initial_state.vel_body.x = 1.0 + 0.2 * i;
    spec.initial_state.pos.y = 3.0 * i;
    return spec;
  };
  for (vorne::Integrator integ : {vorne::Integrator::kRK4, vorne::Integrator::kSemiImplicitEuler}) {
    SimulationConfig config;
    config.integrator = integ;
    config.hash_stride = 3;
    Simulation crowd(config);
    constexpr int kEarly = 40;
    constexpr int kLate = 11;
    for (int i = 0; i < kEarly; ++i) crowd.add_agent(spec_of(i));
    crowd.run(25);
    for (int i = kEarly; i < kEarly + kLate; ++i) crowd.add_agent(spec_of(i));
    crowd.run(50);
    for (int i = 0; i < kEarly + kLate; ++i) {
      Simulation alone(config);
      alone.add_agent(spec_of(i));
      // Early agents take part in both runs, 25 + 50 = 75 steps, and late ones only in the second,
      // 50 steps. The lone run has to match that count.
      alone.run(i < kEarly ? 75 : 50);
      const auto idx = static_cast<std::size_t>(i);
      EXPECT_TRUE(same_bits(crowd.state(idx), alone.state(0)))
          << to_string(integ) << " agent " << i;
      // Bytes are compared because fields can be NaN, such as drive_torque on the L0 tier, and NaN
      // does not compare equal to itself.
      EXPECT_EQ(std::memcmp(&crowd.diagnostics(idx), &alone.diagnostics(0),
                            sizeof(vorne::StepDiagnostics)),
                0)
          << to_string(integ) << " agent " << i;
      // A late agent's hash folds states at other step counts of the stride.
      if (i < kEarly) {
        EXPECT_EQ(crowd.agent_trajectory_hash(idx), alone.agent_trajectory_hash(0))
            << to_string(integ) << " agent " << i;
      }
    }
  }
}

TEST(Simulation, LateAgentStartsAtTheCurrentClock) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(agent("early", nullptr));
  sim.run(5);
  // A value the clock cannot show, so a policy that was never called is noticed.
  double seen = -1.0;
  sim.add_agent(agent("late", [&](const VehicleState&, double t, Rng&) {
    seen = t;
    return DriveInput{};
  }));
  sim.advance();
  EXPECT_EQ(seen, 5 * 0.001);
  // The stream follows from the master seed and the index, not from the step at which the agent
  // joined.
  EXPECT_EQ(sim.rng(1).state(), vorne::sim::derive_seed(0, 1));
}

TEST(Simulation, MovesKeepTheRun) {
  Simulation sim = two_agent_run();
  sim.run(10);
  const std::string hash = sim.trajectory_hash();
  Simulation moved(std::move(sim));
  EXPECT_EQ(moved.trajectory_hash(), hash);
  moved.run(10);
  Simulation target(SimulationConfig{});
  target = std::move(moved);
  // Ten steps before the move construction and ten before the move assignment: the count travels
  // with the agents both times.
  EXPECT_EQ(target.step_count(), 20u);
}

TEST(Simulation, CallsFromAnotherThreadDuringAStepSaySo) {
  Simulation sim(SimulationConfig{});
  std::promise<void> in_step;
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  sim.add_agent(agent("a", [&](const VehicleState&, double, Rng&) {
    // Blocks in the first step only. A promise can be fulfilled once, and a second set_value would
    // throw.
    if (sim.step_count() == 0) {
      in_step.set_value();
      release.wait();
    }
    return DriveInput{};
  }));
  std::thread stepper([&] { sim.advance(); });
  // Waits until the policy is running on the other thread, so both calls below are certain to
  // arrive in the middle of a step.
  in_step.get_future().wait();
  const std::string reset = error_of([&] { sim.reset(); });
  const std::string add = error_of([&] { sim.add_agent(AgentSpec{}); });
  // Has to come before the join: the stepping thread is waiting for it, and joining first would
  // hang the test.
  released.set_value();
  stepper.join();
  EXPECT_EQ(reset,
            "vorne_sim: reset cannot be called from another thread while a step is in progress");
  EXPECT_EQ(
      add, "vorne_sim: add_agent cannot be called from another thread while a step is in progress");
  EXPECT_EQ(sim.step_count(), 1u);
  EXPECT_EQ(sim.agent_count(), 1u);
}

TEST(Simulation, StepsThatWouldMakeTimeNonFiniteAreRefused) {
  const double largest = std::numeric_limits<double>::max();
  for (const double dt : {largest, largest / 2.0, 1e308}) {
    SimulationConfig config;
    config.dt = dt;
    Simulation sim(config);
    int calls = 0;
    sim.add_agent(agent("a", [&](const VehicleState&, double, Rng&) {
      ++calls;
      return DriveInput{0.1, 1.0};
    }));
    sim.set_input_logging(true);
    // Half the largest double can be added up twice and still be finite. With the other two values
    // a second step would already overflow, as 2e308 lies above the largest double of about
    // 1.8e308.
    const std::uint64_t finite_steps = dt == largest / 2.0 ? 2 : 1;
    sim.run(finite_steps);
    const VehicleState state = sim.state(0);
    const std::string hash = sim.trajectory_hash();
    EXPECT_THROW(sim.advance(), std::overflow_error) << dt;
    EXPECT_THROW(sim.run(5), std::overflow_error);
    EXPECT_THROW(sim.run_for(dt), std::overflow_error);
    // Refused before any policy ran or any agent moved.
    EXPECT_EQ(calls, static_cast<int>(finite_steps));
    EXPECT_EQ(sim.step_count(), finite_steps);
    EXPECT_TRUE(std::isfinite(sim.time()));
    EXPECT_TRUE(same_bits(sim.state(0), state));
    EXPECT_EQ(sim.trajectory_hash(), hash);
    EXPECT_EQ(sim.input_log().size(), finite_steps);
    // A record longer than the clock can count is refused before the reset.
    std::vector<DriveInput> record(finite_steps + 1);
    // With one agent, one input is one step, so this record is a single step too long. Dropping
    // its last entry below makes it fit.
    EXPECT_THROW(sim.replay(record), std::overflow_error);
    EXPECT_EQ(sim.step_count(), finite_steps);
    EXPECT_EQ(sim.input_log().size(), finite_steps);
    record.pop_back();
    sim.replay(record);
    EXPECT_EQ(sim.step_count(), finite_steps);
  }
}

TEST(Simulation, TextsThatAreNotUtf8AreRefusedWhereTheyEnter) {
  SimulationConfig config;
  config.schema_version = "v1\xff";
  EXPECT_EQ(error_of([&] { Simulation refused(config); }),
            "vorne_sim: schema_version is not valid UTF-8");
  // A well-formed two-byte character, which shows that text beyond ASCII is accepted.
  config.schema_version = "v1 \xc3\xa9";
  Simulation sim(config);
  EXPECT_EQ(error_of([&] { sim.add_agent(agent("car\xc0\xaf", nullptr)); }),
            "vorne_sim: agent name is not valid UTF-8");
  // The refused name must not leave an agent behind.
  EXPECT_EQ(sim.agent_count(), 0u);
  sim.add_agent(agent("\xf0\x9f\x9a\x97", nullptr));
  EXPECT_EQ(sim.agent_count(), 1u);
}

TEST(Simulation, RunForStepsIsWhatRunForRuns) {
  Simulation sim(SimulationConfig{});
  EXPECT_EQ(sim.run_for_steps(2.5 * 0.001), 3u);
  EXPECT_EQ(sim.run_for_steps(-0.4 * 0.001), 0u);
  // 1e16 / 0.001 is 1e19 steps, too many for a signed 64-bit count but below the unsigned limit of
  // about 1.8e19. The 1e17 below would need 1e20 and is refused.
  EXPECT_EQ(sim.run_for_steps(1e16), 10000000000000000000u);
  EXPECT_EQ(error_of([&] { sim.run_for_steps(-0.5 * 0.001); }),
            "vorne_sim: duration must not be negative");
  EXPECT_THROW(sim.run_for_steps(std::nan("")), std::invalid_argument);
  EXPECT_THROW(sim.run_for_steps(1e17), std::invalid_argument);
  // The calls above only work out a number; the clock has not moved.
  EXPECT_EQ(sim.step_count(), 0u);
}

TEST(Simulation, TakenPolicyLeavesTheAgentWithZeroCommands) {
  Simulation sim(SimulationConfig{});
  int calls = 0;
  sim.add_agent(agent("a", [&](const VehicleState&, double, Rng&) {
    ++calls;
    return DriveInput{0.3, 2.0};
  }));
  EXPECT_TRUE(static_cast<bool>(sim.policy(0)));
  // Hands the policy over to the caller. The agent stays in the simulation and from here on
  // behaves like one added without a policy.
  Policy taken = sim.take_policy(0);
  EXPECT_FALSE(static_cast<bool>(sim.policy(0)));
  sim.set_input_logging(true);
  sim.advance();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(sim.input_log()[0].steer_cmd, 0.0);
  Rng rng(1);
  // The taken policy still works when called by hand, with a state, a time and a stream that
  // belong to no simulation.
  EXPECT_EQ(taken(VehicleState{}, 0.0, rng).steer_cmd, 0.3);
  EXPECT_THROW(sim.take_policy(1), std::out_of_range);
}

}  // namespace
