// vorne._records: what the vorne package needs to rebuild a record whose
// fields _vorne exposes read-only. It adds no names to _vorne; the record it
// returns is _vorne's own type, found through pybind11's shared type registry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>

#include "vorne/conventions.hpp"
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

}  // namespace

PYBIND11_MODULE(_records, m) {
  m.doc() = "Record constructors the vorne package uses for copies, pickles and from_dict.";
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
}
