/*
 * Runs a set of agents forward in fixed time steps and hashes the states they pass through.
 * advance() first collects one input per agent from the policies, then hands them to
 * step_agents(), which moves the states on tier by tier and extends the hash chains. replay()
 * feeds a recorded log into the same step_agents() after a reset, without calling the policies.
 * Agents sit in the order they were added, and that index ties together seeds, inputs, log entries
 * and hashes, while the tier groups hold pointers into the agents. Calls that would disturb a
 * running policy phase are refused with an exception.
 */
#include "vorne/sim/simulation.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorne/fields.hpp"
#include "vorne/sim/hash_batch.hpp"
#include "vorne/sim/manifest.hpp"
#include "vorne/sim/utf8.hpp"

namespace vorne::sim {
namespace {

// Ends the policy phase however it ends, a throwing policy included.
template <class Phase>
class PolicyPhase {
 public:
  // If begin() throws, the destructor does not run, so end() is not called for a phase that never
  // began.
  explicit PolicyPhase(Phase& phase) : phase_(phase) { phase_.begin(); }
  ~PolicyPhase() { phase_.end(); }
  PolicyPhase(const PolicyPhase&) = delete;
  PolicyPhase& operator=(const PolicyPhase&) = delete;

 private:
  Phase& phase_;
};

// The order of the field list is part of the digest: moving, adding or removing an entry changes
// it.
void update_tyre(TrajectoryHash& h, const TyreCoefficients& t) {
#define VORNE_DIGEST_TYRE_FIELD(name, kind, doc, words) h.update(t.name);
  VORNE_TYRE_COEFFICIENTS_FIELDS(VORNE_DIGEST_TYRE_FIELD)
#undef VORNE_DIGEST_TYRE_FIELD
}

// For example, -1 becomes 0xFFFFFFFFFFFFFFFF and 2 stays 2.
std::uint64_t enum_bits(std::int32_t value) {
  // Widened as a signed value, then reinterpreted.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

void digest_field(TrajectoryHash& h, double value) { h.update(value); }
void digest_field(TrajectoryHash& h, const TyreCoefficients& tyre) { update_tyre(h, tyre); }
// Restricted to enumerations so that no other field type reaches the narrowing cast; enumerators
// have to fit in 32 signed bits.
template <class Enum, std::enable_if_t<std::is_enum_v<Enum>, int> = 0>
void digest_field(TrajectoryHash& h, Enum value) {
  h.update_u64(enum_bits(static_cast<std::int32_t>(value)));
}

constexpr bool is_provenance(std::string_view name) { return name == "provenance"; }

// Every field in declaration order, except that provenance goes last, after v_eps.
std::string params_digest(const VehicleParams& p) {
  TrajectoryHash h;
#define VORNE_DIGEST_FIELD(name, kind, doc, words) \
  if constexpr (!is_provenance(#name)) digest_field(h, p.name);
  VORNE_VEHICLE_PARAMS_FIELDS(VORNE_DIGEST_FIELD)
#undef VORNE_DIGEST_FIELD
  digest_field(h, p.provenance);
  return h.hex();
}

// 2^64 as a double: the first step count the counter cannot hold.
constexpr double kStepCounterLimit = 18446744073709551616.0;

}  // namespace

Simulation::Simulation(SimulationConfig config) : config_(std::move(config)) {
  // Written as a negation so that NaN, which fails every comparison, is refused here along with
  // zero and negative values.
  if (!(config_.dt > 0.0)) throw std::invalid_argument("vorne_sim: dt must be positive [s]");
  // An infinite step would make time() NaN from step 0 on.
  if (!std::isfinite(config_.dt)) throw std::invalid_argument("vorne_sim: dt must be finite [s]");
  // step_agents() takes the step count modulo the stride, so zero would divide by zero.
  if (config_.hash_stride == 0) {
    throw std::invalid_argument("vorne_sim: hash_stride must be at least 1");
  }
  // The manifest's JSON escaping copies bytes from 0x80 up unchanged, so malformed text has to be
  // stopped before it gets there.
  if (!is_utf8(config_.schema_version)) {
    throw std::invalid_argument("vorne_sim: schema_version is not valid UTF-8");
  }
}

// The defaulted moves start with phase_, whose moves refuse a step in progress.
Simulation::Simulation(Simulation&&) = default;
// The pointers that lanes_ holds stay good across a move, because the agents are separate heap
// objects whose addresses do not change.
Simulation& Simulation::operator=(Simulation&&) = default;
Simulation::~Simulation() = default;

Simulation::StepPhase::StepPhase(StepPhase&& other) {
  other.refuse("a simulation cannot be moved");
}

// Both sides are checked: assignment destroys the target's agents, and with them a policy that may
// be running.
Simulation::StepPhase& Simulation::StepPhase::operator=(StepPhase&& other) {
  refuse("a simulation cannot be assigned to");
  other.refuse("a simulation cannot be moved");
  return *this;
}

// The argument is the start of a sentence that this method finishes, as in "a simulation cannot be
// assigned to from a policy during a step".
void Simulation::StepPhase::refuse(const char* what) const {
  if (!active_) return;
  // Policies run on the thread that steps, so a call on that thread comes from
  // one of them; any other thread merely raced the step.
  const bool from_policy = std::this_thread::get_id() == thread_;
  throw std::logic_error(std::string("vorne_sim: ") + what +
                         (from_policy ? " from a policy during a step"
                                      : " from another thread while a step is in progress"));
}

// With dt = 1e308 one step passes, but two give 2e308, beyond the largest double, and are refused.
// The manifest prints this same product as its duration, where an infinity would not be valid
// JSON.
void Simulation::refuse_non_finite_time(std::uint64_t steps) const {
  if (!std::isfinite(static_cast<double>(steps) * config_.dt)) {
    throw std::overflow_error(
        "vorne_sim: the simulation time would no longer be finite; dt is too large for this many "
        "steps");
  }
}

// The index feeds derive_seed(), so an agent's random stream depends on the master seed and its
// place in the order of adding, not on its name.
std::size_t Simulation::add_agent(AgentSpec spec) {
  refuse_while_stepping("add_agent cannot be called");
  if (!is_utf8(spec.name)) throw std::invalid_argument("vorne_sim: agent name is not valid UTF-8");
  const std::size_t index = agents_.size();
  auto agent = std::make_unique<Agent>();
  // Created before the agent joins agents_, so a failure here leaves the simulation unchanged.
  agent->model = config_.maths != nullptr
                     ? config_.maths->create(spec.tier, spec.params, config_.integrator)
                     : VehicleModel::create(spec.tier, spec.params, config_.integrator);
  agent->name = std::move(spec.name);
  agent->state = spec.initial_state;
  agent->initial_state = spec.initial_state;
  agent->policy = std::move(spec.policy);
  agent->seed = derive_seed(config_.master_seed, index);
  agent->rng = Rng(agent->seed);
  agents_.push_back(std::move(agent));
  try {
    pending_inputs_.resize(agents_.size());
    join_lanes(index);
  } catch (...) {
    agents_.pop_back();  // keep one scratch input and one lane entry per agent
    throw;
  }
  return index;
}

// Puts the agent in the group of its tier, opening one if none exists. Position k in each of the
// group's vectors and in its lanes must mean the same agent, since step_agents() walks them in
// parallel.
void Simulation::join_lanes(std::size_t index) {
  Agent& a = *agents_[index];
  const Tier tier = a.model->tier();
  auto it = lanes_.begin();
  while (it != lanes_.end() && !(it->lanes.size() > 0 && it->models.front()->tier() == tier)) ++it;
  if (it == lanes_.end()) {
    lanes_.push_back(TierLanes{
        config_.maths != nullptr ? CarLanes(*config_.maths) : CarLanes(), {}, {}, {}, {}});
    // push_back may have reallocated lanes_, which invalidates the old iterator.
    it = lanes_.end() - 1;
  }
  TierLanes& t = *it;
  const std::size_t before = t.agents.size();
  try {
    t.agents.push_back(index);
    t.models.push_back(a.model.get());
    t.states.push_back(&a.state);
    t.diagnostics.push_back(&a.diagnostics);
    // Comes last because the handler trims only the four vectors: nothing after it can fail with
    // the lane already added.
    t.lanes.append(*a.model);
  } catch (...) {
    t.agents.resize(before);
    t.models.resize(before);
    t.states.resize(before);
    t.diagnostics.resize(before);
    // Removes a group opened just for this agent, so that no empty one is left behind.
    if (before == 0) lanes_.erase(it);
    throw;
  }
}

void Simulation::advance() {
  refuse_while_stepping("advance cannot be called");
  // Checked before any policy runs, so a refused step draws no random numbers and logs nothing.
  refuse_non_finite_time(steps_ + 1);
  const double t = time();
  const std::size_t n = agents_.size();
  {
    // The inner scope closes the phase before the agents are stepped. Inputs are gathered for the
    // whole set first, so no policy sees another agent's state already advanced.
    PolicyPhase<StepPhase> phase(phase_);
    for (std::size_t i = 0; i < n; ++i) {
      Agent& a = *agents_[i];
      pending_inputs_[i] = a.policy ? a.policy(a.state, t, a.rng) : DriveInput{};
    }
  }
  if (logging_inputs_) {
    // Appends n inputs per step in agent order, the layout replay() relies on: with 3 agents, the
    // third step fills entries 6 to 8.
    input_log_.insert(input_log_.end(), pending_inputs_.begin(), pending_inputs_.begin() + n);
  }
  step_agents(pending_inputs_.data());
}

void Simulation::run(std::uint64_t steps) {
  // Needed for run(0), which never reaches the check in advance().
  refuse_while_stepping("run cannot be called");
  for (std::uint64_t k = 0; k < steps; ++k) advance();
}

void Simulation::run_for(double duration) { run(run_for_steps(duration)); }

std::uint64_t Simulation::run_for_steps(double duration) const {
  refuse_while_stepping("run_for cannot be called");
  // Rounded because the quotient may fall just short: 0.3 / 0.1 gives 2.9999999999999996, which
  // truncation would turn into 2 steps instead of 3.
  const double n = std::round(duration / config_.dt);
  // A NaN or out-of-range count has no integer value: refuse before running.
  if (std::isnan(n)) throw std::invalid_argument("vorne_sim: duration must be a number [s]");
  if (n < 0.0) throw std::invalid_argument("vorne_sim: duration must not be negative");
  // Also catches an infinite duration.
  if (!(n < kStepCounterLimit)) {
    throw std::invalid_argument("vorne_sim: duration is too long for the step counter");
  }
  return static_cast<std::uint64_t>(n);
}

// Reseeding makes the random draws repeat from the start. Policies are left alone, so whatever
// they store themselves carries over.
void Simulation::reset() {
  refuse_while_stepping("reset cannot be called");
  for (auto& a : agents_) {
    a->state = a->initial_state;
    a->diagnostics = StepDiagnostics{};
    a->rng = Rng(a->seed);
    a->hash = TrajectoryHash{};
  }
  steps_ = 0;
  input_log_.clear();
}

void Simulation::replay(const std::vector<DriveInput>& log) {
  refuse_while_stepping("replay cannot be called");
  const std::size_t n = agents_.size();
  // Returns before the modulo below, which would divide by zero.
  if (n == 0) return;
  if (log.size() % n != 0) {
    throw std::invalid_argument(
        "vorne_sim: input log length is not a multiple of the agent count; it was recorded from "
        "a different scenario");
  }
  // Must precede reset(), so that a refused log leaves the current run intact.
  refuse_non_finite_time(log.size() / n);
  // Copied first: the log may be our own, which reset() empties.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  const std::vector<DriveInput> record = log;
  reset();
  const std::size_t n_steps = record.size() / n;
  // A log of 12 entries for 3 agents gives 4 steps, agent i reading entry step * 3 + i. Nothing is
  // logged again, so the input log is empty afterwards.
  for (std::size_t step = 0; step < n_steps; ++step) step_agents(record.data() + step * n);
}

const VehicleState& Simulation::state(std::size_t index) const {
  check_index(index);
  return agents_[index]->state;
}

// The tier group points at this very object, so an edit takes effect in the next step. It is not
// logged, and replay() starts from initial_state without it.
VehicleState& Simulation::state(std::size_t index) {
  check_index(index);
  return agents_[index]->state;
}

const std::string& Simulation::name(std::size_t index) const {
  check_index(index);
  return agents_[index]->name;
}

const VehicleState& Simulation::initial_state(std::size_t index) const {
  check_index(index);
  return agents_[index]->initial_state;
}

const StepDiagnostics& Simulation::diagnostics(std::size_t index) const {
  check_index(index);
  return agents_[index]->diagnostics;
}

const VehicleModel& Simulation::model(std::size_t index) const {
  check_index(index);
  return *agents_[index]->model;
}

Rng& Simulation::rng(std::size_t index) {
  check_index(index);
  return agents_[index]->rng;
}

const Policy& Simulation::policy(std::size_t index) const {
  check_index(index);
  return agents_[index]->policy;
}

Policy Simulation::take_policy(std::size_t index) {
  refuse_while_stepping("take_policy cannot be called");
  check_index(index);
  Policy taken;
  // Swapping leaves an empty policy behind, and advance() then gives the agent a default
  // DriveInput.
  taken.swap(agents_[index]->policy);
  return taken;
}

// Folds the agents' chain values in index order, so the same trajectories added in another order
// give another hash.
std::string Simulation::trajectory_hash() const {
  TrajectoryHash combined;
  for (const auto& a : agents_) combined.update_u64(a->hash.value());
  return combined.hex();
}

std::string Simulation::agent_trajectory_hash(std::size_t index) const {
  check_index(index);
  return agents_[index]->hash.hex();
}

RunManifest Simulation::manifest() const {
  RunManifest m;
  m.capture_build_info();
  m.schema_version = config_.schema_version;
  m.dt = config_.dt;
  m.steps = steps_;
  m.integrator = to_string(config_.integrator);
  // Leaving the field empty for "libm" keeps it out of the JSON and the configuration digest,
  // exactly as when no maths is set.
  if (config_.maths != nullptr && std::string(config_.maths->name) != "libm") {
    m.maths = config_.maths->name;
  }
  m.master_seed = config_.master_seed;
  for (const auto& a : agents_) {
    AgentManifest am;
    am.name = a->name;
    am.tier = to_string(a->model->tier());
    am.params_digest = params_digest(a->model->params());
    am.seed = a->seed;
    m.agents.push_back(std::move(am));
    m.agent_trajectory_hashes.push_back(a->hash.hex());
  }
  m.trajectory_hash = trajectory_hash();
  return m;
}

void Simulation::step_agents(const DriveInput* inputs) {
  // The step count after this step decides whether its states are hashed.
  const bool hashed = (steps_ + 1) % config_.hash_stride == 0;
  // A block of agents of one tier at a time, stepped side by side: each
  // state is hashed while it is still in cache, and the agents' hash chains
  // advance side by side too. Agents are independent, so neither the order
  // nor the grouping changes a bit.
  constexpr std::size_t kBlock = 64;
  TrajectoryHash* hashes[kBlock];
  const VehicleState* states[kBlock];
  for (const TierLanes& t : lanes_) {
    CarRows<VehicleState> rows;
    rows.pointers = t.states.data();
    CarRows<const DriveInput> commands;
    commands.base = inputs;
    // Inputs are in agent order but lanes are in group order, so lane k finds its command at
    // inputs[t.agents[k]].
    commands.index = t.agents.data();
    CarRows<StepDiagnostics> out;
    out.pointers = t.diagnostics.data();
    const std::size_t n = t.agents.size();
    for (std::size_t first = 0; first < n; first += kBlock) {
      // A group of 150 agents is stepped as blocks of 64, 64 and 22.
      const std::size_t count = n - first < kBlock ? n - first : kBlock;
      t.lanes.step(t.models.data(), rows, commands, out, first, first + count, config_.dt, 1);
      if (!hashed) continue;
      for (std::size_t i = 0; i < count; ++i) {
        Agent& a = *agents_[t.agents[first + i]];
        hashes[i] = &a.hash;
        states[i] = &a.state;
      }
      update_states(hashes, states, count);
    }
  }
  ++steps_;
}

void Simulation::check_index(std::size_t index) const {
  if (index >= agents_.size()) throw std::out_of_range("vorne_sim: agent index out of range");
}

}  // namespace vorne::sim
