// vorne._vorne_run_trace: what the vorne package's run records need from native
// code. It adds no names to _vorne; the records it takes and returns are
// _vorne's own types, found through pybind11's shared type registry.
//
// A Tracer rebuilds a simulation from its configuration and agents and drives
// it with given inputs: each agent's policy hands back the input row of the
// current step, so the steps go through Simulation::advance exactly as the
// recorded run did, and the simulation's own trajectory hashes and manifest
// come out of it. After every step it takes the FNV-1a hash of each agent's
// state (TrajectoryHash over that one state), which is what lets a verifier
// name the exact step at which two runs part.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vorne/bindings/array_checks.hpp"
#include "vorne/sim/hash.hpp"
#include "vorne/sim/manifest.hpp"
#include "vorne/sim/simulation.hpp"
#include "vorne/state.hpp"

namespace py = pybind11;

namespace {

using vorne::DriveInput;
using vorne::VehicleState;
using vorne::bindings::kAnyLength;
using vorne::bindings::shape_matches;
using vorne::bindings::shape_text;
using vorne::sim::AgentSpec;
using vorne::sim::Simulation;
using vorne::sim::SimulationConfig;
using vorne::sim::TrajectoryHash;

constexpr std::size_t kStateSize = sizeof(VehicleState) / sizeof(double);

using InputArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

void copy_state(const VehicleState& state, double* out) {
  std::memcpy(out, &state, sizeof(VehicleState));
}

std::uint64_t state_hash(const VehicleState& state) {
  TrajectoryHash h;
  h.update(state);
  return h.value();
}

class Tracer {
 public:
  Tracer(SimulationConfig config, std::vector<AgentSpec> specs) : sim_(std::move(config)) {
    row_.resize(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      AgentSpec spec = std::move(specs[i]);
      const DriveInput* slot = &row_[i];  // row_ never grows after this point
      spec.policy = [slot](const VehicleState&, double, vorne::sim::Rng&) { return *slot; };
      sim_.add_agent(std::move(spec));
    }
  }

  // Steps once per row of inputs (steps, agents, 2); returns each agent's state
  // hash after each step, shape (steps, agents).
  py::array_t<std::uint64_t> advance(const InputArray& inputs) {
    const std::size_t n = sim_.agent_count();
    const std::vector<py::ssize_t> shape{kAnyLength, static_cast<py::ssize_t>(n), 2};
    if (!shape_matches(inputs, shape)) {
      throw std::invalid_argument("inputs need shape " + shape_text(shape, "steps"));
    }
    const std::size_t steps = static_cast<std::size_t>(inputs.shape(0));
    py::array_t<std::uint64_t> hashes({steps, n});
    const double* in = inputs.data();
    std::uint64_t* out = hashes.mutable_data();
    {
      py::gil_scoped_release release;
      for (std::size_t k = 0; k < steps; ++k) {
        for (std::size_t i = 0; i < n; ++i) {
          row_[i].steer_cmd = in[(k * n + i) * 2];
          row_[i].accel_cmd = in[(k * n + i) * 2 + 1];
        }
        sim_.advance();
        for (std::size_t i = 0; i < n; ++i) out[k * n + i] = state_hash(sim_.state(i));
      }
    }
    return hashes;
  }

  // Every agent's state now, shape (agents, 28), in the record's field order.
  py::array_t<double> states() const {
    const std::size_t n = sim_.agent_count();
    py::array_t<double> out({n, kStateSize});
    for (std::size_t i = 0; i < n; ++i)
      copy_state(sim_.state(i), out.mutable_data() + i * kStateSize);
    return out;
  }

  const Simulation& simulation() const { return sim_; }

 private:
  Simulation sim_;
  std::vector<DriveInput> row_;
};

// The configuration and agents a simulation was built from; policies are code
// and stay behind.
py::tuple simulation_setup(const Simulation& sim) {
  py::list specs;
  for (std::size_t i = 0; i < sim.agent_count(); ++i) {
    AgentSpec spec;
    spec.name = sim.name(i);
    spec.tier = sim.model(i).tier();
    spec.params = sim.model(i).params();
    spec.initial_state = sim.initial_state(i);
    specs.append(py::cast(std::move(spec)));
  }
  return py::make_tuple(sim.config(), specs);
}

// The input log as float64 (steps, agents, 2), without a Python object per entry.
py::array_t<double> input_log_array(const Simulation& sim) {
  const auto& log = sim.input_log();
  const std::size_t n = sim.agent_count();
  const std::size_t steps = n == 0 ? 0 : log.size() / n;
  py::array_t<double> out({steps, n, std::size_t{2}});
  double* data = out.mutable_data();
  for (std::size_t j = 0; j < steps * n; ++j) {
    data[2 * j] = log[j].steer_cmd;
    data[2 * j + 1] = log[j].accel_cmd;
  }
  return out;
}

// Each agent's state hash now, shape (agents,): the same hash Tracer.advance
// takes after a step.
py::array_t<std::uint64_t> state_hashes(const InputArray& states) {
  const std::vector<py::ssize_t> shape{kAnyLength, static_cast<py::ssize_t>(kStateSize)};
  if (!shape_matches(states, shape)) {
    throw std::invalid_argument("states need shape " + shape_text(shape, "agents"));
  }
  const std::size_t n = static_cast<std::size_t>(states.shape(0));
  py::array_t<std::uint64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    VehicleState s;
    // Trivially copyable: the cast only says the initialisers are overwritten.
    std::memcpy(static_cast<void*>(&s), states.data() + i * kStateSize, sizeof s);
    out.mutable_data()[i] = state_hash(s);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(_vorne_run_trace, m) {
  m.doc() = "Native replay of recorded runs for the vorne package's run records.";
  // Simulation, SimulationConfig, AgentSpec and RunManifest are _vorne's types.
  py::module_::import("_vorne");
  m.def(
      "config_maths",
      [](const SimulationConfig& config) -> std::string {
        return config.maths != nullptr ? config.maths->name : "libm";
      },
      py::arg("config"),
      "The name of the maths backend a simulation built from this configuration steps with.");
  m.def("simulation_setup", &simulation_setup, py::arg("sim"),
        "(SimulationConfig, [AgentSpec]) the simulation was built from, without policies.");
  m.def("input_log_array", &input_log_array, py::arg("sim"),
        "The input log as float64 of shape (steps, agents, 2).");
  m.def("state_hashes", &state_hashes, py::arg("states"),
        "FNV-1a state hash of each row of a (agents, 28) float64 array.");
  py::class_<Tracer>(m, "Tracer")
      .def(py::init<SimulationConfig, std::vector<AgentSpec>>(), py::arg("config"),
           py::arg("specs"))
      .def("advance", &Tracer::advance, py::arg("inputs"),
           "Step once per row of inputs (steps, agents, 2); the state hash of every agent after "
           "every step, (steps, agents) uint64.")
      .def("states", &Tracer::states, "Every agent's state now, (agents, 28) float64.")
      .def_property_readonly("step_count",
                             [](const Tracer& t) { return t.simulation().step_count(); })
      .def("trajectory_hash", [](const Tracer& t) { return t.simulation().trajectory_hash(); })
      .def("manifest", [](const Tracer& t) { return t.simulation().manifest(); });
}
