#pragma once

// The body of every lane kernel, included by the unit of each instruction
// set after it has declared its pack type; everything instantiated here with
// that pack stays inside the unit.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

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

// A tier whose constants all come from the parameters at each step.
template <class T>
struct NoFixedConstants {};

// A tier that carries nothing from one step to the next.
template <class T>
struct NoCarry {};

// The numbers of each car's carry (LaneJob::carry), in blocks of W cars:
// block b, for cars bW to bW + W - 1, is a Carry record of packs, lane l car
// bW + l. A lane group of a whole block moves it as one record; any other
// group moves its cars' numbers one by one.
template <class P, template <class> class Carry>
struct CarryBlocks {
  static constexpr int kW = P::kWidth;
  static constexpr std::size_t kNumbers = sizeof(Carry<double>) / sizeof(double);
  static_assert(sizeof(Carry<double>) == kNumbers * sizeof(double), "numbers only");
  static_assert(sizeof(Carry<P>) == kNumbers * sizeof(P), "a pack for each number");

  static double* number(double* blocks, std::size_t car, std::size_t f) {
    return blocks + (car / kW) * kNumbers * kW + f * kW + car % kW;
  }
  static bool whole_block(const std::size_t* cars) {
    return cars[0] % kW == 0 && cars[kW - 1] == cars[0] + (kW - 1);
  }
  // A whole block pack by pack: the blocks are aligned only as doubles are.
  static void copy_packs(const double* from, double* to) {
    using Loose = typename P::Loose;
#pragma GCC unroll 64
    for (std::size_t f = 0; f < kNumbers; ++f) {
      reinterpret_cast<Loose*>(to)[f] = reinterpret_cast<const Loose*>(from)[f];
    }
  }
  static void load(double* blocks, const std::size_t* cars, Carry<P>* out) {
    auto* to = reinterpret_cast<unsigned char*>(out);
    if (whole_block(cars)) {
      copy_packs(number(blocks, cars[0], 0), reinterpret_cast<double*>(out));
      return;
    }
    for (std::size_t f = 0; f < kNumbers; ++f) {
      for (int l = 0; l < kW; ++l) {
        std::memcpy(to + (f * kW + l) * sizeof(double), number(blocks, cars[l], f), sizeof(double));
      }
    }
  }
  static void store(const Carry<P>& in, const std::size_t* cars, double* blocks) {
    const auto* from = reinterpret_cast<const unsigned char*>(&in);
    if (whole_block(cars)) {
      copy_packs(reinterpret_cast<const double*>(&in), number(blocks, cars[0], 0));
      return;
    }
    for (std::size_t f = 0; f < kNumbers; ++f) {
      for (int l = 0; l < kW; ++l) {
        std::memcpy(number(blocks, cars[l], f), from + (f * kW + l) * sizeof(double),
                    sizeof(double));
      }
    }
  }
};

// The numbers of a constants record, or none.
template <template <class> class Record>
constexpr std::size_t numbers_of() {
  if constexpr (std::is_empty_v<Record<double>>) {
    return 0;
  } else {
    constexpr std::size_t n = sizeof(Record<double>) / sizeof(double);
    static_assert(sizeof(Record<double>) == n * sizeof(double), "constants are numbers only");
    return n;
  }
}

// Cars [job.begin, job.end) in groups of the pack's width. Step is the tier's
// step formula, taking its fixed and live constants records of packs and its
// carry record of packs or null. A group short of min_fill cars (only the
// last one can be) is stepped car by car; otherwise its empty lanes carry
// copies of its first car, whose results go nowhere. Only a group of W cars
// takes and keeps its cars' carries.
template <class P, template <class> class Fixed, template <class> class Live,
          template <class> class Carry, class Step>
