#include "vorne/car_lanes.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "l0_formulas.hpp"
#include "l1_formulas.hpp"
#include "l2_formulas.hpp"
#include "lanes/kernels.hpp"
#include "models_internal.hpp"

namespace vorne {
namespace lanes {

void step_alone(const LaneJob& job, std::size_t car) {
  const VehicleModel& model = *job.models[car];
  VehicleState& s = *job.states.at(car);
  const DriveInput& u = *job.inputs.at(car);
  StepDiagnostics* out = job.diagnostics.empty() ? nullptr : job.diagnostics.at(car);
  for (std::uint64_t k = 1; k < job.steps; ++k) model.step(s, u, job.dt, nullptr);
  model.step(s, u, job.dt, out);
}

}  // namespace lanes

namespace {

// What each tier forms from the parameters at every step, for the lanes.
template <class Record>
void write_numbers(const Record& r, double* out) {
  static_assert(sizeof(Record) % sizeof(double) == 0, "numbers only");
  std::memcpy(out, &r, sizeof r);
}
void l0_live(const VehicleModel& model, double* out) {
  write_numbers(lanes::l0_constants(model.params()), out);
}
void l1_live(const VehicleModel& model, double* out) {
  write_numbers(lanes::l1_constants(model.params()), out);
}
void l2_live(const VehicleModel& model, double* out) {
  write_numbers(lanes::l2_live(model.params()), out);
}
constexpr lanes::LiveConstants kLive[3] = {&l0_live, &l1_live, &l2_live};

bool cpu_has_avx2() {
#if defined(VORNE_LANE_KERNELS_X86)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool cpu_has_avx512() {
#if defined(VORNE_LANE_KERNELS_X86)
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

const lanes::KernelSet& kernels_of(LaneKernel kernel) {
#if defined(VORNE_LANE_KERNELS_X86)
  switch (kernel) {
    case LaneKernel::kAvx512:
      return lanes::avx512_kernels();
    case LaneKernel::kAvx2:
      return lanes::avx2_kernels();
    case LaneKernel::kPortable:
      break;
  }
#else
  (void)kernel;
#endif
  return lanes::portable_kernels();
}

LaneKernel detect_best_kernel() {
  if (const char* forced = std::getenv("VORNE_LANE_KERNEL")) {
    for (LaneKernel k : {LaneKernel::kPortable, LaneKernel::kAvx2, LaneKernel::kAvx512}) {
      if (std::strcmp(forced, to_string(k)) == 0 && lane_kernel_available(k)) return k;
    }
  }
  if (cpu_has_avx512()) return LaneKernel::kAvx512;
  if (cpu_has_avx2()) return LaneKernel::kAvx2;
  return LaneKernel::kPortable;
}

int tier_slot(Tier tier) {
  switch (tier) {
    case Tier::L0_Kinematic:
      return 0;
    case Tier::L1_Bicycle:
      return 1;
    case Tier::L2_DoubleTrack:
      return 2;
    default:
      return -1;
  }
}

}  // namespace

const char* to_string(LaneKernel kernel) {
  switch (kernel) {
    case LaneKernel::kPortable:
      return "portable";
    case LaneKernel::kAvx2:
      return "avx2";
    case LaneKernel::kAvx512:
      return "avx512";
  }
  return "unknown";
}

LaneKernel best_lane_kernel() {
  static const LaneKernel best = detect_best_kernel();
  return best;
}

bool lane_kernel_available(LaneKernel kernel) {
  switch (kernel) {
    case LaneKernel::kPortable:
      return true;
    case LaneKernel::kAvx2:
      return cpu_has_avx2();
    case LaneKernel::kAvx512:
      return cpu_has_avx512();
  }
  return false;
}

CarLanes::CarLanes(LaneKernel kernel)
    : kernel_(lane_kernel_available(kernel) ? kernel : LaneKernel::kPortable) {}

void CarLanes::reserve(std::size_t cars) {
  prepared_.reserve(cars);
  offsets_.reserve(cars);
}

void CarLanes::append(const VehicleModel& model) {
  if (!have_tier_) {
    tier_ = model.tier();
    integrator_ = model.integrator();
  } else if (model.tier() != tier_ || model.integrator() != integrator_) {
    throw std::invalid_argument(std::string("vorne: lanes of ") + to_string(tier_) + " " +
                                to_string(integrator_) + " cars cannot take a " +
                                to_string(model.tier()) + " " + to_string(model.integrator()) +
                                " car");
  }
  const int slot = tier_slot(model.tier());
  std::size_t offset = lanes::kAlone;
  if (slot == 0 && internal::is_l0_model(model)) offset = 0;
  if (slot == 1 && internal::is_l1_model(model)) offset = 0;
  if (slot == 2) {
    if (const void* shape = internal::l2_lane_shape(model)) {
      // Consecutive cars with the same shape share one copy, so that the
      // lanes gather it once for all of them.
      constexpr std::size_t kCount = sizeof(lanes::L2Shape<double>) / sizeof(double);
      const std::size_t last = offsets_.empty() ? lanes::kAlone : offsets_.back();
      if (last != lanes::kAlone &&
          std::memcmp(pool_.data() + last, shape, sizeof(lanes::L2Shape<double>)) == 0) {
        offset = last;
      } else {
        offset = pool_.size();
        pool_.resize(pool_.size() + kCount);
        std::memcpy(pool_.data() + offset, shape, sizeof(lanes::L2Shape<double>));
      }
    }
  }
  prepared_.push_back(&model);
  try {
    offsets_.push_back(offset);
  } catch (...) {
    prepared_.pop_back();
    throw;
  }
  if (!have_tier_) {
    have_tier_ = true;
    width_ = slot >= 0 ? kernels_of(kernel_).width[slot] : 1;
  }
}

void CarLanes::step(const VehicleModel* const* models, CarRows<VehicleState> states,
                    CarRows<const DriveInput> inputs, CarRows<StepDiagnostics> diagnostics,
                    std::size_t begin, std::size_t end, double dt,
                    std::uint64_t steps) const noexcept {
  if (begin >= end || steps == 0) return;
  const int slot = tier_slot(tier_);
  const lanes::LaneJob job{models,
                           prepared_.data(),
                           offsets_.data(),
                           pool_.data(),
                           slot >= 0 ? kLive[slot] : nullptr,
                           states,
                           inputs,
                           diagnostics,
                           begin,
                           end,
                           dt,
                           integrator_,
                           steps};
  if (slot < 0) {
    for (std::size_t car = begin; car < end; ++car) lanes::step_alone(job, car);
    return;
  }
  kernels_of(kernel_).step[slot](job);
}

}  // namespace vorne
