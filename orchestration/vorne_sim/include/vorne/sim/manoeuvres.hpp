#pragma once

#include <cstdint>

#include "vorne/params.hpp"
#include "vorne/sim/simulation.hpp"
#include "vorne/state.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::sim {

struct StepSteerSpec {
  double target_speed = 5.0;  // [m/s]
  double steer = 0.1;         // [rad], from t_step on
  double t_step = 1.0;        // [s]
  double speed_gain = 4.0;    // [1/s]
};

struct ConformanceSpec {
  Tier tier = Tier::L1_Bicycle;
  Integrator integrator = Integrator::kRK4;
  double dt = 0.001;
  double duration = 5.0;  // carried for the caller that runs it
  double initial_speed = 5.0;
  std::uint64_t seed = 20260801;
  // The C maths library when null (the published libm hashes).
  const MathsBackend* maths = nullptr;
};

// Proportional speed hold on the body longitudinal component. Unclamped: the
// model's own limits apply to the command.
inline double hold_speed(const VehicleState& s, double target, double gain) {
  return (target - s.vel_body.x) * gain;
}

// Straight run-up, then one steer step held to the end. The policy keeps its
// own copy of the StepSteerSpec and never draws from the stream, so it replays exactly.
inline Policy step_steer(const StepSteerSpec& spec) {
  return [spec](const VehicleState& s, double t, Rng&) {
    DriveInput u;
    u.steer_cmd = t >= spec.t_step ? spec.steer : 0.0;
    u.accel_cmd = hold_speed(s, spec.target_speed, spec.speed_gain);
    return u;
  };
}

// The canonical single-agent scenario behind the published reference hashes.
// It runs on the provisional parameter defaults: a determinism check, not a
// physics claim. Returned unstepped.
inline Simulation make_conformance_run(const ConformanceSpec& spec) {
  SimulationConfig config;
  config.dt = spec.dt;
  config.integrator = spec.integrator;
  config.master_seed = spec.seed;
  config.maths = spec.maths;
  Simulation sim(config);

  AgentSpec agent;
  agent.name = "conformance";
  agent.tier = spec.tier;
  agent.params = VehicleParams{};
  agent.initial_state = VehicleState{};
  agent.initial_state.vel_body.x = spec.initial_speed;
  agent.policy = step_steer(StepSteerSpec{});
  sim.add_agent(std::move(agent));
  return sim;
}

}  // namespace vorne::sim
