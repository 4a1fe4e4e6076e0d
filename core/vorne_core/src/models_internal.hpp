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

// The constants a tier's lane kernel reads for the model (its
// lanes::L<n>Constants<double>), or null when the model is not that tier's.
const void* l0_lane_constants(const VehicleModel& model);
const void* l1_lane_constants(const VehicleModel& model);
const void* l2_lane_constants(const VehicleModel& model);

// Every number NaN, every flag false, tier set: the baseline a tier starts a
// diagnostics fill from, so what it cannot represent never reads as zero.
void reset_diagnostics(StepDiagnostics& d, Tier tier);

}  // namespace vorne::internal
