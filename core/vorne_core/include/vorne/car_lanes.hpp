#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorne/integrator.hpp"
#include "vorne/maths_backend.hpp"
#include "vorne/state.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne {

// Where the records of a run of cars are: car i's at base[i], at
// base[index[i]] when an index is given, or at pointers[i] when pointers are
// given. Left empty, the records are not wanted (diagnostics).
template <class R>
struct CarRows {
  R* base = nullptr;
  const std::size_t* index = nullptr;
  R* const* pointers = nullptr;

  bool empty() const { return base == nullptr && pointers == nullptr; }
  R* at(std::size_t i) const {
    if (pointers != nullptr) return pointers[i];
    return base + (index != nullptr ? index[i] : i);
  }
};

// The instruction sets the lane kernels are compiled for. Every kernel gives
// every car the bits of VehicleModel::step; they differ in speed only.
enum class LaneKernel {
  kPortable = 0,  // any machine: two cars to a lane group, on the baseline instruction set
  kAvx2 = 1,      // x86-64 with AVX2: four cars
  kAvx512 = 2,    // x86-64 with AVX-512 F, DQ and VL: four cars, in 256-bit registers
};

const char* to_string(LaneKernel kernel);

// The fastest kernel this machine runs, decided once per process.
// VORNE_LANE_KERNEL=portable, avx2 or avx512 picks one the machine has, e.g.
// to compare them; any other value is ignored.
LaneKernel best_lane_kernel();

// Whether this build and machine can run the kernel.
bool lane_kernel_available(LaneKernel kernel);

// Cars of one tier and integrator stepped several at a time, side by side:
// each formula of the step runs for W cars at once (W set per tier and
// instruction set), the arithmetic in vector registers and the C library's
// maths calls one lane after another, so that the calls of different cars
// overlap (a maths backend with vector functions makes one call for all
// lanes). Every car gets bit for bit what its model's VehicleModel::step
// gives it, whatever the lane width, the cars beside it, the order or the
// grouping.
//
// Each car is stepped with its model's parameters as they are at the step,
// as its model steps it; cars may have parameter sets (drive layouts,
// differentials) of their own. A car whose model is not the one it was
// appended with, or whose tier has no lane kernel, is stepped by its model
// alone. A run too short to fill most of a lane group is stepped car by
// car too: lanes that carry no car would cost as much as the cars.
//
// step allocates nothing and never throws; it may run on several threads at
// once for disjoint runs of cars. A car's step writes what it keeps for the
// car's next (L2), so one car is not stepped on two threads at once, not even
// with two sets of states.
class CarLanes {
 public:
  // Lanes of the C maths library's models.
  explicit CarLanes(LaneKernel kernel = best_lane_kernel());
  // Lanes of the maths backend's models: other cars are stepped alone.
  explicit CarLanes(const MathsBackend& maths, LaneKernel kernel = best_lane_kernel());

  // Adds the next car. Throws std::invalid_argument when its tier or
  // integrator differs from the cars' before it. The model must outlive the
  // lanes, or the car's model must be replaced in the models given to step.
  void append(const VehicleModel& model);
  // Gives car `car` a new model, as append would have taken it. Throws,
  // changing nothing: std::out_of_range for a car past size(),
  // std::invalid_argument for another tier or integrator.
  void replace(std::size_t car, const VehicleModel& model);
  void reserve(std::size_t cars);
  std::size_t size() const { return prepared_.size(); }

  LaneKernel kernel() const { return kernel_; }
  // Cars per lane group for the cars' tier; 1 when they are stepped alone.
  unsigned width() const { return width_; }

  // Advances cars [begin, end) steps times by dt: car i by models[i] (the
  // model it was appended with, or its replacement), its state at
  // states.at(i) and input at inputs.at(i). With diagnostics, car i's
  // diagnostics of the last step land at diagnostics.at(i).
  void step(const VehicleModel* const* models, CarRows<VehicleState> states,
            CarRows<const DriveInput> inputs, CarRows<StepDiagnostics> diagnostics,
            std::size_t begin, std::size_t end, double dt, std::uint64_t steps) const noexcept;

 private:
  const lanes::LaneBackend* backend_;
  LaneKernel kernel_;
  bool have_tier_ = false;
  Tier tier_ = Tier::L0_Kinematic;
  Integrator integrator_ = Integrator::kRK4;
  unsigned width_ = 1;
  std::vector<const VehicleModel*> prepared_;  // the model each car was appended with
  // What each car's model fixed when it was built (the L2 shape), as an
  // offset into pool_; a marker for a car its model steps alone. Consecutive
  // cars with equal shapes share one copy.
  std::vector<std::size_t> offsets_;
  std::vector<double> pool_;
  // L2: what each car's last step in lanes formed at its end state and its
  // next step would form again (the kinematics), with the numbers they were
  // formed from, in blocks of the lane width. Written by step, each car's
  // only by the step of that car; kept only while those numbers stay the
  // same, and let go when the car is replaced.
  mutable std::vector<double> carry_;

  void check_joins(const VehicleModel& model) const;
  // Where car `car` (appended or replaced) keeps its fixed numbers.
  std::size_t place(std::size_t car, const VehicleModel& model);
  // Room in carry_ for `cars` cars of this tier at this lane width.
  void grow_carry(std::size_t cars, Tier tier, unsigned width);
};

}  // namespace vorne
