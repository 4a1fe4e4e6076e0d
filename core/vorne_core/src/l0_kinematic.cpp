// L0, the kinematic single track, for one car; its formulas are in
// l0_formulas.hpp, shared with the lanes that step several cars at once.

#include <cstddef>
#include <memory>

#include "l0_formulas.hpp"
#include "models_internal.hpp"
#include "vorne/integrator.hpp"

namespace vorne::internal {
namespace {

class KinematicL0 final : public VehicleModel {
 public:
  KinematicL0(const VehicleParams& p, Integrator i) : params_(p), integrator_(i) {}

  // The constants are formed from the parameters as they are now.
  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override {
    lanes::l0_step(lanes::l0_constants(params_), integrator_, s, u, dt, out);
  }

  Tier tier() const override { return Tier::L0_Kinematic; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return lanes::l0::kN; }

 private:
  VehicleParams params_;
  Integrator integrator_;
};

}  // namespace

std::unique_ptr<VehicleModel> make_l0(const VehicleParams& p, Integrator i) {
  return std::make_unique<KinematicL0>(p, i);
}

bool is_l0_model(const VehicleModel& model) {
  return dynamic_cast<const KinematicL0*>(&model) != nullptr;
}

}  // namespace vorne::internal
