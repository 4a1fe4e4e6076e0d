// Simulation::advance over many agents under a native policy, the hashing
// every agent-step includes (one state alone, and many states at once with
// each kernel: the hash's floor under advance), and the canonical
// conformance run as a whole.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "benchmarks.hpp"
#include "moving_car.hpp"
#include "vorne/integrator.hpp"
#include "vorne/sim/hash.hpp"
#include "vorne/sim/hash_batch.hpp"
#include "vorne/sim/manoeuvres.hpp"
#include "vorne/sim/simulation.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::bench {
namespace {

// Every agent starts from the moving car and keeps the steering step from the
// first step on, so all of them corner steadily however long the benchmark
// runs; no warm-up run is needed even at a thousand agents.
void advance(benchmark::State& st, Tier tier) {
  const auto agents = static_cast<std::size_t>(st.range(0));
  const MovingCar car = moving_car(tier, Integrator::kRK4);
  sim::StepSteerSpec steer;
  steer.t_step = 0.0;

  sim::SimulationConfig config;
  config.integrator = Integrator::kRK4;
  config.master_seed = 7;
  sim::Simulation simulation(config);
  for (std::size_t i = 0; i < agents; ++i) {
    sim::AgentSpec spec;
    spec.name = "car" + std::to_string(i);
    spec.tier = tier;
    spec.initial_state = car.state;
    spec.initial_state.pos.y += 2.0 * static_cast<double>(i);
    spec.policy = sim::step_steer(steer);
    simulation.add_agent(std::move(spec));
  }

  for (auto _ : st) simulation.advance();
  benchmark::DoNotOptimize(simulation.state(0));
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) *
                       static_cast<std::int64_t>(agents));
  // Seconds per agent-step, shown with an SI prefix (n for nanoseconds).
  st.counters["per_agent_step"] = benchmark::Counter(
      static_cast<double>(agents),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// What Python's make_conformance_run(spec).run(5000) does, natively.
void conformance_run(benchmark::State& st, Tier tier, Integrator integrator) {
  sim::ConformanceSpec spec;
  spec.tier = tier;
  spec.integrator = integrator;
  for (auto _ : st) {
    sim::Simulation simulation = sim::make_conformance_run(spec);
    simulation.run(5000);
    benchmark::DoNotOptimize(simulation.state(0));
  }
}

// Folding one state into a trajectory hash: a fixed share of every
// agent-step of advance, whatever the tier.
void hash_state(benchmark::State& st) {
  const MovingCar car = moving_car(Tier::L1_Bicycle, Integrator::kRK4);
  sim::TrajectoryHash hash;
  for (auto _ : st) {
    hash.update(car.state);
    benchmark::DoNotOptimize(hash);
  }
}

// The hash's own floor under advance: folding the states of many agents at
// once, as advance does after every step, with one kernel. The states are
// those of cars spread over a steady turn, so no field is all zeros.
void hash_states(benchmark::State& st, sim::HashKernel kernel) {
  const auto agents = static_cast<std::size_t>(st.range(0));
  if (!sim::hash_kernel_available(kernel)) {
    st.SkipWithError("this machine lacks the kernel");
    return;
  }
  const MovingCar car = moving_car(Tier::L1_Bicycle, Integrator::kRK4);
  std::vector<VehicleState> states(agents, car.state);
  for (std::size_t i = 0; i < agents; ++i) states[i].pos.y += 2.0 * static_cast<double>(i);
  std::vector<sim::TrajectoryHash> hashes(agents);
  std::vector<sim::TrajectoryHash*> hash_ptrs;
  std::vector<const VehicleState*> state_ptrs;
  for (std::size_t i = 0; i < agents; ++i) {
    hash_ptrs.push_back(&hashes[i]);
    state_ptrs.push_back(&states[i]);
  }
  for (auto _ : st) {
    sim::update_states_with(kernel, hash_ptrs.data(), state_ptrs.data(), agents);
    benchmark::DoNotOptimize(hashes.data());
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) *
                       static_cast<std::int64_t>(agents));
  st.counters["per_state"] = benchmark::Counter(
      static_cast<double>(agents),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

void register_simulation_benchmarks() {
  benchmark::RegisterBenchmark("trajectory_hash/update_state", hash_state)
      ->Unit(benchmark::kNanosecond);
  for (sim::HashKernel kernel :
       {sim::HashKernel::kPortable, sim::HashKernel::kAvx2, sim::HashKernel::kAvx512}) {
    if (!sim::hash_kernel_available(kernel)) continue;
    const std::string name = std::string("trajectory_hash/update_states/") + to_string(kernel);
    benchmark::RegisterBenchmark(name.c_str(), hash_states, kernel)
        ->ArgName("agents")
        ->Arg(1000)
        ->Unit(benchmark::kMicrosecond);
  }
  for (Tier tier : kAllTiers) {
    if (!tier_built(tier)) continue;
    benchmark::RegisterBenchmark((std::string("advance/") + to_string(tier)).c_str(), advance, tier)
        ->ArgName("agents")
        ->Arg(1)
        ->Arg(10)
        ->Arg(100)
        ->Arg(1000)
        ->Unit(benchmark::kMicrosecond);
  }
  for (Tier tier : kAllTiers) {
    if (!tier_built(tier)) continue;
    for (Integrator integ : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
      const std::string name =
          std::string("conformance_run/") + to_string(tier) + "/" + to_string(integ);
      benchmark::RegisterBenchmark(name.c_str(), conformance_run, tier, integ)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace vorne::bench
