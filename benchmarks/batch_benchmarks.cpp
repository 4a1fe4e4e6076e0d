// Batched stepping against the native single-car step loop: N moving cars
// advanced by one Batch::step per iteration, on one thread or two; the same N
// cars stepped one VehicleModel::step call at a time, on one thread or two
// (what the batch did before it stepped cars in lanes); and the lanes alone
// on each instruction set's kernels. The "_varied" forms give every car a
// command of its own, of either sign, where the others give all one command.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "benchmarks.hpp"
#include "moving_car.hpp"
#if defined(VORNE_BENCH_PORTABLE_MATH)
#include "vorne/portable.hpp"
#endif
#include "vorne/batch/batch.hpp"
#include "vorne/batch/worker_pool.hpp"
#include "vorne/car_lanes.hpp"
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

// All cars the moving car's command, or each car its own: steer within
// +-0.3 rad and acceleration within +-8 m/s^2, spread without a generator so
// that every run and both benchmarks see the same commands.
std::vector<DriveInput> car_inputs(const MovingCar& car, std::size_t cars, bool varied) {
  std::vector<DriveInput> inputs(cars, car.input);
  if (!varied) return inputs;
  for (std::size_t i = 0; i < cars; ++i) {
    const double k = static_cast<double>(i);
    inputs[i].steer_cmd = 0.3 * std::sin(1.3 * k);
    inputs[i].accel_cmd = 8.0 * std::cos(2.9 * k);
  }
  return inputs;
}

void batch_step_in(benchmark::State& st, Tier tier, Integrator integrator, bool varied,
                   const MathsBackend& maths) {
  const auto cars = static_cast<std::size_t>(st.range(0));
  const auto threads = static_cast<unsigned>(st.range(1));
  const MovingCar car = moving_car(tier, integrator);
  auto batch = batch::Batch::create(tier, VehicleParams{}, cars, integrator, threads, maths);
  const std::vector<VehicleState> start(cars, car.state);
  const std::vector<DriveInput> inputs = car_inputs(car, cars, varied);
  std::int64_t k = 0;
  for (auto _ : st) {
    if (k++ % kResetEvery == 0) std::copy(start.begin(), start.end(), batch->states());
    batch->step(inputs.data(), kDt, 1);
    benchmark::ClobberMemory();
  }
  per_car_step_counters(st, cars);
}

void batch_step(benchmark::State& st, Tier tier, Integrator integrator, bool varied) {
  batch_step_in(st, tier, integrator, varied, libm_maths());
}

#if defined(VORNE_BENCH_PORTABLE_MATH)
// The same batch in the portable maths backend, from the same moving state.
void batch_step_portable(benchmark::State& st, Tier tier, Integrator integrator) {
  batch_step_in(st, tier, integrator, false, portable_maths());
}
#endif

// The loop a caller writes without the batch, and what the batch itself did
// before the lanes: the same cars, states and inputs, one virtual step call
// per car, the cars split over the threads as the batch splits them.
struct CarLoopJob {
  const VehicleModel* model;
  VehicleState* states;
  const DriveInput* inputs;
  std::size_t cars;
  unsigned parts;
};

void car_loop_part(void* context, unsigned part) {
  const CarLoopJob& job = *static_cast<const CarLoopJob*>(context);
  const batch::ItemRange range = batch::partition(job.cars, job.parts, part);
  for (std::size_t i = range.begin; i < range.end; ++i) {
    job.model->step(job.states[i], job.inputs[i], kDt, nullptr);
  }
}

void car_loop(benchmark::State& st, Tier tier, Integrator integrator, bool varied) {
  const auto cars = static_cast<std::size_t>(st.range(0));
  const auto threads = static_cast<unsigned>(st.range(1));
  const MovingCar car = moving_car(tier, integrator);
  const std::vector<VehicleState> start(cars, car.state);
  std::vector<VehicleState> states(start);
  const std::vector<DriveInput> inputs = car_inputs(car, cars, varied);
  batch::WorkerPool pool(threads);
  CarLoopJob job{car.model.get(), states.data(), inputs.data(), cars, threads};
  std::int64_t k = 0;
  for (auto _ : st) {
    if (k++ % kResetEvery == 0) std::copy(start.begin(), start.end(), states.begin());
    pool.run(&car_loop_part, &job);
    benchmark::ClobberMemory();
  }
  per_car_step_counters(st, cars);
}

// The lanes alone, one thread, on one instruction set's kernels.
void lanes_step(benchmark::State& st, Tier tier, Integrator integrator, LaneKernel kernel) {
  if (!lane_kernel_available(kernel)) {
    st.SkipWithError("this machine lacks the kernel");
    return;
  }
  const auto cars = static_cast<std::size_t>(st.range(0));
  const MovingCar car = moving_car(tier, integrator);
  const std::vector<VehicleState> start(cars, car.state);
  std::vector<VehicleState> states(start);
  const std::vector<DriveInput> inputs(cars, car.input);
  const std::vector<const VehicleModel*> models(cars, car.model.get());
  CarLanes lanes(kernel);
  for (std::size_t i = 0; i < cars; ++i) lanes.append(*car.model);
  st.counters["lane_width"] = lanes.width();
  std::int64_t k = 0;
  for (auto _ : st) {
    if (k++ % kResetEvery == 0) std::copy(start.begin(), start.end(), states.begin());
    lanes.step(models.data(), CarRows<VehicleState>{states.data()},
               CarRows<const DriveInput>{inputs.data()}, {}, 0, cars, kDt, 1);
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
      benchmark::RegisterBenchmark(("batch_step/" + suffix).c_str(), batch_step, tier, integ, false)
          ->ArgNames({"N", "threads"})
          ->ArgsProduct({{1, 64, 4096}, {1, 2}})
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("car_loop/" + suffix).c_str(), car_loop, tier, integ, false)
          ->ArgNames({"N", "threads"})
          ->ArgsProduct({{1, 64, 4096}, {1, 2}})
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("batch_step_varied/" + suffix).c_str(), batch_step, tier, integ,
                                   true)
          ->ArgNames({"N", "threads"})
          ->Args({4096, 1})
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("car_loop_varied/" + suffix).c_str(), car_loop, tier, integ,
                                   true)
          ->ArgNames({"N", "threads"})
          ->Args({4096, 1})
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
#if defined(VORNE_BENCH_PORTABLE_MATH)
      // Named by the backend; the names without one are the C library's.
      benchmark::RegisterBenchmark(("batch_step/portable/" + suffix).c_str(), batch_step_portable,
                                   tier, integ)
          ->ArgNames({"N", "threads"})
          ->ArgsProduct({{4096}, {1, 2}})
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("batch_step/libm/" + suffix).c_str(), batch_step, tier, integ,
                                   false)
          ->ArgNames({"N", "threads"})
          ->ArgsProduct({{4096}, {1, 2}})
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
#endif
      for (LaneKernel kernel : {LaneKernel::kPortable, LaneKernel::kAvx2, LaneKernel::kAvx512}) {
        if (!lane_kernel_available(kernel)) continue;
        const std::string name = "lanes/" + suffix + "/" + to_string(kernel);
        benchmark::RegisterBenchmark(name.c_str(), lanes_step, tier, integ, kernel)
            ->ArgNames({"N"})
            ->Args({4096})
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
}

}  // namespace vorne::bench
