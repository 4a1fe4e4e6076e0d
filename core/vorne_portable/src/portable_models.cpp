// The portable backend's models for one car: the tiers' formulas, the same
// templates the C library's models step, instantiated with a one-lane pack
// whose transcendentals are SLEEF's deterministic scalar functions. Compiled
// for the baseline instruction set. The pack's records have VehicleState's,
// DriveInput's and the constants' layout number for number, so a step moves
// the car's records in and out by copying bits.

#include <cstddef>
#include <cstring>
#include <memory>

#include "cinz_maths.hpp"
#include "l0_formulas.hpp"
#include "l1_formulas.hpp"
#include "l2_formulas.hpp"
#include "lanes/pack_records.hpp"
#include "portable_kernels.hpp"
#include "vorne/portable.hpp"

namespace vorne {
namespace {

struct ThisIsa {};
using P = lanes::CinzPack<1, ThisIsa>;

// One step of the tier's formula on the car's own records. Step is called
// with the pack state and input, and the pack diagnostics or null.
template <class Step>
void step_one(VehicleState& s, const DriveInput& u, StepDiagnostics* out, Tier tier, Step step) {
  static_assert(lanes::mirrors_vehicle_state<P>());
  static_assert(sizeof(lanes::PackState<P>) == sizeof(VehicleState));
  static_assert(sizeof(lanes::PackInput<P>) == sizeof(DriveInput));
  lanes::PackState<P> ps = lanes::same_numbers<lanes::PackState<P>>(s);
  const lanes::PackInput<P> pu = lanes::same_numbers<lanes::PackInput<P>>(u);
  if (out != nullptr) {
    lanes::PackDiagnostics<P> d;
    step(ps, pu, &d);
    StepDiagnostics* outs[1] = {out};
    lanes::scatter_diagnostics(d, tier, outs);
  } else {
    step(ps, pu, static_cast<lanes::PackDiagnostics<P>*>(nullptr));
  }
  std::memcpy(static_cast<void*>(&s), static_cast<const void*>(&ps), sizeof s);
}

// Each model keeps the C library's model of its parameters: the factory's
// refusals are that model's, and what a caller reads of the model (its
// parameters, tier, integrator, state dimension) is the same.
class PortableModel : public VehicleModel {
 public:
  explicit PortableModel(std::unique_ptr<VehicleModel> libm) : libm_(std::move(libm)) {}
  Tier tier() const override { return libm_->tier(); }
  const VehicleParams& params() const override { return libm_->params(); }
  Integrator integrator() const override { return libm_->integrator(); }
  std::size_t state_dimension() const override { return libm_->state_dimension(); }

 private:
  std::unique_ptr<VehicleModel> libm_;
};

class PortableL0 final : public PortableModel {
 public:
  using PortableModel::PortableModel;
  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override {
    const auto k = lanes::same_numbers<lanes::L0Constants<P>>(lanes::l0_constants(params()));
    const Integrator scheme = integrator();
    step_one(s, u, out, Tier::L0_Kinematic, [&](auto& ps, const auto& pu, auto* d) {
      lanes::l0_step<P>(k, scheme, ps, pu, dt, d);
    });
  }
};

class PortableL1 final : public PortableModel {
 public:
  using PortableModel::PortableModel;
  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override {
    const auto k = lanes::same_numbers<lanes::L1Constants<P>>(lanes::l1_constants(params()));
    const Integrator scheme = integrator();
    step_one(s, u, out, Tier::L1_Bicycle, [&](auto& ps, const auto& pu, auto* d) {
      lanes::l1_step<P>(k, scheme, ps, pu, dt, d);
    });
  }
};

class PortableL2 final : public PortableModel {
 public:
  explicit PortableL2(std::unique_ptr<VehicleModel> libm)
      : PortableModel(std::move(libm)),
        shape_(lanes::l2_shape<P>(params())),
        packed_shape_(lanes::same_numbers<lanes::L2Shape<P>>(shape_)) {}

  // The shape was formed when the model was built; every other parameter is
  // read as it is now.
  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override {
    const auto k = lanes::same_numbers<lanes::L2Live<P>>(lanes::l2_live(params()));
    const Integrator scheme = integrator();
    step_one(s, u, out, Tier::L2_DoubleTrack, [&](auto& ps, const auto& pu, auto* d) {
      lanes::l2_step<P>(packed_shape_, k, scheme, ps, pu, dt, d);
    });
  }

  const lanes::L2Shape<double>& shape() const { return shape_; }

 private:
  lanes::L2Shape<double> shape_;
  lanes::L2Shape<P> packed_shape_;
};

std::unique_ptr<VehicleModel> portable_try_create(Tier tier, const VehicleParams& params,
                                                  Integrator integrator, const char** reason) {
  std::unique_ptr<VehicleModel> libm = VehicleModel::try_create(tier, params, integrator, reason);
  if (!libm) return nullptr;
  switch (libm->tier()) {
    case Tier::L0_Kinematic:
      return std::make_unique<PortableL0>(std::move(libm));
    case Tier::L1_Bicycle:
      return std::make_unique<PortableL1>(std::move(libm));
    case Tier::L2_DoubleTrack:
      return std::make_unique<PortableL2>(std::move(libm));
    default:
      break;
  }
  // A tier the factory builds but this backend has no formulas for: refused
  // rather than stepped in the other library's maths.
  if (reason != nullptr) *reason = "vorne: the portable maths backend has no model of this tier";
  return nullptr;
}

bool is_own_model(Tier tier, const VehicleModel& model) {
  switch (tier) {
    case Tier::L0_Kinematic:
      return dynamic_cast<const PortableL0*>(&model) != nullptr;
    case Tier::L1_Bicycle:
      return dynamic_cast<const PortableL1*>(&model) != nullptr;
    case Tier::L2_DoubleTrack:
      return dynamic_cast<const PortableL2*>(&model) != nullptr;
    default:
      return false;
  }
}

const void* l2_shape_of(const VehicleModel& model) {
  const auto* l2 = dynamic_cast<const PortableL2*>(&model);
  return l2 != nullptr ? &l2->shape() : nullptr;
}

const lanes::KernelSet& kernels_for(LaneKernel kernel) {
#if defined(VORNE_LANE_KERNELS_X86)
  switch (kernel) {
    case LaneKernel::kAvx512:
      return lanes::portable_maths_avx512_kernels();
    case LaneKernel::kAvx2:
      return lanes::portable_maths_avx2_kernels();
    case LaneKernel::kPortable:
      break;
  }
#else
  (void)kernel;
#endif
  return lanes::portable_maths_baseline_kernels();
}

const lanes::LaneBackend kLanes{&kernels_for, &is_own_model, &l2_shape_of};
const MathsBackend kPortable{"portable", &portable_try_create, &kLanes};

}  // namespace

const MathsBackend& portable_maths() { return kPortable; }

}  // namespace vorne
