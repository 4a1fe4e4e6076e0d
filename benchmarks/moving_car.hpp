#pragma once

#include <cstdint>
#include <memory>

#include "support/tier_contract.hpp"
#include "vorne/sim/manoeuvres.hpp"
#include "vorne/sim/simulation.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::bench {

// A car in the middle of the step-steer manoeuvre: two seconds into the
// conformance scenario, one second after the steering step, cornering at
// speed. A car at rest would take cheap branches (zero slip, no load transfer,
// no drive power) and flatter every figure.
struct MovingCar {
  std::unique_ptr<VehicleModel> model;
  VehicleState state{};
  DriveInput input{};  // what the step-steer policy commands in that state
};

constexpr std::uint64_t kMovingCarSteps = 2000;

inline MovingCar moving_car(Tier tier, Integrator integrator) {
  sim::ConformanceSpec spec;
  spec.tier = tier;
  spec.integrator = integrator;
  sim::Simulation run = sim::make_conformance_run(spec);
  run.run(kMovingCarSteps);

  MovingCar car;
  car.model = VehicleModel::create(tier, VehicleParams{}, integrator);
  car.state = run.state(0);
  car.input = sim::step_steer(sim::StepSteerSpec{})(car.state, run.time(), run.rng(0));
  return car;
}

using ::vorne::testing::kAllTiers;
using ::vorne::testing::tier_built;

}  // namespace vorne::bench
