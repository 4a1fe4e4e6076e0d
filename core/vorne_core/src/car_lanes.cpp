/*
 * Groups cars of one tier and one integrator so that a kernel chosen for the CPU can step several
 * at once. append and replace record each car's model, its offset into a pool of L2 shape copies
 * and, for L2, room for the kinematics carried between steps. step bundles those arrays with the
 * caller's rows into one LaneJob and hands it to the tier's kernel. The first append fixes tier,
 * integrator and lane width, and later cars must fit them.
 */
#include "vorne/car_lanes.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "l0_formulas.hpp"
#include "l1_formulas.hpp"
#include "l2_formulas.hpp"
#include "lanes/kernels.hpp"
#include "models_internal.hpp"

namespace vorne {
namespace lanes {

// Asks for diagnostics only on the last step: with job.steps at 4, three calls pass null and the
// fourth passes out. job.steps must be at least 1, because the final call is made regardless.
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
  // The record is copied as raw doubles in declaration order, so out needs room for all of them, 7
  // for L0Constants.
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

// Does not ask the CPU: the CarLanes constructor has already swapped an unavailable kernel for the
// portable one.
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

// The tier a model reports is not enough. The checks behind this are dynamic casts to the
// library's own classes, so another class reporting the same tier fails them and place marks it
// kAlone.
bool libm_is_own_model(Tier tier, const VehicleModel& model) {
  switch (tier) {
    case Tier::L0_Kinematic:
      return internal::is_l0_model(model);
    case Tier::L1_Bicycle:
      return internal::is_l1_model(model);
    case Tier::L2_DoubleTrack:
      return internal::l2_lane_shape(model) != nullptr;
    default:
      return false;
  }
}

const lanes::LaneBackend kLibmLanes{&kernels_of, &libm_is_own_model, &internal::l2_lane_shape};

std::unique_ptr<VehicleModel> libm_try_create(Tier tier, const VehicleParams& params,
                                              Integrator integrator, const char** reason) {
  return VehicleModel::try_create(tier, params, integrator, reason);
}

const MathsBackend kLibmMaths{"libm", &libm_try_create, &kLibmLanes};

// A forced name must match to_string exactly and be available here; otherwise it is ignored
// without an error. Forcing avx512 on a CPU that has only AVX2 gives kAvx2.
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

// The slot indexes kLive and the kernel set's width and step arrays, so their orders must agree.
// -1 means the tier has no lanes, and callers must test for it before indexing.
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

// Detected once per process, so changing the environment variable after the first call has no
// effect.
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

const MathsBackend& libm_maths() { return kLibmMaths; }

std::unique_ptr<VehicleModel> MathsBackend::create(Tier tier, const VehicleParams& params,
                                                   Integrator integrator) const {
  const char* reason = nullptr;
  std::unique_ptr<VehicleModel> model = try_create(tier, params, integrator, &reason);
  if (!model) {
    throw std::invalid_argument(reason != nullptr ? reason : "vorne: cannot create model");
  }
  return model;
}

CarLanes::CarLanes(LaneKernel kernel) : CarLanes(kLibmMaths, kernel) {}

CarLanes::CarLanes(const MathsBackend& maths, LaneKernel kernel)
    : backend_(maths.lanes),
      kernel_(lane_kernel_available(kernel) ? kernel : LaneKernel::kPortable) {}

void CarLanes::reserve(std::size_t cars) {
  prepared_.reserve(cars);
  offsets_.reserve(cars);
}

// One job carries a single integrator and a single tier's kernel for all its cars, hence the
// refusal. Before the first append anything passes; replacing the only car does not lift the
// restriction.
void CarLanes::check_joins(const VehicleModel& model) const {
  if (have_tier_ && (model.tier() != tier_ || model.integrator() != integrator_)) {
    throw std::invalid_argument(std::string("vorne: lanes of ") + to_string(tier_) + " " +
                                to_string(integrator_) + " cars cannot take a " +
                                to_string(model.tier()) + " " + to_string(model.integrator()) +
                                " car");
  }
}

// Returns where the car's shape starts in pool_, counted in doubles, or kAlone for a model the
// backend does not recognise. L0 and L1 keep no shape, so their 0 only says that the car is not
// alone.
std::size_t CarLanes::place(std::size_t car, const VehicleModel& model) {
  const int slot = tier_slot(model.tier());
  if (slot < 0 || !backend_->is_own_model(model.tier(), model)) return lanes::kAlone;
  if (slot < 2) return 0;
  const void* shape = backend_->l2_shape(model);
  if (shape == nullptr) return lanes::kAlone;
  constexpr std::size_t kBytes = sizeof(lanes::L2Shape<double>);
  constexpr std::size_t kCount = kBytes / sizeof(double);
  // Neighbours with the same shape share one copy, so that the lanes gather
  // it once for all of them. The same bits, not equal values: -0 is not 0.
  const std::size_t n = offsets_.size();
  // On append the car is one past the end, so only the car before it can share; on replace both
  // sides can.
  const std::size_t before = car > 0 ? offsets_[car - 1] : lanes::kAlone;
  const std::size_t after = car + 1 < n ? offsets_[car + 1] : lanes::kAlone;
  for (std::size_t near : {before, after}) {
    if (near == lanes::kAlone) continue;
    const void* copy = pool_.data() + near;
    if (std::memcmp(copy, shape, kBytes) == 0) return near;
  }
  // An index rather than a pointer, because growing the pool may move it.
  const std::size_t offset = pool_.size();
  pool_.resize(pool_.size() + kCount);
  std::memcpy(pool_.data() + offset, shape, kBytes);
  return offset;
}

// The numbers of one car's carry, for the tiers that carry any.
constexpr std::size_t kL2CarryNumbers = sizeof(lanes::L2Carry<double>) / sizeof(double);

// Room is made in whole blocks of width cars: 9 cars at width 8 need 2 blocks, so 16 carries.
// Existing carries keep their place when the storage grows.
void CarLanes::grow_carry(std::size_t cars, Tier tier, unsigned width) {
  if (tier_slot(tier) != 2) return;
  const std::size_t blocks = (cars + width - 1) / width;
  const std::size_t numbers = blocks * width * kL2CarryNumbers;
  // Zeros: nothing held.
  if (carry_.size() < numbers) carry_.resize(numbers, 0.0);
}

void CarLanes::append(const VehicleModel& model) {
  check_joins(model);
  const std::size_t offset = place(offsets_.size(), model);
  const int slot = tier_slot(model.tier());
  const unsigned width =
      have_tier_ ? width_ : (slot >= 0 ? backend_->kernels(kernel_).width[slot] : 1);
  // Grown first: room for a car that then fails to join holds nothing.
  grow_carry(offsets_.size() + 1, model.tier(), width);
  // prepared_ and offsets_ must stay the same length, so a failed second push undoes the first.
  prepared_.push_back(&model);
  try {
    offsets_.push_back(offset);
  } catch (...) {
    prepared_.pop_back();
    throw;
  }
  // Set only after everything that can throw, so a failed first append leaves the tier open.
  if (!have_tier_) {
    tier_ = model.tier();
    integrator_ = model.integrator();
    have_tier_ = true;
    width_ = width;
  }
}

void CarLanes::replace(std::size_t car, const VehicleModel& model) {
  if (car >= size()) {
    throw std::out_of_range("vorne: car " + std::to_string(car) + " out of range for " +
                            std::to_string(size()) + " cars in lanes");
  }
  check_joins(model);
  // A replaced car's shape goes to a new copy (its old one may be shared), so
  // copies no car uses pile up; once they would outnumber the cars, the pool
  // is built again in car order.
  const std::size_t count = sizeof(lanes::L2Shape<double>) / sizeof(double);
  // With 3 cars the rebuild starts once the pool holds 8 copies.
  if (pool_.size() >= 2 * (size() + 1) * count) {
    std::vector<double> old;
    old.swap(pool_);
    std::vector<std::size_t> offsets(offsets_.size(), lanes::kAlone);
    try {
      // Half the old size is at least one copy per car plus one, so neither the loop nor the place
      // call below has to reallocate.
      pool_.reserve(old.size() / 2);
      for (std::size_t i = 0; i < offsets_.size(); ++i) {
        if (offsets_[i] == lanes::kAlone) {
          offsets[i] = offsets_[i];
        } else if (i > 0 && offsets_[i] == offsets_[i - 1]) {
          // Only adjacent sharing survives. If the middle of three sharing cars was replaced, the
          // outer two get separate copies here.
          offsets[i] = offsets[i - 1];
        } else {
          offsets[i] = pool_.size();
          pool_.insert(pool_.end(), old.begin() + static_cast<std::ptrdiff_t>(offsets_[i]),
                       old.begin() + static_cast<std::ptrdiff_t>(offsets_[i] + count));
        }
      }
    } catch (...) {
      pool_.swap(old);
      throw;
    }
    // Swapped only once the new pool is complete, since old offsets are meaningless in it.
    offsets_.swap(offsets);
  }
  // place can throw, so it runs before the car's entries change and a failure leaves the car with
  // its old model.
  offsets_[car] = place(car, model);
  prepared_[car] = &model;
  // Its carry was formed with the old model's shape.
  if (!carry_.empty()) {
    // Clears held, the first field of the carry, which is stored as width_ numbers per block.
    // l2_carry_key always sets held to 1, so the zero cannot match and the kinematics are formed
    // again. At width 8, car 9 is lane 1 of block 1.
    carry_[(car / width_) * kL2CarryNumbers * width_ + car % width_] = 0.0;
  }
}

void CarLanes::step(const VehicleModel* const* models, CarRows<VehicleState> states,
                    CarRows<const DriveInput> inputs, CarRows<StepDiagnostics> diagnostics,
                    std::size_t begin, std::size_t end, double dt,
                    std::uint64_t steps) const noexcept {
  // Zero steps must stop here, as step_alone would still take one.
  if (begin >= end || steps == 0) return;
  const int slot = tier_slot(tier_);
  const lanes::LaneJob job{models,
                           prepared_.data(),
                           offsets_.data(),
                           pool_.data(),
                           slot >= 0 ? kLive[slot] : nullptr,
                           carry_.empty() ? nullptr : carry_.data(),
                           states,
                           inputs,
                           diagnostics,
                           begin,
                           end,
                           dt,
                           integrator_,
                           steps};
  // A tier without a slot has no kernel to index, so its cars go one by one through their own
  // models.
  if (slot < 0) {
    for (std::size_t car = begin; car < end; ++car) lanes::step_alone(job, car);
    return;
  }
  backend_->kernels(kernel_).step[slot](job);
}

}  // namespace vorne
