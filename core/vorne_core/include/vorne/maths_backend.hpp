#pragma once

// Where a model's transcendentals come from. The models' formulas are written
// once; a maths backend is one instantiation of them, with its own models and
// lane kernels. "libm" is the C maths library: the default, the path
// VehicleModel::create builds and the published conformance hashes pin, but
// its bits follow the library and the processor (glibc picks FMA code where
// the processor has it). "portable" (vorne/portable.hpp, a library of its own
// where the build found SLEEF) gives the same bits on every IEEE-754 machine.

#include <memory>

#include "vorne/integrator.hpp"
#include "vorne/params.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne {

namespace lanes {
struct LaneBackend;
}

struct MathsBackend {
  const char* name;  // "libm" or "portable"
  // As VehicleModel::try_create, for this backend's models.
  std::unique_ptr<VehicleModel> (*try_create)(Tier tier, const VehicleParams& params,
                                              Integrator integrator, const char** reason);
  const lanes::LaneBackend* lanes;  // what CarLanes steps this backend's models with

  // As VehicleModel::create: throws std::invalid_argument with the refusal.
  std::unique_ptr<VehicleModel> create(Tier tier, const VehicleParams& params,
                                       Integrator integrator = Integrator::kRK4) const;
};

// The C maths library: VehicleModel::create's models.
const MathsBackend& libm_maths();

}  // namespace vorne
