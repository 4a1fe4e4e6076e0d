// _vorne_portable: the portable maths backend's models and conformance
// scenario, as _vorne's own types. A model or simulation made here steps with
// SLEEF's deterministic functions and is the same bits on every IEEE-754
// machine; everything else about it is what _vorne documents.

#include <pybind11/pybind11.h>

#include <memory>

#include "vorne/integrator.hpp"
#include "vorne/params.hpp"
#include "vorne/portable.hpp"
#include "vorne/sim/manoeuvres.hpp"
#include "vorne/sim/simulation.hpp"
#include "vorne/vehicle_model.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_vorne_portable, m) {
  m.doc() =
      "The portable maths backend: vorne's models with SLEEF's deterministic functions for "
      "every transcendental, the same bits on every IEEE-754 machine.";
  // The tiers, parameters, models and simulations are _vorne's types.
  py::module_::import("_vorne");
  m.attr("NAME") = vorne::portable_maths().name;

  m.def(
      "create_model",
      [](vorne::Tier tier, const vorne::VehicleParams& params, vorne::Integrator integrator) {
        return vorne::portable_maths().create(tier, params, integrator);
      },
      py::arg("tier"), py::arg("params"),
      py::arg_v("integrator", vorne::Integrator::kRK4, "Integrator.RK4"),
      "As VehicleModel.create, for a model in the portable maths backend. Raises ValueError "
      "with the same reasons.");

  m.def(
      "portable_config",
      [](vorne::sim::SimulationConfig config) {
        config.maths = &vorne::portable_maths();
        return config;
      },
      py::arg("config"),
      "A copy of a SimulationConfig whose simulations step in the portable maths backend; "
      "their manifests name it.");

  m.def(
      "make_conformance_run",
      [](vorne::sim::ConformanceSpec spec) {
        spec.maths = &vorne::portable_maths();
        return vorne::sim::make_conformance_run(spec);
      },
      py::arg_v("spec", vorne::sim::ConformanceSpec(), "ConformanceSpec()"),
      "The canonical conformance scenario, as _vorne.make_conformance_run, in the portable "
      "maths backend: its hashes are the portable ones. Its manifest names the backend, and a "
      "run record saved from it replays in it.");
}
