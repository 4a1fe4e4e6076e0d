// The _vorne extension module: names, conversions, text representations and
// exception translation over vorne_core and vorne_sim, nothing more.
//
// Registration order matters: a default argument is converted when its
// function is registered, and a signature names a type by its Python name only
// if that type was registered earlier.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "vorne/integrator.hpp"
#include "vorne/params.hpp"
#include "vorne/vehicle_model.hpp"
#include "vorne/version.hpp"

namespace py = pybind11;

namespace {

void register_enums(py::module_& m) {
  py::enum_<vorne::Tier>(m, "Tier", "Fidelity level, selected at construction. Not the roadmap phases P0-P5.")
      .value("L0_Kinematic", vorne::Tier::L0_Kinematic,
             "4 states. Ackermann geometry only. Mass, CoG, tyres and drivetrain have no effect on "
             "the trajectory, by design.")
      .value("L1_Bicycle", vorne::Tier::L1_Bicycle,
             "6 states. Sideslip, yaw dynamics, linear tyres clipped at the friction limit. No "
             "saturation shape, so no spin.")
      .value("L2_DoubleTrack", vorne::Tier::L2_DoubleTrack,
             "13 states. Double-track: four contact patches with per-corner vertical loads, MF-lite "
             "tyres with a real peak and falling branch, combined slip, tyre relaxation, "
             "quasi-static load transfer, and the drivetrain: open/spool/LSD differential with 2WD "
             "or 4WD, ESC torque-speed curve with current and regen limits, battery sag and state "
             "of charge, and a slew-limited second-order steering servo. Braking is motor braking "
             "through the driven axle only. Still absent, deliberately: wheel rotational dynamics "
             "(no lockup or wheelspin events), a low-voltage cutoff, Ackermann geometry (parallel "
             "steer), and suspension.")
      .value("L3_Extended", vorne::Tier::L3_Extended,
             "Not implemented. Requesting it raises rather than silently substituting a lower "
             "tier.");

  py::enum_<vorne::Integrator>(m, "Integrator")
      .value("RK4", vorne::Integrator::kRK4, "Fourth order, four evaluations. Default.")
      .value("SemiImplicitEuler", vorne::Integrator::kSemiImplicitEuler,
             "Symplectic, one evaluation. Cheaper; first order.");

  py::enum_<vorne::Provenance>(m, "Provenance", "How a parameter set was obtained (NFR-08).")
      .value("Provisional", vorne::Provenance::kProvisional,
             "Literature- or plausibility-derived. Not measured.")
      .value("Identified", vorne::Provenance::kIdentified, "Fitted from vehicle data, with residuals.")
      .value("Measured", vorne::Provenance::kMeasured, "Directly measured.");

  py::enum_<vorne::DriveLayout>(
      m, "DriveLayout",
      "Which axles the motor drives. Modelled from L2; a 4WD centre is locked 50/50, because a "
      "typical 1/10-scale 4WD is a belt with no centre diff.")
      .value("RearWheelDrive", vorne::DriveLayout::kRearWheelDrive,
             "schema \"2WD_rear\"; the common competition layout")
      .value("FrontWheelDrive", vorne::DriveLayout::kFrontWheelDrive, "schema \"2WD_front\"")
      .value("AllWheelDrive", vorne::DriveLayout::kAllWheelDrive, "schema \"4WD\", locked centre, 50/50");

  py::enum_<vorne::Differential>(m, "Differential",
                                 "How the driven axle splits torque between its wheels. Modelled from L2.")
      .value("Open", vorne::Differential::kOpen, "equal torque; the weaker wheel caps both")
      .value("Spool", vorne::Differential::kSpool, "locked axle: one shared wheel speed")
      .value("Lsd", vorne::Differential::kLsd, "preloaded limited-slip; set lsd_preload");
}

// Native checks throw these two; their messages reach Python unchanged.
void register_exception_translator() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::invalid_argument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    }
  });
}

}  // namespace

PYBIND11_MODULE(_vorne, m) {
  m.doc() =
      "Bindings for vorne_core and vorne_sim.\n\n"
      "Import the `vorne` package rather than this module directly; this is the extension it is "
      "built on.";
  m.attr("__version__") = vorne::kVersion;
  m.attr("core_version") = vorne::kVersion;

  register_enums(m);

  register_exception_translator();
}
