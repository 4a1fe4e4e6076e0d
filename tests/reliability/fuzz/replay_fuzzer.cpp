// Simulations driven from fuzzer bytes: configurations, agents, policies that
// misbehave, and input logs replayed into them.
//
// Checks: a refused configuration or agent throws the documented exception
// and adds nothing; a policy that throws leaves states, clock, hashes and log
// as they were; a log whose length is not a multiple of the agent count is
// refused and changes nothing; any other log replays without a crash, exactly
// as stepping the agents' models by hand from their initial states, with the
// hashes that stepping gives, and the same again on a second replay.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "vorne/sim/hash.hpp"
#include "vorne/sim/simulation.hpp"

namespace {

using vorne::DriveInput;
using vorne::Tier;
using vorne::VehicleState;
using vorne::sim::AgentSpec;
using vorne::sim::Rng;
using vorne::sim::Simulation;
using vorne::sim::SimulationConfig;
using vorne::sim::TrajectoryHash;

struct PolicyFault {};

struct Snapshot {
  std::uint64_t steps = 0;
  std::vector<VehicleState> states;
  std::vector<std::string> hashes;
  std::vector<DriveInput> log;

  explicit Snapshot(Simulation& sim) : steps(sim.step_count()), log(sim.input_log()) {
    for (std::size_t i = 0; i < sim.agent_count(); ++i) {
      states.push_back(sim.state(i));
      hashes.push_back(sim.agent_trajectory_hash(i));
    }
  }

  bool same_as(Simulation& sim) const {
    const Snapshot now(sim);
    if (now.steps != steps || now.states.size() != states.size() || now.hashes != hashes)
      return false;
    if (now.log.size() != log.size()) return false;
    if (!log.empty() &&
        std::memcmp(now.log.data(), log.data(), log.size() * sizeof(DriveInput)) != 0) {
      return false;
    }
    return states.empty() ||
           std::memcmp(now.states.data(), states.data(), states.size() * sizeof(VehicleState)) == 0;
  }
};

SimulationConfig fuzz_config(FuzzedDataProvider& in) {
  SimulationConfig config;
  config.dt = in.ConsumeBool() ? 0.001 : vorne::fuzz::any_double(in);
  config.integrator =
      static_cast<vorne::Integrator>(in.ConsumeIntegralInRange<std::int32_t>(-1, 2));
  config.master_seed = in.ConsumeIntegral<std::uint64_t>();
  config.hash_stride = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 4)
                                        : in.ConsumeIntegral<std::uint64_t>();
  return config;
}

// A policy that returns fuzzed commands, may draw from its stream, and throws
// at one chosen call.
vorne::sim::Policy fuzz_policy(FuzzedDataProvider& in) {
  const double steer = vorne::fuzz::modest_double(in);
  const double accel = vorne::fuzz::modest_double(in);
  const int throw_at = in.ConsumeIntegralInRange<int>(-1, 8);
  const bool draws = in.ConsumeBool();
  auto calls = std::make_shared<int>(0);
  return [=](const VehicleState&, double, Rng& rng) {
    if ((*calls)++ == throw_at) throw PolicyFault{};
    DriveInput u{steer, accel};
    if (draws) u.steer_cmd += rng.normal(0.0, 0.01);
    return u;
  };
}

