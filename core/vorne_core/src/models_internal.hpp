#pragma once

#include <memory>

#include "vorne/integrator.hpp"
#include "vorne/params.hpp"
#include "vorne/state.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::internal {

// Tier constructors. They do not validate: only the factory calls them.
std::unique_ptr<VehicleModel> make_l0(const VehicleParams& p, Integrator i);
std::unique_ptr<VehicleModel> make_l1(const VehicleParams& p, Integrator i);
std::unique_ptr<VehicleModel> make_l2(const VehicleParams& p, Integrator i);

// Whether the model is the library's own model of the tier, whose step the
// lanes reproduce. For L2, the shape it formed when it was built
// (lanes::L2Shape<double>), or null.
bool is_l0_model(const VehicleModel& model);
bool is_l1_model(const VehicleModel& model);
const void* l2_lane_shape(const VehicleModel& model);

// Every number NaN, every flag false, tier set: the baseline a tier starts a
// diagnostics fill from, so what it cannot represent never reads as zero.
void reset_diagnostics(StepDiagnostics& d, Tier tier);

}  // namespace vorne::internal
