// vorne._vorne_sweep: the manoeuvres of vorne_manoeuvres and the whole-run
// function a sweep calls. The record types (Tier, Integrator, VehicleParams)
// are _vorne's own registrations, shared through pybind11's type registry, so
// this module imports _vorne first.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <string>

#include "vorne/integrator.hpp"
#include "vorne/manoeuvres/manoeuvres.hpp"
#include "vorne/manoeuvres/run.hpp"
#include "vorne/maths_backend.hpp"
#include "vorne/params.hpp"
#if defined(VORNE_SWEEP_PORTABLE_MATH)
#include "vorne/portable.hpp"
#endif
#include "vorne/vehicle_model.hpp"

namespace py = pybind11;
namespace vm = vorne::manoeuvres;

namespace {

// The backend of a name; the package checks names first, so a refusal here
// means the package and this module disagree about what the build has.
const vorne::MathsBackend& backend_named(const std::string& name) {
  if (name == "libm") return vorne::libm_maths();
#if defined(VORNE_SWEEP_PORTABLE_MATH)
  if (name == "portable") return vorne::portable_maths();
#endif
  throw py::value_error("math: this build has no maths backend named '" + name + "'");
}

// kind -> {setting: default}, in the order the kind declares its settings.
py::dict manoeuvre_settings() {
  // Built anew on each call, so a caller may change the dict it gets without touching later calls.
  // Python dicts keep insertion order, which is what carries the declaration order across.
  py::dict kinds;
  // One default spec serves every kind: each setting is read from it by name, and its own kind is
  // never changed to match.
  const vm::ManoeuvreSpec defaults;
  for (vm::Kind kind : vm::all_kinds()) {
    py::dict settings;
    for (const std::string& name : vm::settings_of(kind)) {
      settings[py::str(name)] = vm::get_setting(defaults, name);
    }
    kinds[py::str(vm::to_string(kind))] = settings;
  }
  return kinds;
}

py::dict run(vorne::Tier tier, vorne::Integrator integrator, const vorne::VehicleParams& params,
             const std::string& manoeuvre, const std::map<std::string, double>& settings, double dt,
             double duration, double initial_speed, std::uint64_t seed,
             const std::string& agent_name, double slip_limit, const std::string& math) {
  vm::RunSpec spec;
  // libm stays the null default, the path of every earlier sweep.
  if (math != "libm") spec.maths = &backend_named(math);
  spec.tier = tier;
  spec.integrator = integrator;
  spec.params = params;
  spec.manoeuvre.kind = vm::kind_from_string(manoeuvre);
  for (const auto& [name, value] : settings) vm::set_setting(spec.manoeuvre, name, value);
  spec.dt = dt;
  spec.duration = duration;
  spec.initial_speed = initial_speed;
  spec.seed = seed;
  spec.agent_name = agent_name;
  spec.slip_limit = slip_limit;

  vm::RunResult r;
  {
    // Nothing in a run touches Python, so other threads may go on meanwhile.
    py::gil_scoped_release release;
    r = vm::run(spec);
  }
  py::dict out;
  out["trajectory_hash"] = r.trajectory_hash;
  out["configuration_digest"] = r.configuration_digest;
  out["params_digest"] = r.params_digest;
  out["manifest_json"] = r.manifest_json;
  out["steps"] = r.steps;
  out["final_speed"] = r.final_speed;
  out["peak_lateral_accel"] = r.peak_lateral_accel;
  out["peak_yaw_rate"] = r.peak_yaw_rate;
  out["peak_sideslip"] = r.peak_sideslip;
  out["left_path"] = r.left_path;
  out["spun"] = r.spun;
  return out;
}

}  // namespace

PYBIND11_MODULE(_vorne_sweep, m) {
  py::module_::import("_vorne");
  m.doc() = "Native manoeuvre runs for vorne.sweep.";
  m.attr("moving_speed") = vm::kMovingSpeed;
  m.def("manoeuvre_settings", &manoeuvre_settings,
        "{kind: {setting: default}} for every manoeuvre, settings in declaration order.");
  m.def("run", &run, py::arg("tier"), py::arg("integrator"), py::arg("params"),
        py::arg("manoeuvre"), py::arg("settings"), py::arg("dt"), py::arg("duration"),
        py::arg("initial_speed"), py::arg("seed"), py::arg("agent_name"), py::arg("slip_limit"),
        py::arg("math") = "libm",
        "One car through one manoeuvre, natively: a dict of the trajectory hash, configuration "
        "and parameter digests, the manifest JSON, the step count and the figures gathered every "
        "step. A refused parameter set, manoeuvre, setting, duration, initial speed or slip limit "
        "raises ValueError; a run whose state stops being finite raises RuntimeError naming the "
        "step and the fields. math names the maths backend, libm or portable.");
}
