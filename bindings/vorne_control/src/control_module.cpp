// _vorne_control: the native side of vorne.linearize. Arrays are checked
// here, so a call from Python costs little more than the differences; the
// points run without the interpreter lock, in chunks, and between chunks the
// lock is taken back to look for Ctrl-C.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "vorne/bindings/array_checks.hpp"
#include "vorne/control/linear_state.hpp"
#include "vorne/control/linearize.hpp"
#include "vorne/maths_backend.hpp"
#if defined(VORNE_CONTROL_PORTABLE_MATH)
#include "vorne/portable.hpp"
#endif

namespace py = pybind11;

namespace {

using vorne::bindings::checked_array;
using vorne::bindings::kAnyLength;

using vorne::Integrator;
using vorne::Tier;
using vorne::VehicleParams;
using vorne::VehicleState;
using vorne::control::Linearizer;

// About this many native steps between two looks for Ctrl-C.
constexpr std::size_t kStepsPerChunk = 1 << 16;

// A tier without a linear state gives an empty list here, which is why linear_state_fields calls
// checked_size first.
std::vector<std::string> field_names(Tier tier) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < vorne::control::linear_state_size(tier); ++i) {
    names.emplace_back(vorne::control::linear_state_name(tier, i));
  }
  return names;
}

// A size of 0 marks a tier that has no linear state. The three module functions pass through here,
// so they raise ValueError instead of working with an empty array.
std::size_t checked_size(Tier tier) {
  const std::size_t n = vorne::control::linear_state_size(tier);
  if (n == 0) {
    throw py::value_error(std::string("no linear state for tier ") + vorne::to_string(tier));
  }
  return n;
}

// The backend of a name, null for libm (the linearizer's own default). The
// package checks names first; a refusal here means it and this module disagree
// about what the build has.
const vorne::MathsBackend* backend_named(const std::string& name) {
  if (name == "libm") return nullptr;
#if defined(VORNE_CONTROL_PORTABLE_MATH)
  if (name == "portable") return &vorne::portable_maths();
#endif
  throw py::value_error("math: this build has no maths backend named '" + name + "'");
}

class PyLinearizer {
 public:
  // steps and threads arrive as signed 64-bit numbers and are cast to unsigned after their range
  // checks; a bare cast would turn -1 into 4294967295 with a 32-bit unsigned. The backend's name
  // is resolved first, so with several bad arguments its error is the one raised.
  PyLinearizer(Tier tier, const VehicleParams& params, Integrator integrator, double dt,
               std::int64_t steps, std::int64_t threads, const std::string& math) {
    const vorne::MathsBackend* maths = backend_named(math);
    if (steps < 1 || steps > Linearizer::kMaxSteps) {
      throw py::value_error("steps must be in [1, " + std::to_string(Linearizer::kMaxSteps) +
                            "], got " + std::to_string(steps));
    }
    if (threads < 1 || threads > Linearizer::kMaxThreads) {
      throw py::value_error("threads must be in [1, " + std::to_string(Linearizer::kMaxThreads) +
                            "], got " + std::to_string(threads));
    }
    lin_ = std::make_unique<Linearizer>(tier, params, integrator, dt, static_cast<unsigned>(steps),
                                        static_cast<unsigned>(threads), maths);
  }

  const Linearizer& native() const { return *lin_; }

  using Arrays = std::tuple<py::array_t<double>, py::array_t<double>, py::array_t<double>>;

