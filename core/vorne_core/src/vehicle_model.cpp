#include "vorne/vehicle_model.hpp"

#include <limits>
#include <stdexcept>

#include "diagnostics_unset.hpp"
#include "models_internal.hpp"
#include "vorne/params.hpp"

namespace vorne {
namespace internal {

void reset_diagnostics(StepDiagnostics& d, Tier tier) {
  set_unwritten(d, std::numeric_limits<double>::quiet_NaN());
  d.tier = static_cast<std::int32_t>(tier);
}

}  // namespace internal

namespace {

// Null when the tier can be built. Judged before the parameters, so an
// unbuildable tier is reported whatever the parameters say.
const char* tier_availability(Tier tier) {
  switch (tier) {
    case Tier::L0_Kinematic:
      return nullptr;
    case Tier::L1_Bicycle:
      return nullptr;
    case Tier::L2_DoubleTrack:
      return nullptr;
    case Tier::L3_Extended:
      return "Tier L3_Extended is not implemented yet (CORE-16, P4).";
  }
  return "Unknown tier.";
}

// Only L2 reads the drive layout and the differential. validate passes values
// outside their enumerators; an L2 car built with one would silently drive no
// axle, or leave its driven wheels without force, so it is refused here.
const char* l2_drivetrain_refusal(const VehicleParams& p) {
  switch (p.layout) {
    case DriveLayout::kRearWheelDrive:
    case DriveLayout::kFrontWheelDrive:
    case DriveLayout::kAllWheelDrive:
      break;
    default:
      return "Tier L2_DoubleTrack needs layout to be RearWheelDrive, FrontWheelDrive or "
             "AllWheelDrive; any other value would drive no axle.";
  }
  switch (p.differential) {
    case Differential::kOpen:
    case Differential::kSpool:
    case Differential::kLsd:
      break;
    default:
      return "Tier L2_DoubleTrack needs differential to be Open, Spool or Lsd; any other "
             "value would leave the driven wheels without any tyre force.";
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<VehicleModel> VehicleModel::try_create(Tier tier, const VehicleParams& params,
                                                       Integrator integrator, const char** reason) {
  if (reason != nullptr) *reason = nullptr;
  const char* why = tier_availability(tier);
  if (why == nullptr) why = validate(params);
  if (why == nullptr && tier == Tier::L2_DoubleTrack) why = l2_drivetrain_refusal(params);
  if (why != nullptr) {
    if (reason != nullptr) *reason = why;
    return nullptr;
  }
  // The integrator is stored as given: out-of-range values step with RK4.
  switch (tier) {
    case Tier::L1_Bicycle:
      return internal::make_l1(params, integrator);
    case Tier::L2_DoubleTrack:
      return internal::make_l2(params, integrator);
    default:
      return internal::make_l0(params, integrator);
  }
}

std::unique_ptr<VehicleModel> VehicleModel::create(Tier tier, const VehicleParams& params,
                                                   Integrator integrator) {
  const char* reason = nullptr;
  std::unique_ptr<VehicleModel> model = try_create(tier, params, integrator, &reason);
  if (!model) {
    throw std::invalid_argument(reason != nullptr ? reason : "vorne: cannot create model");
  }
  return model;
}

}  // namespace vorne
