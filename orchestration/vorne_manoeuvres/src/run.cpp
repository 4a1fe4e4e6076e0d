#include "vorne/manoeuvres/run.hpp"

#include <cmath>

#include "vorne/sim/manifest.hpp"
#include "vorne/sim/simulation.hpp"

namespace vorne::manoeuvres {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
// 2^64 as a double: the first step count the counter cannot hold.
constexpr double kStepCounterLimit = 18446744073709551616.0;

}  // namespace

RunResult run(const RunSpec& spec) {
  sim::SimulationConfig config;
  config.dt = spec.dt;
  config.integrator = spec.integrator;
  config.master_seed = spec.seed;
  sim::Simulation simulation(config);

  sim::AgentSpec agent;
  agent.name = spec.agent_name;
  agent.tier = spec.tier;
  agent.params = spec.params;
  agent.initial_state.vel_body.x = spec.initial_speed;
  agent.policy = make_policy(spec.manoeuvre, spec.params);
  simulation.add_agent(std::move(agent));

  // One step at a time rather than run_for, so the figures see every state.
  // The step count is run_for's; a duration it refuses goes to it for its message.
  const double whole_steps = std::round(spec.duration / spec.dt);
  if (!(whole_steps >= 0.0 && whole_steps < kStepCounterLimit)) simulation.run_for(spec.duration);
  const auto steps = static_cast<std::uint64_t>(whole_steps);

  RunResult result;
  for (std::uint64_t k = 0; k < steps; ++k) {
    simulation.advance();
    const VehicleState& s = simulation.state(0);
    const double ay = std::fabs(simulation.diagnostics(0).ay);
    if (ay > result.peak_lateral_accel) result.peak_lateral_accel = ay;
    const double r = std::fabs(s.rates.z);
    if (r > result.peak_yaw_rate) result.peak_yaw_rate = r;
    if (s.speed() > kMovingSpeed) {
      const double beta = std::fabs(s.sideslip());
      if (beta > result.peak_sideslip) result.peak_sideslip = beta;
    }
  }
  result.steps = simulation.step_count();
  result.final_speed = simulation.state(0).speed();
  result.left_path = result.peak_sideslip > spec.slip_limit;
  result.spun = result.peak_sideslip > kHalfPi;

  const sim::RunManifest manifest = simulation.manifest();
  result.trajectory_hash = manifest.trajectory_hash;
  result.configuration_digest = manifest.configuration_digest();
  result.params_digest = manifest.agents.at(0).params_digest;
  result.manifest_json = manifest.to_json();
  return result;
}

}  // namespace vorne::manoeuvres
