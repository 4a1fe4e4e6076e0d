#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vorne/integrator.hpp"
#include "vorne/params.hpp"
#include "vorne/state.hpp"

namespace vorne {

enum class Tier : std::int32_t {
  L0_Kinematic = 0,
  L1_Bicycle = 1,
  L2_DoubleTrack = 2,
  L3_Extended = 3,
};

inline const char* to_string(Tier t) {
  switch (t) {
    case Tier::L0_Kinematic:
      return "L0_Kinematic";
    case Tier::L1_Bicycle:
      return "L1_Bicycle";
    case Tier::L2_DoubleTrack:
      return "L2_DoubleTrack";
    case Tier::L3_Extended:
      return "L3_Extended";
  }
  return "unknown";
}

// One interface for every tier. Models are immutable after creation; step is
// const, never throws and allocates nothing.
class VehicleModel {
 public:
  virtual ~VehicleModel() = default;

  // Advances s in place by dt; fills *out when out is not null. Passing null
  // is the cheap path and does not change the trajectory.
  virtual void step(VehicleState& s, const DriveInput& u, double dt,
                    StepDiagnostics* out) const = 0;
  virtual Tier tier() const = 0;
  virtual const VehicleParams& params() const = 0;
  virtual Integrator integrator() const = 0;
  virtual std::size_t state_dimension() const = 0;

  // Throws std::invalid_argument carrying the refusal reason. Never returns
  // null and never substitutes another tier.
  static std::unique_ptr<VehicleModel> create(Tier tier, const VehicleParams& params,
                                              Integrator integrator = Integrator::kRK4);

  // Null on refusal; *reason (when given) is null on success and the static
  // reason text on refusal. Never throws for a refusal.
  static std::unique_ptr<VehicleModel> try_create(Tier tier, const VehicleParams& params,
                                                  Integrator integrator, const char** reason);
};

}  // namespace vorne
