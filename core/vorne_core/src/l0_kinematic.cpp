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
  KinematicL0(const VehicleParams& p, Integrator i)
      : params_(p), integrator_(i), constants_(lanes::l0_constants(p)) {}

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override {
    lanes::l0_step(constants_, integrator_, s, u, dt, out);
  }

  Tier tier() const override { return Tier::L0_Kinematic; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return lanes::l0::kN; }

  const lanes::L0Constants<double>& constants() const { return constants_; }

 private:
  VehicleParams params_;
  Integrator integrator_;
  lanes::L0Constants<double> constants_;
};

}  // namespace

std::unique_ptr<VehicleModel> make_l0(const VehicleParams& p, Integrator i) {
  return std::make_unique<KinematicL0>(p, i);
}

const void* l0_lane_constants(const VehicleModel& model) {
  const auto* l0 = dynamic_cast<const KinematicL0*>(&model);
  return l0 != nullptr ? &l0->constants() : nullptr;
}

}  // namespace vorne::internal
