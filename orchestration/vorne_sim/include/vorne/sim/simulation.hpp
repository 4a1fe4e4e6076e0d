#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorne/car_lanes.hpp"
#include "vorne/integrator.hpp"
#include "vorne/maths_backend.hpp"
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

// How a run steps, seeds and hashes; shared by every agent.
struct SimulationConfig {
  double dt = 0.001;                         // fixed step, positive and finite [s]; default 1 kHz
  Integrator integrator = Integrator::kRK4;  // one scheme for every agent
  std::uint64_t master_seed = 0;             // each agent's stream seed is derived from it
  // Every hash_stride-th step's states enter the trajectory hash; positive.
  std::uint64_t hash_stride = 1;
  // A version text the caller records in the manifest. Written there as JSON
  // text, so it must be UTF-8.
  std::string schema_version;
  // Where the models' transcendentals come from; the C maths library when
  // null. The backend must outlive the simulation (both are static objects).
  const MathsBackend* maths = nullptr;
};

// One car to add to a simulation.
struct AgentSpec {
  // The agent's label in the manifest. Written there as JSON text, so it must
  // be UTF-8.
  std::string name = "car";
  Tier tier = Tier::L1_Bicycle;  // the model fidelity this agent runs at
  VehicleParams params{};        // the car, validated when the agent is added
  VehicleState initial_state{};  // where reset() puts the agent back
  Policy policy;                 // what drives it; empty means zero commands
};

// N agents, one fixed step, in lockstep. Every policy sees the world as it was
// at the start of the step, so a result cannot depend on the order agents were
// added in.
class Simulation {
 public:
  // Throws std::invalid_argument for a step that is not positive and finite, a
  // zero hash stride, or a schema_version that is not UTF-8.
  explicit Simulation(SimulationConfig config);
  // Both refuse (std::logic_error) while the source or the target is in the
  // middle of a step: the step would go on over agents that have moved away.
  Simulation(Simulation&&);
  Simulation& operator=(Simulation&&);
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;
  ~Simulation();

  // Throws std::invalid_argument for a name that is not UTF-8, or what the
  // model factory throws; either way no agent is added.
  std::size_t add_agent(AgentSpec spec);
  // Throws std::overflow_error, before any policy runs, when the step would
  // take time() past the largest finite double.
  void advance();
  void run(std::uint64_t steps);
  // Rounds to whole steps: a partial step would be a second step size.
  void run_for(double duration);
  // The step count run_for(duration) runs, with run_for's refusals, so that a
  // caller can run it in parts (and check for an interruption between them).
  std::uint64_t run_for_steps(double duration) const;
  void reset();
  // Throws std::overflow_error, changing nothing, when the record has more
  // steps than time() can count at this dt.
  void replay(const std::vector<DriveInput>& log);

  std::size_t agent_count() const { return agents_.size(); }
  // steps * dt, never an accumulated sum.
  double time() const { return static_cast<double>(steps_) * config_.dt; }
  std::uint64_t step_count() const { return steps_; }
  double dt() const { return config_.dt; }
  // What the simulation was built from, for a record that rebuilds the run.
  const SimulationConfig& config() const { return config_; }
  const std::string& name(std::size_t index) const;
  const VehicleState& initial_state(std::size_t index) const;

  // References stay valid across later add_agent calls: agents never move.
  const VehicleState& state(std::size_t index) const;
  VehicleState& state(std::size_t index);
  const StepDiagnostics& diagnostics(std::size_t index) const;
  const VehicleModel& model(std::size_t index) const;
  Rng& rng(std::size_t index);
  // The agent's policy, so that a binding can show a garbage collector what it
  // refers to.
  const Policy& policy(std::size_t index) const;
  // Hands the agent's policy over and leaves the agent without one, so that a
  // binding can break a reference cycle that runs through it. Refused during a
  // step, like every other mutation.
  Policy take_policy(std::size_t index);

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

  // Whether policies are running, and on which thread. It is the first member
  // so that a move checks it, and refuses, before anything else has moved.
  class StepPhase {
   public:
    StepPhase() = default;
    StepPhase(StepPhase&& other);
    StepPhase& operator=(StepPhase&& other);
    ~StepPhase() = default;

    // Throws std::logic_error when a step is in progress: "vorne_sim: ", then
    // what (e.g. "reset cannot be called"), then whether the call came from a
    // policy or from another thread.
    void refuse(const char* what) const;
    void begin() {
      thread_ = std::this_thread::get_id();
      active_ = true;
    }
    void end() { active_ = false; }

   private:
    bool active_ = false;
    std::thread::id thread_{};
  };

  // The agents of one tier, stepped side by side (CarLanes), in the order
  // they were added: entry k of each list is the tier's k-th agent.
  struct TierLanes {
    CarLanes lanes;
    std::vector<std::size_t> agents;  // indices into agents_
    std::vector<const VehicleModel*> models;
    std::vector<VehicleState*> states;
    std::vector<StepDiagnostics*> diagnostics;
  };

  // Adds the agent at `index` to its tier's lanes; on failure nothing changes.
  void join_lanes(std::size_t index);

  // Steps agent i with inputs[i], counts the step and, every hash_stride
  // steps, folds the new states into the agents' hashes.
  void step_agents(const DriveInput* inputs);
  void check_index(std::size_t index) const;
  void refuse_while_stepping(const char* what) const { phase_.refuse(what); }
  void refuse_non_finite_time(std::uint64_t steps) const;

  // True while policies run, so a policy cannot mutate the simulation that is
  // in the middle of calling it.
  StepPhase phase_;
  SimulationConfig config_;
  // Each agent is held through its own allocation so that references handed
  // out by the accessors survive the vector growing.
  std::vector<std::unique_ptr<Agent>> agents_;
  std::vector<TierLanes> lanes_;  // one per tier among the agents
  std::vector<DriveInput> pending_inputs_;
  std::vector<DriveInput> input_log_;
  std::uint64_t steps_ = 0;
  bool logging_inputs_ = false;
};

}  // namespace vorne::sim
