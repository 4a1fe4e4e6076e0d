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

// Every number NaN, every flag false, tier set: the baseline a tier starts a
// diagnostics fill from, so what it cannot represent never reads as zero.
void reset_diagnostics(StepDiagnostics& d, Tier tier);

}  // namespace vorne::internal