// The expected outcome of replaying `log`, stepped by hand on the simulation's
// own models from the agents' initial states.
void check_replay(Simulation& sim, const std::vector<VehicleState>& initial,
                  const std::vector<DriveInput>& log, std::uint64_t stride) {
  const std::size_t n = sim.agent_count();
  std::vector<VehicleState> states = initial;
  std::vector<TrajectoryHash> hashes(n);
  const std::size_t n_steps = log.size() / n;
  for (std::size_t step = 0; step < n_steps; ++step) {
    vorne::StepDiagnostics d;
    for (std::size_t i = 0; i < n; ++i)
      sim.model(i).step(states[i], log[step * n + i], sim.dt(), &d);
    if ((step + 1) % stride == 0) {
      for (std::size_t i = 0; i < n; ++i) hashes[i].update(states[i]);
    }
  }
  VORNE_FUZZ_CHECK(sim.step_count() == n_steps);
  VORNE_FUZZ_CHECK(sim.input_log().empty());
  for (std::size_t i = 0; i < n; ++i) {
    VORNE_FUZZ_CHECK(std::memcmp(&states[i], &sim.state(i), sizeof(VehicleState)) == 0);
    VORNE_FUZZ_CHECK(sim.agent_trajectory_hash(i) == hashes[i].hex());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const SimulationConfig config = fuzz_config(in);
  const bool dt_ok = config.dt > 0.0 && std::isfinite(config.dt);
  try {
    Simulation probe(config);
    VORNE_FUZZ_CHECK(dt_ok && config.hash_stride != 0);
  } catch (const std::invalid_argument& e) {
    VORNE_FUZZ_CHECK(!dt_ok || config.hash_stride == 0);
    VORNE_FUZZ_CHECK(std::strncmp(e.what(), "vorne_sim: ", 11) == 0);
    return 0;
  }
  Simulation sim(config);

  std::vector<VehicleState> initial;
  const int agents = in.ConsumeIntegralInRange<int>(0, 4);
  for (int a = 0; a < agents; ++a) {
    AgentSpec spec;
    spec.tier = static_cast<Tier>(in.ConsumeIntegralInRange<std::int32_t>(-1, 4));
    spec.initial_state = vorne::fuzz::fuzz_state(in);
    if (in.ConsumeBool()) spec.params.mass = vorne::fuzz::any_double(in);
    if (in.ConsumeBool()) spec.policy = fuzz_policy(in);
    const std::size_t before = sim.agent_count();
    try {
      VORNE_FUZZ_CHECK(sim.add_agent(spec) == before);
      initial.push_back(spec.initial_state);
    } catch (const std::invalid_argument&) {
      VORNE_FUZZ_CHECK(sim.agent_count() == before);
    }
  }

  sim.set_input_logging(in.ConsumeBool());
  const int steps = in.ConsumeIntegralInRange<int>(0, 12);
  for (int k = 0; k < steps; ++k) {
    const Snapshot before(sim);
    try {
      sim.advance();
      VORNE_FUZZ_CHECK(sim.step_count() == before.steps + 1);
    } catch (const PolicyFault&) {
      VORNE_FUZZ_CHECK(before.same_as(sim));
    } catch (const std::overflow_error&) {
      // A huge dt: the step that would make the clock non-finite is refused whole.
      VORNE_FUZZ_CHECK(!std::isfinite(static_cast<double>(before.steps + 1) * config.dt));
      VORNE_FUZZ_CHECK(before.same_as(sim));
    }
  }

  // Either the simulation's own log, mangled or not, or one made up whole.
  std::vector<DriveInput> log = sim.input_log();
  if (in.ConsumeBool()) {
    log.clear();
    const std::size_t entries = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    for (std::size_t e = 0; e < entries; ++e) {
      log.push_back(DriveInput{vorne::fuzz::modest_double(in), vorne::fuzz::modest_double(in)});
    }
  } else if (!log.empty() && in.ConsumeBool()) {
    log.resize(in.ConsumeIntegralInRange<std::size_t>(0, log.size() + 3));
  }

  const std::size_t n = sim.agent_count();
  const Snapshot before(sim);
  try {
    sim.replay(log);
    VORNE_FUZZ_CHECK(n == 0 || log.size() % n == 0);
  } catch (const std::invalid_argument& e) {
    VORNE_FUZZ_CHECK(n != 0 && log.size() % n != 0);
    VORNE_FUZZ_CHECK(
        std::strcmp(e.what(),
                    "vorne_sim: input log length is not a multiple of the agent count; "
                    "it was recorded from a different scenario") == 0);
    VORNE_FUZZ_CHECK(before.same_as(sim));
    return 0;
  } catch (const std::overflow_error&) {
    VORNE_FUZZ_CHECK(n != 0 && !std::isfinite(static_cast<double>(log.size() / n) * config.dt));
    VORNE_FUZZ_CHECK(before.same_as(sim));
    return 0;
  }
  if (n == 0) {
    VORNE_FUZZ_CHECK(before.same_as(sim));
    return 0;
  }
  check_replay(sim, initial, log, config.hash_stride);
  const std::string first = sim.trajectory_hash();
  sim.replay(log);
  VORNE_FUZZ_CHECK(sim.trajectory_hash() == first);
  return 0;
}
