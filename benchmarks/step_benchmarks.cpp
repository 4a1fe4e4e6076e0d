// One step of each tier with each integrator, with and without diagnostics,
// on a moving car; and the floor under it: the same C maths library calls
// with the same arguments and nothing else.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "benchmarks.hpp"
#include "moving_car.hpp"
#if defined(VORNE_BENCH_PORTABLE_MATH)
#include "vorne/portable.hpp"
#endif
#include "vorne/integrator.hpp"
#include "vorne/state.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::bench {
namespace {

inline void sink(double v) { benchmark::DoNotOptimize(v); }

#include "libm_calls.inc"

constexpr double kDt = 0.001;

// Every iteration steps the same moving state, so the work per iteration is
// fixed and the floor below sees the same arguments; the copy back is 224
// bytes.
void step(benchmark::State& st, Tier tier, Integrator integrator, bool diagnostics) {
  const MovingCar car = moving_car(tier, integrator);
  const VehicleModel& model = *car.model;
  StepDiagnostics d;
  StepDiagnostics* out = diagnostics ? &d : nullptr;
  for (auto _ : st) {
    VehicleState s = car.state;
    model.step(s, car.input, kDt, out);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(d);
  }
}

#if defined(VORNE_BENCH_PORTABLE_MATH)
// One car in the portable maths backend, from the same moving state.
void step_portable(benchmark::State& st, Tier tier, Integrator integrator) {
  const MovingCar car = moving_car(tier, integrator);
  const auto model = portable_maths().create(tier, VehicleParams{}, integrator);
  for (auto _ : st) {
    VehicleState s = car.state;
    model->step(s, car.input, kDt, nullptr);
    benchmark::DoNotOptimize(s);
  }
}
#endif

// The arguments live in memory the compiler cannot see into, so no call is
// folded away or hoisted out of the loop.
void libm_floor(benchmark::State& st, const double* table, std::size_t n_args,
                void (*calls)(const double*)) {
  std::vector<double> args(table, table + n_args);
  for (auto _ : st) {
    const double* a = args.data();
    benchmark::DoNotOptimize(a);
    calls(a);
  }
}

}  // namespace

void register_step_benchmarks() {
  for (Tier tier : kAllTiers) {
    if (!tier_built(tier)) continue;
    for (Integrator integ : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
      for (bool diag : {false, true}) {
        std::string name = std::string("step/") + to_string(tier) + "/" + to_string(integ);
        if (diag) name += "/diagnostics";
        benchmark::RegisterBenchmark(name.c_str(), step, tier, integ, diag)
            ->Unit(benchmark::kNanosecond);
      }
#if defined(VORNE_BENCH_PORTABLE_MATH)
      const std::string suffix = std::string(to_string(tier)) + "/" + to_string(integ);
      benchmark::RegisterBenchmark(("step/portable/" + suffix).c_str(), step_portable, tier, integ)
          ->Unit(benchmark::kNanosecond);
      benchmark::RegisterBenchmark(("step/libm/" + suffix).c_str(), step, tier, integ, false)
          ->Unit(benchmark::kNanosecond);
#endif
    }
  }
  struct Floor {
    const char* name;
    const double* args;
    std::size_t n_args;
    void (*calls)(const double*);
  };
  const Floor floors[] = {
      {"l0_libm_floor/rk4", kL0Args_rk4, std::size(kL0Args_rk4), &l0_libm_calls_rk4},
      {"l0_libm_floor/semi_implicit_euler", kL0Args_semi_implicit_euler,
       std::size(kL0Args_semi_implicit_euler), &l0_libm_calls_semi_implicit_euler},
      {"l1_libm_floor/rk4", kL1Args_rk4, std::size(kL1Args_rk4), &l1_libm_calls_rk4},
      {"l1_libm_floor/semi_implicit_euler", kL1Args_semi_implicit_euler,
       std::size(kL1Args_semi_implicit_euler), &l1_libm_calls_semi_implicit_euler},
      {"l2_libm_floor/rk4", kL2Args_rk4, std::size(kL2Args_rk4), &l2_libm_calls_rk4},
      {"l2_libm_floor/semi_implicit_euler", kL2Args_semi_implicit_euler,
       std::size(kL2Args_semi_implicit_euler), &l2_libm_calls_semi_implicit_euler},
  };
  for (const Floor& f : floors) {
    benchmark::RegisterBenchmark(f.name, libm_floor, f.args, f.n_args, f.calls)
        ->Unit(benchmark::kNanosecond);
  }
}

}  // namespace vorne::bench
