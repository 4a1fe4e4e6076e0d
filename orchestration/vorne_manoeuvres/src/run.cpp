#include "vorne/manoeuvres/run.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "vorne/sim/manifest.hpp"
#include "vorne/sim/simulation.hpp"

namespace vorne::manoeuvres {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
// 2^64 as a double: the first step count the counter cannot hold.
constexpr double kStepCounterLimit = 18446744073709551616.0;

// The state's doubles in declaration order, named as vorne.STATE_FIELDS names them.
constexpr std::size_t kStateDoubles = sizeof(VehicleState) / sizeof(double);
constexpr std::array<const char*, kStateDoubles> kStateFields = {
    "pos.x",        "pos.y",        "pos.z",        "yaw",         "pitch",   "roll",
    "vel_body.x",   "vel_body.y",   "vel_body.z",   "rates.x",     "rates.y", "rates.z",
    "omega_w[0]",   "omega_w[1]",   "omega_w[2]",   "omega_w[3]",  "steer",   "steer_rate",
    "soc",          "pack_v",       "Fz[0]",        "Fz[1]",       "Fz[2]",   "Fz[3]",
    "alpha_lag[0]", "alpha_lag[1]", "alpha_lag[2]", "alpha_lag[3]"};

std::string number_text(double value) {
  if (std::isnan(value)) return "nan";  // the same text whatever the sign bit
  std::ostringstream s;
  s.precision(17);
  s << value;
  return s.str();
}

std::array<double, kStateDoubles> doubles_of(const VehicleState& state) {
  std::array<double, kStateDoubles> values{};
  std::memcpy(values.data(), &state, sizeof(VehicleState));
  return values;
}

bool is_finite(const VehicleState& state) {
  for (double v : doubles_of(state)) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Names the step and every field that is NaN or infinite.
[[noreturn]] void throw_non_finite(const VehicleState& state, std::uint64_t step, double dt) {
  const std::array<double, kStateDoubles> values = doubles_of(state);
  constexpr int kNamed = 6;  // fields named; the rest are counted
  std::string fields;
  int bad = 0;
  for (std::size_t k = 0; k < kStateDoubles; ++k) {
    if (std::isfinite(values[k])) continue;
    if (bad++ < kNamed) {
      fields += (fields.empty() ? "" : ", ") + std::string(kStateFields[k]) + " = " +
                number_text(values[k]);
    }
  }
  if (bad > kNamed) fields += " and " + std::to_string(bad - kNamed) + " more";
  throw NonFiniteState("the state is not finite after step " + std::to_string(step) + " (t = " +
                       number_text(static_cast<double>(step + 1) * dt) + " s): " + fields);
}

void check_spec(const RunSpec& spec) {
  if (!std::isfinite(spec.initial_speed)) {
    throw std::invalid_argument("initial_speed must be finite [m/s], got " +
                                number_text(spec.initial_speed));
  }
  if (!(spec.slip_limit >= 0.0)) {
    throw std::invalid_argument("slip_limit must be zero or more [rad], got " +
                                number_text(spec.slip_limit));
  }
}

}  // namespace

RunResult run(const RunSpec& spec) {
  check_spec(spec);
  sim::SimulationConfig config;
  config.dt = spec.dt;
  config.integrator = spec.integrator;
  config.master_seed = spec.seed;
  config.maths = spec.maths;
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
    // A NaN compares false with every peak, so a diverged run would otherwise
    // report figures of zero as if it had finished.
    if (!is_finite(s)) throw_non_finite(s, k, spec.dt);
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
