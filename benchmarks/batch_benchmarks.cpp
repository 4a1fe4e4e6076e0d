// Batched stepping against the native single-car step loop: N moving cars
// advanced by one Batch::step per iteration, on one thread or two, and the
// same N cars stepped one VehicleModel::step call at a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "benchmarks.hpp"
#include "moving_car.hpp"
#include "vorne/batch/batch.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::bench {
namespace {

constexpr double kDt = 0.001;
// Every this many iterations the cars go back to the moving state, so however
// long a benchmark runs they stay in the same steady corner; the copy costs
// under 1 % of one car-step.
constexpr std::int64_t kResetEvery = 1024;

void per_car_step_counters(benchmark::State& st, std::size_t cars) {
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) *
                       static_cast<std::int64_t>(cars));
  // Seconds per car-step, shown with an SI prefix (n for nanoseconds).
  st.counters["per_car_step"] =
      benchmark::Counter(static_cast<double>(cars), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void batch_step(benchmark::State& st, Tier tier, Integrator integrator) {
  const auto cars = static_cast<std::size_t>(st.range(0));
  const auto threads = static_cast<unsigned>(st.range(1));
  const MovingCar car = moving_car(tier, integrator);
  auto batch = batch::Batch::create(tier, VehicleParams{}, cars, integrator, threads);
  const std::vector<VehicleState> start(cars, car.state);
  const std::vector<DriveInput> inputs(cars, car.input);
  std::int64_t k = 0;
  for (auto _ : st) {
    if (k++ % kResetEvery == 0) std::copy(start.begin(), start.end(), batch->states());
    batch->step(inputs.data(), kDt, 1);
    benchmark::ClobberMemory();
  }
  per_car_step_counters(st, cars);
}

// The loop a caller writes without the batch: the same cars, states and
// inputs, one virtual step call per car.
void car_loop(benchmark::State& st, Tier tier, Integrator integrator) {
  const auto cars = static_cast<std::size_t>(st.range(0));
  const MovingCar car = moving_car(tier, integrator);
  const VehicleModel& model = *car.model;
  const std::vector<VehicleState> start(cars, car.state);
  std::vector<VehicleState> states(start);
  const std::vector<DriveInput> inputs(cars, car.input);
  std::int64_t k = 0;
  for (auto _ : st) {
    if (k++ % kResetEvery == 0) std::copy(start.begin(), start.end(), states.begin());
    for (std::size_t i = 0; i < cars; ++i) model.step(states[i], inputs[i], kDt, nullptr);
    benchmark::ClobberMemory();
  }
  per_car_step_counters(st, cars);
}

}  // namespace

void register_batch_benchmarks() {
  for (Tier tier : kAllTiers) {
    if (!tier_built(tier)) continue;
    for (Integrator integ : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
      const std::string suffix = std::string(to_string(tier)) + "/" + to_string(integ);
      // Real time: with two threads the work is not all on the timing thread.
      benchmark::RegisterBenchmark(("batch_step/" + suffix).c_str(), batch_step, tier, integ)
          ->ArgNames({"N", "threads"})
          ->ArgsProduct({{1, 64, 4096}, {1, 2}})
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("car_loop/" + suffix).c_str(), car_loop, tier, integ)
          ->ArgNames({"N"})
          ->Args({1})
          ->Args({64})
          ->Args({4096})
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace vorne::bench