  // x sets the number of points, and u and wheel_speeds must match it. The inputs are checked in
  // full before an output is allocated; each chunk is then a window on the same arrays, given by
  // pointer offsets.
  Arrays linearize(const py::handle& x_obj, const py::handle& u_obj,
                   const py::handle& wheels_obj) const {
    const std::size_t n = lin_->state_size();
    const auto nn = static_cast<py::ssize_t>(n);
    py::array x = checked_array(x_obj, "x", {kAnyLength, nn}, "N");
    const py::ssize_t count = x.shape(0);
    py::array u = checked_array(u_obj, "u", {count, 2});
    // Declared outside the branch so that the array lives as long as wheel_data points into it. A
    // null wheel_data stands for None.
    py::array wheels;
    const double* wheel_data = nullptr;
    if (!wheels_obj.is_none()) {
      wheels = checked_array(wheels_obj, "wheel_speeds", {count, 4});
      wheel_data = static_cast<const double*>(wheels.data());
    }
    vorne::control::LinearPoints points{static_cast<std::size_t>(count),
                                        static_cast<const double*>(x.data()),
                                        static_cast<const double*>(u.data()), wheel_data};
    // Looks over the whole set before the first point runs, so a bad point near the end does not
    // cost the work on those before it.
    const vorne::control::NonFinite bad = vorne::control::find_non_finite(lin_->tier(), points);
    if (bad.found) {
      std::ostringstream s;
      s.precision(17);
      s << bad.array << "[" << bad.point << ", " << bad.entry << "]";
      // Entries of x and u get a name beside their index, while wheel speeds keep the bare index.
      // Point 3, entry 1 of u begins the message as "u[3, 1] (accel_cmd) is not finite".
      if (std::string(bad.array) == "x") {
        s << " (" << vorne::control::linear_state_name(lin_->tier(), bad.entry) << ")";
      } else if (std::string(bad.array) == "u") {
        s << (bad.entry == 0 ? " (steer_cmd)" : " (accel_cmd)");
      }
      s << " is not finite: " << bad.value << "; an operating point must be finite";
      throw py::value_error(s.str());
    }
    py::array_t<double> a({count, nn, nn});
    py::array_t<double> b({count, nn, static_cast<py::ssize_t>(2)});
    py::array_t<double> x_next({count, nn});
    // Turns the step budget into points: at 100 native steps a point, 65536 / 100 = 655 points a
    // chunk. A point that costs more than the budget would give 0, raised to 1 so that lo
    // advances.
    const std::size_t chunk = std::max<std::size_t>(
        1, kStepsPerChunk / std::max<std::size_t>(1, lin_->steps_per_point()));
    // With no points the loop is skipped, and the arrays come back with a first axis of 0.
    for (std::size_t lo = 0; lo < points.count; lo += chunk) {
      const std::size_t m = std::min(chunk, points.count - lo);
      // The test keeps an absent array absent: null plus an offset would look like a real pointer.
      vorne::control::LinearPoints part{m, points.x + lo * n, points.u + lo * 2,
                                        wheel_data != nullptr ? wheel_data + lo * 4 : nullptr};
      // The offsets count doubles. With n = 6 and lo = 655, A starts at 655 * 36 = 23580, B at 655
      // * 12 = 7860 and x_next at 655 * 6 = 3930. The pointers are fetched while the interpreter
      // lock is still held, as mutable_data goes through the Python objects.
      vorne::control::LinearResults out{a.mutable_data() + lo * n * n,
                                        b.mutable_data() + lo * n * 2,
                                        x_next.mutable_data() + lo * n};
      {
        py::gil_scoped_release release;
        lin_->run(part, out);
      }
      // An interrupt drops the three arrays, so a half-filled result does not get out.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return Arrays{a, b, x_next};
  }

 private:
  // Set at the end of the constructor, after the checks that can throw, so a finished object has
  // one and the methods use it without a null test.
  std::unique_ptr<Linearizer> lin_;
};

}  // namespace

PYBIND11_MODULE(_vorne_control, m) {
  m.doc() =
      "Linearisation for vorne's controllers: the native side of vorne.linearize. Use "
      "vorne.linearize and vorne.control rather than this module directly.";
  // The tiers, integrators, parameter and state records are _vorne's types.
  py::module_::import("_vorne");

  m.def(
      "linear_state_fields",
      [](Tier tier) {
        // Called for its error; the size itself is not needed here.
        checked_size(tier);
        return field_names(tier);
      },
      py::arg("tier"), "Names of the tier's integrated state, in its order.");

  m.def(
      "to_linear",
      [](Tier tier, const VehicleState& state) {
        const std::size_t n = checked_size(tier);
        py::array_t<double> x(static_cast<py::ssize_t>(n));
        vorne::control::to_linear(tier, state, x.mutable_data());
        return x;
      },
      py::arg("tier"), py::arg("state"), "The tier's integrated state of a VehicleState.");

  m.def(
      "from_linear",
      [](Tier tier, const py::handle& x_obj, const VehicleState& base) {
        const std::size_t n = checked_size(tier);
        py::array x = checked_array(x_obj, "x", {static_cast<py::ssize_t>(n)});
        // Works on a copy, so the caller's base is unchanged, and whatever from_linear does not
        // set keeps its value from base.
        VehicleState s = base;
        vorne::control::from_linear(tier, static_cast<const double*>(x.data()), &s);
        return s;
      },
      py::arg("tier"), py::arg("x"), py::arg("base"),
      "A copy of base with the tier's integrated state set from x.");

  py::class_<PyLinearizer>(m, "NativeLinearizer",
                           "Discrete-time Jacobians of one tier's step, batched over points.")
      .def(py::init<Tier, const VehicleParams&, Integrator, double, std::int64_t, std::int64_t,
                    const std::string&>(),
           py::arg("tier"), py::arg("params"), py::arg("integrator"), py::arg("dt"),
           py::arg("steps"), py::arg("threads"), py::arg("math") = "libm")
      .def_property_readonly("state_size",
                             [](const PyLinearizer& l) { return l.native().state_size(); })
      .def_property_readonly(
          "steps_per_point", [](const PyLinearizer& l) { return l.native().steps_per_point(); },
          "Native steps one point costs.")
      .def("linearize", &PyLinearizer::linearize, py::arg("x"), py::arg("u"),
           py::arg("wheel_speeds"),
           "(A, B, x_next) at N points: x (N, n), u (N, 2), wheel_speeds (N, 4) or None.");
}
