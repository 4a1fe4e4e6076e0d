// vorne._vorne_values: what the vorne package's value types need beyond _vorne's
// own surface: rebuilding a value whose fields _vorne exposes read-only, moving
// states to and from arrays without reading 28 attributes one by one, and the
// fields declared in vorne/fields.hpp. It adds no names to _vorne; the values it
// takes and returns are _vorne's own types, found through pybind11's shared type
// registry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "vorne/conventions.hpp"
#include "vorne/fields.hpp"
#include "vorne/sim/simulation.hpp"
#include "vorne/state.hpp"

namespace py = pybind11;

namespace {

using Doubles = std::array<double, vorne::kWheelCount>;
using Flags = std::array<bool, vorne::kWheelCount>;

vorne::StepDiagnostics make_step_diagnostics(
    const Doubles& alpha, const Doubles& kappa, const Doubles& fx, const Doubles& fy,
    const Doubles& fz, const Flags& tyre_saturated, double alpha_front, double alpha_rear,
    double fy_front, double fy_rear, double fz_front, double fz_rear, double ax, double ay,
    double load_transfer_long, double load_transfer_lat, double drive_torque, double pack_current,
    bool steer_saturated, bool accel_saturated, bool speed_saturated, bool esc_saturated,
    std::int32_t tier) {
  vorne::StepDiagnostics d;
  d.alpha = alpha;
  d.kappa = kappa;
  d.fx = fx;
  d.fy = fy;
  d.fz = fz;
  d.tyre_saturated = tyre_saturated;
  d.alpha_front = alpha_front;
  d.alpha_rear = alpha_rear;
  d.fy_front = fy_front;
  d.fy_rear = fy_rear;
  d.fz_front = fz_front;
  d.fz_rear = fz_rear;
  d.ax = ax;
  d.ay = ay;
  d.load_transfer_long = load_transfer_long;
  d.load_transfer_lat = load_transfer_lat;
  d.drive_torque = drive_torque;
  d.pack_current = pack_current;
  d.steer_saturated = steer_saturated;
  d.accel_saturated = accel_saturated;
  d.speed_saturated = speed_saturated;
  d.esc_saturated = esc_saturated;
  d.tier = tier;
  return d;
}

// A VehicleState is 28 doubles in declaration order (the trajectory hash reads
// it the same way), so a state and a float64 row convert by copying bytes.
constexpr py::ssize_t kStateSize = sizeof(vorne::VehicleState) / sizeof(double);

// The buffer as a writable or readable C-contiguous float64 block of `count` doubles.
double* float64_block(const py::buffer_info& info, py::ssize_t count, const char* what) {
  if (info.format != py::format_descriptor<double>::format() || info.itemsize != sizeof(double)) {
    throw std::invalid_argument(std::string(what) + ": needs float64");
  }
  py::ssize_t expected_stride = sizeof(double);
  for (py::ssize_t axis = info.ndim - 1; axis >= 0; --axis) {
    if (info.shape[axis] > 1 && info.strides[axis] != expected_stride) {
      throw std::invalid_argument(std::string(what) + ": needs a C-contiguous array");
    }
    expected_stride *= info.shape[axis];
  }
  if (info.size != count) {
    throw std::invalid_argument(std::string(what) + ": needs " + std::to_string(count) +
                                " doubles, got " + std::to_string(info.size));
  }
  return static_cast<double*>(info.ptr);
}

void states_into(const vorne::sim::Simulation& sim, const py::buffer& out) {
  const py::buffer_info info = out.request(/*writable=*/true);
  const auto agents = static_cast<py::ssize_t>(sim.agent_count());
  double* dst = float64_block(info, agents * kStateSize, "states_into");
  for (py::ssize_t i = 0; i < agents; ++i) {
    std::memcpy(dst + i * kStateSize, &sim.state(static_cast<std::size_t>(i)),
                sizeof(vorne::VehicleState));
  }
}

void state_into(const vorne::VehicleState& state, const py::buffer& out) {
  const py::buffer_info info = out.request(/*writable=*/true);
  std::memcpy(float64_block(info, kStateSize, "state_into"), &state, sizeof(vorne::VehicleState));
}

vorne::VehicleState state_from(const py::buffer& values) {
  const py::buffer_info info = values.request();
  vorne::VehicleState state;
  // Trivially copyable (checked where the record is declared); the cast tells
  // the compiler the default member initialisers are meant to be overwritten.
  std::memcpy(static_cast<void*>(&state), float64_block(info, kStateSize, "state_from"),
              sizeof(vorne::VehicleState));
  return state;
}

// (name, kind, docstring, words) of each field of the records whose fields are declared
// once in vorne/fields.hpp, in declaration order.
py::dict field_table() {
  using Rows = std::vector<std::tuple<const char*, const char*, const char*, const char*>>;
#define VORNE_FIELD_ROW(name, kind, doc, words) {#name, #kind, doc, words},
  py::dict table;
  table["Vec3"] = Rows{VORNE_VEC3_FIELDS(VORNE_FIELD_ROW)};
  table["TyreCoefficients"] = Rows{VORNE_TYRE_COEFFICIENTS_FIELDS(VORNE_FIELD_ROW)};
  table["VehicleParams"] = Rows{VORNE_VEHICLE_PARAMS_FIELDS(VORNE_FIELD_ROW)};
  table["VehicleState"] = Rows{VORNE_VEHICLE_STATE_FIELDS(VORNE_FIELD_ROW)};
#undef VORNE_FIELD_ROW
  return table;
}

}  // namespace

PYBIND11_MODULE(_vorne_values, m) {
  m.doc() = "Value-type helpers the vorne package uses for copies, pickles, arrays and from_dict.";
  // The returned record is _vorne.StepDiagnostics, so that type must be registered first.
  py::module_::import("_vorne");
  m.def("make_step_diagnostics", &make_step_diagnostics, py::kw_only(), py::arg("alpha"),
        py::arg("kappa"), py::arg("fx"), py::arg("fy"), py::arg("fz"), py::arg("tyre_saturated"),
        py::arg("alpha_front"), py::arg("alpha_rear"), py::arg("fy_front"), py::arg("fy_rear"),
        py::arg("fz_front"), py::arg("fz_rear"), py::arg("ax"), py::arg("ay"),
        py::arg("load_transfer_long"), py::arg("load_transfer_lat"), py::arg("drive_torque"),
        py::arg("pack_current"), py::arg("steer_saturated"), py::arg("accel_saturated"),
        py::arg("speed_saturated"), py::arg("esc_saturated"), py::arg("tier"),
        "A StepDiagnostics with every field as given; tier is the integer the record stores.");
  m.def("states_into", &states_into, py::arg("sim"), py::arg("out"),
        "Copy every agent's state into out, a C-contiguous float64 (agents, 28) array.");
  m.def("state_into", &state_into, py::arg("state"), py::arg("out"),
        "Copy the state into out, a C-contiguous float64 array of 28.");
  m.def("field_table", &field_table,
        "{record name: [(field, kind, docstring, words), ...]} in declaration order, for Vec3, "
        "TyreCoefficients, VehicleParams and VehicleState; kind is Double, Enum, Tyre, Vector or "
        "Wheels; words say what the field is where the docstring gives only its unit.");
  m.def("state_from", &state_from, py::arg("values"),
        "A new state from a C-contiguous float64 array of 28.");
}
