// vorne._vorne_race_env: what the race environments need natively besides the
// track layer. It adds no names to _vorne; the records it takes and returns
// are _vorne's own types, found through pybind11's shared type registry.
//
// Draws: every row (one car, one step) is a fresh vorne Rng seeded from the
// car's stream, a salt naming the purpose and the step, so a row's numbers
// depend on those three alone, never on the other rows or on the order rows
// are drawn in.
//
// LoggedRun: a Simulation whose agents are driven by a growing log of inputs.
// Agent i's policy hands back its entry of the log at the simulation's own
// step count, so the simulation can be advanced to catch up with the log,
// reset and run again, and it steps exactly as a simulation handed the same
// inputs by any other policy would: same states, hashes, manifest and input
// log. A step past the end of the log is refused (the policy throws), which
// leaves the simulation as it was.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vorne/bindings/array_checks.hpp"
#include "vorne/sim/rng.hpp"
#include "vorne/sim/simulation.hpp"
#include "vorne/state.hpp"

namespace py = pybind11;

namespace {

using vorne::DriveInput;
using vorne::bindings::kAnyLength;
using vorne::bindings::shape_matches;
using vorne::bindings::shape_text;
using vorne::sim::AgentSpec;
using vorne::sim::derive_seed;
using vorne::sim::Rng;
using vorne::sim::Simulation;
using vorne::sim::SimulationConfig;

using U64Array = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// (rows, width) draws, row i from Rng(derive_seed(derive_seed(streams[i], salt), steps[i])).
template <class Draw>
py::array_t<double> draws(const U64Array& streams, const U64Array& steps, std::int64_t width,
                          std::uint64_t salt, Draw draw) {
  if (!shape_matches(streams, {kAnyLength}) || !shape_matches(steps, {streams.shape(0)})) {
    throw std::invalid_argument("streams and steps must be 1-d arrays of one length");
  }
  if (width < 0) throw std::invalid_argument("width must be zero or more");
  const auto rows = static_cast<std::size_t>(streams.shape(0));
  const auto cols = static_cast<std::size_t>(width);
  py::array_t<double> out({rows, cols});
  double* data = out.mutable_data();
  const std::uint64_t* stream = streams.data();
  const std::uint64_t* step = steps.data();
  {
    py::gil_scoped_release release;
    for (std::size_t i = 0; i < rows; ++i) {
      Rng rng(derive_seed(derive_seed(stream[i], salt), step[i]));
      for (std::size_t j = 0; j < cols; ++j) data[i * cols + j] = draw(rng);
    }
  }
  return out;
}

class LoggedRun {
 public:
  LoggedRun(SimulationConfig config, std::vector<AgentSpec> specs) : sim_(std::move(config)) {
    agents_ = specs.size();
    for (std::size_t i = 0; i < agents_; ++i) {
      AgentSpec spec = std::move(specs[i]);
      spec.policy = [this, i](const vorne::VehicleState&, double, vorne::sim::Rng&) {
        const std::uint64_t step = sim_.step_count();
        if (step >= logged_steps()) {
          throw std::out_of_range("the race has logged no input for step " + std::to_string(step) +
                                  " (it has run " + std::to_string(logged_steps()) + " steps)");
        }
        return log_[static_cast<std::size_t>(step) * agents_ + i];
      };
      sim_.add_agent(std::move(spec));
    }
    sim_.set_input_logging(true);
  }

  // Appends (steps, agents, 2) inputs to the log.
  void append(const F64Array& inputs) {
    const std::vector<py::ssize_t> shape{kAnyLength, static_cast<py::ssize_t>(agents_), 2};
    if (!shape_matches(inputs, shape)) {
      throw std::invalid_argument("inputs need shape " + shape_text(shape, "steps"));
    }
    const auto entries = static_cast<std::size_t>(inputs.shape(0)) * agents_;
    const double* in = inputs.data();
    log_.reserve(log_.size() + entries);
    for (std::size_t k = 0; k < entries; ++k) log_.push_back(DriveInput{in[2 * k], in[2 * k + 1]});
  }

  // Advances the simulation through every logged step it has not run.
  void catch_up() {
    while (sim_.step_count() < logged_steps()) {
      sim_.advance();
      if ((sim_.step_count() & 0x3FF) == 0 && PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
      }
    }
  }

  std::uint64_t logged_steps() const { return agents_ == 0 ? 0 : log_.size() / agents_; }
  Simulation& simulation() { return sim_; }

 private:
  Simulation sim_;
  std::size_t agents_ = 0;
  std::vector<DriveInput> log_;
};

}  // namespace

PYBIND11_MODULE(_vorne_race_env, m) {
  m.doc() =
      "Native helpers of the vorne race environments. Use vorne.race rather than this module.";
  // SimulationConfig, AgentSpec and Simulation are _vorne's types.
  py::module_::import("_vorne");
  m.def(
      "normals",
      [](const U64Array& streams, const U64Array& steps, std::int64_t width, std::uint64_t salt) {
        return draws(streams, steps, width, salt, [](Rng& rng) { return rng.normal(); });
      },
      py::arg("streams"), py::arg("steps"), py::arg("width"), py::arg("salt"),
      "(rows, width) standard normal deviates, row i from the stream of (streams[i], salt, "
      "steps[i]).");
  m.def(
      "uniforms",
      [](const U64Array& streams, const U64Array& steps, std::int64_t width, std::uint64_t salt) {
        return draws(streams, steps, width, salt, [](Rng& rng) { return rng.uniform(); });
      },
      py::arg("streams"), py::arg("steps"), py::arg("width"), py::arg("salt"),
      "(rows, width) uniform deviates in [0, 1), row i from the stream of (streams[i], salt, "
      "steps[i]).");
  py::class_<LoggedRun>(m, "LoggedRun")
      .def(py::init<SimulationConfig, std::vector<AgentSpec>>(), py::arg("config"),
           py::arg("specs"))
      .def("append", &LoggedRun::append, py::arg("inputs"),
           "Append (steps, agents, 2) inputs to the log.")
      .def("catch_up", &LoggedRun::catch_up,
           "Advance the simulation through every logged step it has not run.")
      .def_property_readonly("logged_steps", &LoggedRun::logged_steps)
      .def("simulation", &LoggedRun::simulation, py::return_value_policy::reference_internal,
           "The simulation, a vorne.Simulation that keeps this run alive.");
}
