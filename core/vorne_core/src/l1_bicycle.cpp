// L1, the dynamic single track, for one car; its formulas are in
// l1_formulas.hpp, shared with the lanes that step several cars at once.

#include <cstddef>
#include <memory>

#include "l1_formulas.hpp"
#include "models_internal.hpp"
#include "vorne/integrator.hpp"

namespace vorne::internal {
namespace {

class BicycleL1 final : public VehicleModel {
 public:
  BicycleL1(const VehicleParams& p, Integrator i)
      : params_(p), integrator_(i), constants_(lanes::l1_constants(p)) {}

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override {
    lanes::l1_step(constants_, integrator_, s, u, dt, out);
  }

  Tier tier() const override { return Tier::L1_Bicycle; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return lanes::l1::kN; }

  const lanes::L1Constants<double>& constants() const { return constants_; }

 private:
  VehicleParams params_;
  Integrator integrator_;
  lanes::L1Constants<double> constants_;
};

}  // namespace

std::unique_ptr<VehicleModel> make_l1(const VehicleParams& p, Integrator i) {
  return std::make_unique<BicycleL1>(p, i);
}

const void* l1_lane_constants(const VehicleModel& model) {
  const auto* l1 = dynamic_cast<const BicycleL1*>(&model);
  return l1 != nullptr ? &l1->constants() : nullptr;
}

}  // namespace vorne::internal