void run_lanes(const LaneJob& job, Tier tier, unsigned min_fill, Step step) {
  constexpr int kW = P::kWidth;
  constexpr std::size_t kFixedNumbers = numbers_of<Fixed>();
  constexpr std::size_t kLiveNumbers = numbers_of<Live>();
  static_assert(std::is_empty_v<Fixed<P>> || sizeof(Fixed<P>) == kFixedNumbers * sizeof(P),
                "a pack for each number");
  static_assert(sizeof(Live<P>) == kLiveNumbers * sizeof(P), "a pack for each number");
  static_assert(mirrors_vehicle_state<P>());
  if (job.steps == 0) return;
  const bool diagnostics = !job.diagnostics.empty();

  Fixed<P> fixed;
  Live<P> live;
  const double* fixed_from[kW] = {};
  const VehicleModel* live_from[kW] = {};
  double live_numbers[kW][kLiveNumbers];
  std::size_t cars[kW];
  int filled = 0;
  VehicleState spare_states[kW];
  StepDiagnostics spare_diagnostics[kW];

  auto run_group = [&] {
    VehicleState* states[kW];
    const DriveInput* inputs[kW];
    StepDiagnostics* outs[kW];
    const double* fixed_numbers[kW];
    const VehicleModel* models[kW];
    for (int l = 0; l < kW; ++l) {
      // Empty lanes repeat the first car (never empty) into spare records.
      const std::size_t car = cars[l < filled ? l : 0];
      states[l] = job.states.at(car);
      inputs[l] = job.inputs.at(car);
      outs[l] = diagnostics ? job.diagnostics.at(car) : nullptr;
      fixed_numbers[l] = job.pool + job.offsets[car];
      models[l] = job.models[car];
      if (l >= filled) {
        spare_states[l] = *states[l];
        states[l] = &spare_states[l];
        outs[l] = &spare_diagnostics[l];
      }
    }
    // Cars sharing a model, or its parameters, are gathered once for all.
    if constexpr (kFixedNumbers > 0) {
      if (std::memcmp(fixed_numbers, fixed_from, sizeof fixed_numbers) != 0) {
        gather_numbers<P>(fixed_numbers, kFixedNumbers, reinterpret_cast<unsigned char*>(&fixed));
        std::memcpy(fixed_from, fixed_numbers, sizeof fixed_numbers);
      }
    }
    if (std::memcmp(models, live_from, sizeof models) != 0) {
      const double* rows[kW];
      for (int l = 0; l < kW; ++l) {
        if (l > 0 && models[l] == models[l - 1]) {
          rows[l] = rows[l - 1];
        } else {
          job.live(*models[l], live_numbers[l]);
          rows[l] = live_numbers[l];
        }
      }
      gather_numbers<P>(rows, kLiveNumbers, reinterpret_cast<unsigned char*>(&live));
      std::memcpy(live_from, models, sizeof models);
    }
    PackState<P> s;
    gather<P>(states, &s);
    PackInput<P> u;
    gather<P>(inputs, &u);
    Carry<P> carry;
    Carry<P>* carried = nullptr;
    if constexpr (!std::is_empty_v<Carry<P>>) {
      if (job.carry != nullptr && filled == kW) {
        CarryBlocks<P, Carry>::load(job.carry, cars, &carry);
        carried = &carry;
      }
    }
    for (std::uint64_t k = 1; k < job.steps; ++k) {
      step(fixed, live, carried, job.integrator, s, u, job.dt,
           static_cast<PackDiagnostics<P>*>(nullptr));
    }
    if (diagnostics) {
      PackDiagnostics<P> d;
      step(fixed, live, carried, job.integrator, s, u, job.dt, &d);
      scatter_diagnostics(d, tier, outs);
    } else {
      step(fixed, live, carried, job.integrator, s, u, job.dt,
           static_cast<PackDiagnostics<P>*>(nullptr));
    }
    scatter<P>(s, states);
    if constexpr (!std::is_empty_v<Carry<P>>) {
      if (carried != nullptr) CarryBlocks<P, Carry>::store(carry, cars, job.carry);
    }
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
    run_lanes<P, NoFixedConstants, L0Constants, NoCarry>(
        job, Tier::L0_Kinematic, kMinFill,
        [](const auto&, const auto& k, auto*, auto&&... a) { l0_step<P>(k, a...); });
  }
  static void l1(const LaneJob& job) {
    run_lanes<P, NoFixedConstants, L1Constants, NoCarry>(
        job, Tier::L1_Bicycle, kMinFill,
        [](const auto&, const auto& k, auto*, auto&&... a) { l1_step<P>(k, a...); });
  }
  static void l2(const LaneJob& job) {
    run_lanes<P, L2Shape, L2Live, L2Carry>(job, Tier::L2_DoubleTrack, kMinFill,
                                           [](const auto& m, const auto& k, auto* carry,
                                              auto&&... a) { l2_step<P>(m, k, a..., carry); });
  }
};

}  // namespace vorne::lanes
