#pragma once

// The lane kernels: one per tier and instruction set, each stepping a run of
// cars in groups of its lane width (kernels_impl.hpp). Each instruction set's
// kernels are compiled in a unit of their own with that set's flags, and are
// called only where the processor has the set.

#include <cstddef>
#include <cstdint>

#include "vorne/car_lanes.hpp"
#include "vorne/integrator.hpp"
#include "vorne/state.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::lanes {

// Marks a car that its model steps alone.
inline constexpr std::size_t kAlone = static_cast<std::size_t>(-1);

// Cars [begin, end) to step, as CarLanes::step describes them.
struct LaneJob {
  const VehicleModel* const* models;    // the cars' models now
  const VehicleModel* const* prepared;  // the models the constants were copied from
  const std::size_t* offsets;           // each car's constants in pool, or kAlone
  const double* pool;
  CarRows<VehicleState> states;
  CarRows<const DriveInput> inputs;
  CarRows<StepDiagnostics> diagnostics;
  std::size_t begin;
  std::size_t end;
  double dt;
  Integrator integrator;
  std::uint64_t steps;
};

// Steps a car by its model alone, with the diagnostics of the last step.
// Compiled for any machine, outside the instruction-set units.
void step_alone(const LaneJob& job, std::size_t car);

using KernelFunction = void (*)(const LaneJob& job);

// One instruction set's kernels and lane widths, by tier (L0, L1, L2).
struct KernelSet {
  KernelFunction step[3];
  unsigned width[3];
};

const KernelSet& portable_kernels();
const KernelSet& avx2_kernels();
const KernelSet& avx512_kernels();

// A tier's constants as the lanes copy them: count doubles at data.
struct ConstantNumbers {
  const void* data = nullptr;  // null: the model has no lane kernel
  std::size_t count = 0;
};
ConstantNumbers constant_numbers(const VehicleModel& model);

}  // namespace vorne::lanes
