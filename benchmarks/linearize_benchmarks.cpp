// One linearisation of each tier at a moving car, side by side with its
// budget: 2 (n + m) + 1 steps of the same model from the same state, the cost
// a plain central difference of every entry would take.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "benchmarks.hpp"
#include "moving_car.hpp"
#include "vorne/control/linear_state.hpp"
#include "vorne/control/linearize.hpp"

namespace vorne::bench {
namespace {

constexpr double kDt = 0.001;

void linearize(benchmark::State& st, Tier tier) {
  const MovingCar car = moving_car(tier, Integrator::kRK4);
  const control::Linearizer lin(tier, VehicleParams{}, Integrator::kRK4, kDt);
  const std::size_t n = lin.state_size();
  std::vector<double> x(n), a(n * n), b(n * control::kInputSize), x_next(n);
  control::to_linear(tier, car.state, x.data());
  const double u[control::kInputSize] = {car.input.steer_cmd, car.input.accel_cmd};
  const double* w = car.state.omega_w.data();
  for (auto _ : st) {
    lin.run_point(x.data(), u, w, a.data(), b.data(), x_next.data());
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
}

void budget(benchmark::State& st, Tier tier) {
  const MovingCar car = moving_car(tier, Integrator::kRK4);
  const std::size_t steps = 2 * (control::linear_state_size(tier) + control::kInputSize) + 1;
  for (auto _ : st) {
    for (std::size_t k = 0; k < steps; ++k) {
      VehicleState s = car.state;
      car.model->step(s, car.input, kDt, nullptr);
      benchmark::DoNotOptimize(s);
    }
  }
}

}  // namespace

void register_linearize_benchmarks() {
  for (Tier tier : kAllTiers) {
    if (!tier_built(tier)) continue;
    benchmark::RegisterBenchmark((std::string("linearize/") + to_string(tier)).c_str(), linearize,
                                 tier)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark((std::string("linearize_budget/") + to_string(tier)).c_str(),
                                 budget, tier)
        ->Unit(benchmark::kNanosecond);
  }
}

}  // namespace vorne::bench
