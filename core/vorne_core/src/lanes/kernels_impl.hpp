#pragma once

// The body of every lane kernel, included by the unit of each instruction
// set after it has declared its pack type; everything instantiated here with
// that pack stays inside the unit.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "l0_formulas.hpp"
#include "l1_formulas.hpp"
#include "l2_formulas.hpp"
#include "lanes/kernels.hpp"
#include "lanes/pack_records.hpp"

namespace vorne::lanes {

// Field by field from each lane's record of numbers: lane l of pack f is
// number f of rows[l].
template <class P>
void gather_numbers(const double* const* rows, std::size_t count, unsigned char* out) {
  constexpr int kW = P::kWidth;
  for (std::size_t f = 0; f < count; ++f) {
    alignas(sizeof(P)) double lanes[kW];
    for (int l = 0; l < kW; ++l) lanes[l] = rows[l][f];
    std::memcpy(out + f * sizeof(P), lanes, sizeof(P));
  }
}

// Cars [job.begin, job.end) in groups of the pack's width. Step is the tier's
// step formula; Constants its constants record of packs. A group short of
// min_fill cars (only the last one can be) is stepped car by car; otherwise
// its empty lanes carry copies of its first car, whose results go nowhere.
template <class P, template <class> class ConstantsOf, class Step>
void run_lanes(const LaneJob& job, Tier tier, unsigned min_fill, Step step) {
  using Constants = ConstantsOf<P>;
  constexpr int kW = P::kWidth;
  constexpr std::size_t kNumbers = sizeof(ConstantsOf<double>) / sizeof(double);
  static_assert(sizeof(ConstantsOf<double>) == kNumbers * sizeof(double) &&
                    sizeof(Constants) == kNumbers * sizeof(P),
                "constants are numbers only, a pack for each number");
  static_assert(mirrors_vehicle_state<P>());
  if (job.steps == 0) return;
  const bool diagnostics = !job.diagnostics.empty();

  Constants constants;
  const double* gathered[kW] = {};
  std::size_t cars[kW];
  int filled = 0;
  VehicleState spare_states[kW];
  StepDiagnostics spare_diagnostics[kW];

  auto run_group = [&] {
    VehicleState* states[kW];
    const DriveInput* inputs[kW];
    StepDiagnostics* outs[kW];
    const double* numbers[kW];
    for (int l = 0; l < kW; ++l) {
      // Empty lanes repeat the first car (never empty) into spare records.
      const std::size_t car = cars[l < filled ? l : 0];
      states[l] = job.states.at(car);
      inputs[l] = job.inputs.at(car);
      outs[l] = diagnostics ? job.diagnostics.at(car) : nullptr;
      numbers[l] = job.pool + job.offsets[car];
      if (l >= filled) {
        spare_states[l] = *states[l];
        states[l] = &spare_states[l];
        outs[l] = &spare_diagnostics[l];
      }
    }
    // Cars sharing a parameter set share their constants: gathered once.
    if (std::memcmp(numbers, gathered, sizeof numbers) != 0) {
      gather_numbers<P>(numbers, kNumbers, reinterpret_cast<unsigned char*>(&constants));
      std::memcpy(gathered, numbers, sizeof numbers);
    }
    PackState<P> s;
    gather<P>(states, &s);
    PackInput<P> u;
    gather<P>(inputs, &u);
    for (std::uint64_t k = 1; k < job.steps; ++k) step(constants, job.integrator, s, u, job.dt,
                                                       static_cast<PackDiagnostics<P>*>(nullptr));
    if (diagnostics) {
      PackDiagnostics<P> d;
      step(constants, job.integrator, s, u, job.dt, &d);
      scatter_diagnostics(d, tier, outs);
    } else {
      step(constants, job.integrator, s, u, job.dt, static_cast<PackDiagnostics<P>*>(nullptr));
    }
    scatter<P>(s, states);
  };

  for (std::size_t car = job.begin; car < job.end; ++car) {
    if (job.offsets[car] == kAlone || job.models[car] != job.prepared[car]) {
      step_alone(job, car);
      continue;
    }
    cars[filled++] = car;
    if (filled == kW) {
      run_group();
      filled = 0;
    }
  }
  if (filled == 0) return;
  if (static_cast<unsigned>(filled) >= min_fill) {
    run_group();
  } else {
    for (int l = 0; l < filled; ++l) step_alone(job, cars[l]);
  }
}

// The three tiers' kernels for one pack type.
template <class P>
struct TierKernels {
  // Fewer cars than this in a group are stepped alone: below it the idle
  // lanes' library calls cost more than the overlap of the cars' gains.
  static constexpr unsigned kMinFill = P::kWidth / 2 + 1;

  static void l0(const LaneJob& job) {
    run_lanes<P, L0Constants>(job, Tier::L0_Kinematic, kMinFill, [](auto&&... a) {
      l0_step<P>(a...);
    });
  }
  static void l1(const LaneJob& job) {
    run_lanes<P, L1Constants>(job, Tier::L1_Bicycle, kMinFill, [](auto&&... a) {
      l1_step<P>(a...);
    });
  }
  static void l2(const LaneJob& job) {
    run_lanes<P, L2Constants>(job, Tier::L2_DoubleTrack, kMinFill, [](auto&&... a) {
      l2_step<P>(a...);
    });
  }
};

}  // namespace vorne::lanes
