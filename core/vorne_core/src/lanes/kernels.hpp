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

// Writes the constants a tier forms from the model's parameters as they are
// now (its lanes record of them, as numbers).
using LiveConstants = void (*)(const VehicleModel& model, double* out);

// Cars [begin, end) to step, as CarLanes::step describes them.
struct LaneJob {
  const VehicleModel* const* models;    // the cars' models now
  const VehicleModel* const* prepared;  // the models the cars were appended with
  // Each car's constants fixed when its model was built, copied into pool at
  // this offset; kAlone for a car its model steps alone.
  const std::size_t* offsets;
  const double* pool;
  LiveConstants live;
  // L2: what each car's last step in lanes left for its next (L2Carry), in
  // blocks of the lane width (kernels_impl.hpp's CarryBlocks); null for
  // other tiers. A car's numbers are only written by the step of that car.
  double* carry;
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

// What lanes of one maths backend step with: its kernels for an instruction
// set this machine runs, and which models are its own models of their tier,
// whose steps its kernels reproduce (any other car is stepped alone).
struct LaneBackend {
  const KernelSet& (*kernels)(LaneKernel kernel);
  bool (*is_own_model)(Tier tier, const VehicleModel& model);
  // For an own L2 model, the shape it formed when it was built
  // (L2Shape<double>); null otherwise.
  const void* (*l2_shape)(const VehicleModel& model);
};

}  // namespace vorne::lanes
