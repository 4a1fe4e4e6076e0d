#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "vorne/integrator.hpp"
#include "vorne/manoeuvres/manoeuvres.hpp"
#include "vorne/maths_backend.hpp"
#include "vorne/params.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::manoeuvres {

// One car, one manoeuvre, from a straight run at initial_speed. The agent is
// named `agent_name`, which enters the configuration digest.
struct RunSpec {
  Tier tier = Tier::L1_Bicycle;
  Integrator integrator = Integrator::kRK4;
  VehicleParams params{};
  ManoeuvreSpec manoeuvre{};
  double dt = 0.001;           // [s]
  double duration = 5.0;       // [s], rounded to whole steps as Simulation::run_for does
  double initial_speed = 5.0;  // [m/s] body longitudinal
  std::uint64_t seed = 0;      // the simulation's master seed
  std::string agent_name = "car";
  double slip_limit = 0.15;  // [rad] sideslip beyond which the car left its path
  // Where the model's transcendentals come from; the C maths library when null.
  // A static object, so it outlives the run.
  const MathsBackend* maths = nullptr;
};

// What a run gives: the identity of the run and figures gathered every step.
// Sideslip counts only while the car moves faster than kMovingSpeed, since
// its direction means nothing at a standstill.
struct RunResult {
  std::string trajectory_hash;
  std::string configuration_digest;
  std::string params_digest;
  std::string manifest_json;
  std::uint64_t steps = 0;
  double final_speed = 0.0;         // [m/s] planar speed after the last step
  double peak_lateral_accel = 0.0;  // [m/s^2] largest |ay| of the step diagnostics
  double peak_yaw_rate = 0.0;       // [rad/s] largest |yaw rate|
  double peak_sideslip = 0.0;       // [rad] largest |sideslip| while moving
  bool left_path = false;           // peak_sideslip exceeded slip_limit
  bool spun = false;                // sideslip passed 90 degrees: the car travelled tail first
};

constexpr double kMovingSpeed = 0.5;  // [m/s]

// A run whose state stopped being a number (NaN or infinite): it has no
// figures worth reporting. The message names the step and the fields.
class NonFiniteState : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds the simulation, runs it and gathers the figures without leaving
// native code. Throws std::invalid_argument for a refused parameter set, tier,
// duration, initial speed or slip limit (the simulation's own messages for
// its part), and NonFiniteState when the state leaves the finite numbers
// (parameters validate() accepts can still make a model diverge).
RunResult run(const RunSpec& spec);

}  // namespace vorne::manoeuvres
