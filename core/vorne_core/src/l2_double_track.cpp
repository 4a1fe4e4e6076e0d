// L2, the double track, for one car; its formulas are in l2_formulas.hpp,
// shared with the lanes that step several cars at once.

#include <cstddef>
#include <memory>

#include "l2_formulas.hpp"
#include "models_internal.hpp"
#include "vorne/integrator.hpp"

namespace vorne::internal {
namespace {

class DoubleTrackL2 final : public VehicleModel {
 public:
  DoubleTrackL2(const VehicleParams& p, Integrator i)
      : params_(p), integrator_(i), shape_(lanes::l2_shape(p)) {}

  // The shape was formed when the model was built; every other parameter is
  // read as it is now.
  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override {
    lanes::l2_step(shape_, lanes::l2_live(params_), integrator_, s, u, dt, out);
  }

  Tier tier() const override { return Tier::L2_DoubleTrack; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return lanes::l2::kN; }

  const lanes::L2Shape<double>& shape() const { return shape_; }

 private:
  VehicleParams params_;
  Integrator integrator_;
  lanes::L2Shape<double> shape_;
};

}  // namespace

std::unique_ptr<VehicleModel> make_l2(const VehicleParams& p, Integrator i) {
  return std::make_unique<DoubleTrackL2>(p, i);
}

const void* l2_lane_shape(const VehicleModel& model) {
  const auto* l2 = dynamic_cast<const DoubleTrackL2*>(&model);
  return l2 != nullptr ? &l2->shape() : nullptr;
}

}  // namespace vorne::internal
