#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorne/integrator.hpp"
#include "vorne/params.hpp"
#include "vorne/sim/hash.hpp"
#include "vorne/sim/rng.hpp"
#include "vorne/state.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::sim {

struct RunManifest;

// callable(state, time, rng) -> DriveInput. Must be a pure function of those
// three if the run is to replay. May be empty: the agent then gets zero commands.
using Policy = std::function<DriveInput(const VehicleState&, double, Rng&)>;

struct SimulationConfig {
  double dt = 0.001;
  Integrator integrator = Integrator::kRK4;
  std::uint64_t master_seed = 0;
  std::uint64_t hash_stride = 1;
  std::string schema_version;
};

struct AgentSpec {
  std::string name = "car";
  Tier tier = Tier::L1_Bicycle;
  VehicleParams params{};
  VehicleState initial_state{};
  Policy policy;
};

// N agents, one fixed step, in lockstep. Every policy sees the world as it was
// at the start of the step, so a result cannot depend on the order agents were
// added in.
class Simulation {
 public:
  explicit Simulation(SimulationConfig config);
  Simulation(Simulation&&) noexcept;
  Simulation& operator=(Simulation&&) noexcept;
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;
  ~Simulation();

  std::size_t add_agent(AgentSpec spec);
  void advance();
  void run(std::uint64_t steps);
  // Rounds to whole steps: a partial step would be a second step size.
  void run_for(double duration);
  void reset();
  void replay(const std::vector<DriveInput>& log);

  std::size_t agent_count() const { return agents_.size(); }
  // steps * dt, never an accumulated sum.
  double time() const { return static_cast<double>(steps_) * config_.dt; }
  std::uint64_t step_count() const { return steps_; }
  double dt() const { return config_.dt; }

  // References stay valid across later add_agent calls: agents never move.
  const VehicleState& state(std::size_t index) const;
  VehicleState& state(std::size_t index);
  const StepDiagnostics& diagnostics(std::size_t index) const;
  const VehicleModel& model(std::size_t index) const;
  Rng& rng(std::size_t index);

  std::string trajectory_hash() const;
  std::string agent_trajectory_hash(std::size_t index) const;
  RunManifest manifest() const;

  void set_input_logging(bool enabled) { logging_inputs_ = enabled; }
  bool input_logging() const { return logging_inputs_; }
  // Flat, step-major: entry (step * agent_count + agent).
  const std::vector<DriveInput>& input_log() const { return input_log_; }

 private:
  struct Agent {
    std::string name;
    std::unique_ptr<VehicleModel> model;
    VehicleState state{};
    VehicleState initial_state{};
    StepDiagnostics diagnostics{};
    Policy policy;
    Rng rng{0};
    std::uint64_t seed = 0;
    TrajectoryHash hash{};
  };

  // Steps agent i with inputs[i], counts the step and, every hash_stride
  // steps, folds the new states into the agents' hashes.
  void step_agents(const DriveInput* inputs);
  void check_index(std::size_t index) const;
  void refuse_while_stepping(const char* message) const;

  SimulationConfig config_;
  // Each agent is held through its own allocation so that references handed
  // out by the accessors survive the vector growing.
  std::vector<std::unique_ptr<Agent>> agents_;
  std::vector<DriveInput> pending_inputs_;
  std::vector<DriveInput> input_log_;
  std::uint64_t steps_ = 0;
  bool logging_inputs_ = false;
  // True while policies run, so a policy cannot mutate the simulation that is
  // in the middle of calling it.
  bool in_policy_phase_ = false;
};

}  // namespace vorne::sim
