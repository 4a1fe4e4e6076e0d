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
  BicycleL1(const VehicleParams& p, Integrator i) : params_(p), integrator_(i) {}

  // The constants are formed from the parameters as they are now.
  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override {
    lanes::l1_step(lanes::l1_constants(params_), integrator_, s, u, dt, out);
  }

  Tier tier() const override { return Tier::L1_Bicycle; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return lanes::l1::kN; }

 private:
  VehicleParams params_;
  Integrator integrator_;
};

}  // namespace

std::unique_ptr<VehicleModel> make_l1(const VehicleParams& p, Integrator i) {
  return std::make_unique<BicycleL1>(p, i);
}

bool is_l1_model(const VehicleModel& model) {
  return dynamic_cast<const BicycleL1*>(&model) != nullptr;
}

}  // namespace vorne::internal
