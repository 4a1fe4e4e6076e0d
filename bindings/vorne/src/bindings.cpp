// The _vorne extension module: names, conversions, text representations and
// exception translation over vorne_core and vorne_sim, nothing more.
//
// Registration order matters: a default argument is converted when its
// function is registered, and a signature names a type by its Python name only
// if that type was registered earlier.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vorne/fields.hpp"
#include "vorne/integrator.hpp"
#include "vorne/math.hpp"
#include "vorne/params.hpp"
#include "vorne/sim/hash.hpp"
#include "vorne/sim/manifest.hpp"
#include "vorne/sim/manoeuvres.hpp"
#include "vorne/sim/rng.hpp"
#include "vorne/sim/simulation.hpp"
#include "vorne/sim/utf8.hpp"
#include "vorne/state.hpp"
#include "vorne/tyre.hpp"
#include "vorne/vehicle_model.hpp"
#include "vorne/version.hpp"

namespace py = pybind11;

using vorne::CombinedForce;
using vorne::DriveInput;
using vorne::MfLite;
using vorne::StepDiagnostics;
using vorne::Tier;
using vorne::TyreCoefficients;
using vorne::Vec3;
using vorne::VehicleModel;
using vorne::VehicleParams;
using vorne::VehicleState;
using vorne::sim::AgentManifest;
using vorne::sim::AgentSpec;
using vorne::sim::ConformanceSpec;
using vorne::sim::Rng;
using vorne::sim::RunManifest;
using vorne::sim::Simulation;
using vorne::sim::SimulationConfig;
using vorne::sim::StepSteerSpec;
using vorne::sim::TrajectoryHash;

namespace {

// Text representations use the classic locale and %g-style numbers whatever
// locale the host process has set.
std::ostringstream classic_stream() {
  std::ostringstream os;
  // The locale is set before any number goes in, since a new stream starts with the global one.
  // Under a locale with a decimal comma, Vec3(1.5, 2, 0) would otherwise print as Vec3(1,5, 2, 0),
  // which reads as four numbers.
  os.imbue(std::locale::classic());
  return os;
}

// Numbers keep the stream's default of six significant digits, so 0.1234567 prints as 0.123457.
// The text is for reading; a caller who needs the exact doubles takes them from the fields.
std::string repr_vec3(const Vec3& v) {
  std::ostringstream os = classic_stream();
  os << "Vec3(" << v.x << ", " << v.y << ", " << v.z << ")";
  return os.str();
}

// The labels are the keyword names of the Python constructor, so the text reads as a call that
// builds the same input, up to the rounding to six significant digits. Renaming an argument in
// register_state means renaming it here.
std::string repr_drive_input(const DriveInput& u) {
  std::ostringstream os = classic_stream();
  os << "DriveInput(steer_cmd=" << u.steer_cmd << ", accel_cmd=" << u.accel_cmd << ")";
  return os.str();
}

// One field of a record from the field lists of vorne/fields.hpp; a field
// without a docstring is bound without one.
template <class Class, class Record, class Field>
void bind_field(Class& cls, const char* name, Field Record::*member, const char* doc) {
  // The docstring is judged by its first character, so doc must point to a string and never be
  // null. An empty string is how a caller says there is none, as register_params does for
  // provenance.
  if (*doc == '\0') {
    // A field that is itself a bound class, such as a Vec3, is read as a reference into the
    // record, and that reference keeps the record alive. Assigning to a component through it
    // therefore changes the record and not a copy.
    cls.def_readwrite(name, member);
  } else {
    cls.def_readwrite(name, member, doc);
  }
}

// Three values stand for the whole set, so two parameter sets that differ elsewhere print alike.
// The wheelbase is computed by a call, not stored, which is why Python gets it as a read-only
// property.
std::string repr_params(const VehicleParams& p) {
  std::ostringstream os = classic_stream();
  os << "VehicleParams(mass=" << p.mass << ", wheelbase=" << p.wheelbase() << ", izz=" << p.izz
     << ")";
  return os.str();
}

std::string repr_state(const VehicleState& s) {
  std::ostringstream os = classic_stream();
  // Six significant digits, not six decimals: 123.4567 prints as 123.457 and 1234567 as
  // 1.23457e+06. Small differences between two states can vanish in this text, so compare the
  // fields or a hash instead.
  os.precision(6);
  os << "VehicleState(pos=(" << s.pos.x << ", " << s.pos.y << "), yaw=" << s.yaw << ", vel_body=("
     << s.vel_body.x << ", " << s.vel_body.y << "), yaw_rate=" << s.rates.z << ", steer=" << s.steer
     << ")";
  return os.str();
}

// The default z makes Vec3(1, 2) a planar vector. Length and iteration together let Python unpack
// one as x, y, z = v; the iterator walks a tuple of copied values, so a change to v during the
// loop does not show in it.
void register_vec3(py::module_& m) {
  py::class_<Vec3>(m, "Vec3", "Three doubles. ISO 8855: x forward, y left, z up.")
      .def(py::init<>())
      .def(py::init([](double x, double y, double z) {
             return Vec3{x, y, z};
           }),
           py::arg("x"), py::arg("y"), py::arg("z") = 0.0)
      .def_readwrite("x", &Vec3::x)
      .def_readwrite("y", &Vec3::y)
      .def_readwrite("z", &Vec3::z)
      .def("norm", &Vec3::norm)
      .def("__len__", [](const Vec3&) { return 3; })
      .def("__iter__", [](const Vec3& v) { return py::iter(py::make_tuple(v.x, v.y, v.z)); })
      .def("__repr__", &repr_vec3);
}

// These enums come before the structs and functions because later registrations lean on them:
// VehicleModel.create converts Integrator.RK4 to a Python object as its default argument. No
// values are exported to the module, so Python writes Tier.L1_Bicycle and not a bare L1_Bicycle.
void register_enums(py::module_& m) {
  py::enum_<Tier>(m, "Tier",
                  "Fidelity level, selected at construction. Not the roadmap phases P0-P5.")
      .value("L0_Kinematic", Tier::L0_Kinematic,
             "4 states. Ackermann geometry only. Mass, CoG, tyres and drivetrain have no effect on "
             "the trajectory, by design.")
      .value("L1_Bicycle", Tier::L1_Bicycle,
             "6 states. Sideslip, yaw dynamics, linear tyres clipped at the friction limit. No "
             "saturation shape, so no spin.")
      .value(
          "L2_DoubleTrack", Tier::L2_DoubleTrack,
          "13 states. Double-track: four contact patches with per-corner vertical loads, MF-lite "
          "tyres with a real peak and falling branch, combined slip, tyre relaxation, "
          "quasi-static load transfer, and the drivetrain: open/spool/LSD differential with 2WD "
          "or 4WD, ESC torque-speed curve with current and regen limits, battery sag and state "
          "of charge, and a slew-limited second-order steering servo. Braking is motor braking "
          "through the driven axle only. Still absent, deliberately: wheel rotational dynamics "
          "(no lockup or wheelspin events), a low-voltage cutoff, Ackermann geometry (parallel "
          "steer), and suspension.")
      .value("L3_Extended", Tier::L3_Extended,
             "Not implemented. Requesting it raises rather than silently substituting a lower "
             "tier.");

  py::enum_<vorne::Integrator>(m, "Integrator")
      .value("RK4", vorne::Integrator::kRK4, "Fourth order, four evaluations. Default.")
      .value("SemiImplicitEuler", vorne::Integrator::kSemiImplicitEuler,
             "Symplectic, one evaluation. Cheaper; first order.");

  py::enum_<vorne::Provenance>(m, "Provenance", "How a parameter set was obtained (NFR-08).")
      .value("Provisional", vorne::Provenance::kProvisional,
             "Literature- or plausibility-derived. Not measured.")
      .value("Identified", vorne::Provenance::kIdentified,
             "Fitted from vehicle data, with residuals.")
      .value("Measured", vorne::Provenance::kMeasured, "Directly measured.");

  py::enum_<vorne::DriveLayout>(
      m, "DriveLayout",
      "Which axles the motor drives. Modelled from L2; a 4WD centre is locked 50/50, because a "
      "typical 1/10-scale 4WD is a belt with no centre diff.")
      .value("RearWheelDrive", vorne::DriveLayout::kRearWheelDrive,
             "schema \"2WD_rear\"; the common competition layout")
      .value("FrontWheelDrive", vorne::DriveLayout::kFrontWheelDrive, "schema \"2WD_front\"")
      .value("AllWheelDrive", vorne::DriveLayout::kAllWheelDrive,
             "schema \"4WD\", locked centre, 50/50");

  py::enum_<vorne::Differential>(
      m, "Differential", "How the driven axle splits torque between its wheels. Modelled from L2.")
      .value("Open", vorne::Differential::kOpen, "equal torque; the weaker wheel caps both")
      .value("Spool", vorne::Differential::kSpool, "locked axle: one shared wheel speed")
      .value("Lsd", vorne::Differential::kLsd, "preloaded limited-slip; set lsd_preload");
}

// TyreCoefficients, MfLite and CombinedForce are registered ahead of the functions that take or
// return them, so that the generated signatures show Python names and not C++ ones. The first
// class is kept in a named variable because the field macro binds onto it.
void register_tyres(py::module_& m) {
  py::class_<TyreCoefficients> tyre(m, "TyreCoefficients");
  tyre.def(py::init<>());
// The field list calls this macro with four arguments for each entry, so all four must be accepted
// although kind and words go unused here. Stringizing the name gives the Python attribute exactly
// the C++ spelling.
#define VORNE_BIND_TYRE_FIELD(name, kind, doc, words) \
  bind_field(tyre, #name, &TyreCoefficients::name, doc);
  // A field added to the list is bound here with no further edit, while one that is renamed in the
  // list changes the Python attribute as well. MfLite has no such list in this function, so its
  // fields are bound by hand.
  VORNE_TYRE_COEFFICIENTS_FIELDS(VORNE_BIND_TYRE_FIELD)
#undef VORNE_BIND_TYRE_FIELD

  py::class_<MfLite>(
      m, "MfLite",
      "A built MF-lite tyre: the coefficients with the stiffness factor B derived and "
      "the reference load fixed.\n\nBuild one with vorne.make_mf_lite(); B is never "
      "taken from a file.")
      .def(py::init<>())
      .def_readwrite("b", &MfLite::b, "stiffness factor, derived from cornering stiffness [-]")
      .def_readwrite("c", &MfLite::c, "shape factor [-]")
      .def_readwrite("e", &MfLite::e, "curvature factor [-]")
      .def_readwrite("mu_y0", &MfLite::mu_y0, "peak lateral friction at fz_nom [-]")
      .def_readwrite("mu_x0", &MfLite::mu_x0, "peak longitudinal friction at fz_nom [-]")
      .def_readwrite("k_mu", &MfLite::k_mu, "load sensitivity exponent [-]")
      .def_readwrite("fz_nom", &MfLite::fz_nom,
                     "the static per-tyre load the coefficients are stated at [N]");

  // A result type: with no constructor bound, Python cannot make one, and its fields are
  // read-only. It has to precede friction_ellipse, which hands it back.
  py::class_<CombinedForce>(m, "CombinedForce",
                            "A tyre force pair after the friction budget has been spent.")
      .def_readonly("fx", &CombinedForce::fx, "longitudinal, positive forward [N]")
      .def_readonly("fy", &CombinedForce::fy, "lateral, positive left, ISO 8855 [N]")
      .def_readonly("saturated", &CombinedForce::saturated,
                    "the demand exceeded the ellipse and was scaled back");

  // The two stiffness conventions differ by a factor of two and nothing here checks which was
  // passed. An axle value of 100 N/rad in VehicleParams means 50 N/rad for c_alpha.
  m.def("make_mf_lite", &vorne::make_mf_lite, py::arg("coefficients"), py::arg("c_alpha"),
        py::arg("fz_nom"),
        "Build a tyre. c_alpha is the cornering stiffness of ONE tyre at fz_nom [N/rad]; a "
        "VehicleParams axle value is twice this. fz_nom is the static vertical load on that one "
        "tyre [N].\n\nThe stiffness factor B is derived here and is never read from a parameter "
        "set, so MF-lite reproduces the linear tyre exactly at small slip.");
  m.def("mf_lite_fy", &vorne::mf_lite_fy, py::arg("tyre"), py::arg("alpha"), py::arg("fz"),
        "Pure-slip lateral force [N] at slip angle alpha [rad] and vertical load fz [N]. ISO 8855: "
        "a positive slip angle gives a negative lateral force.");
  m.def("peak_lateral_force", &vorne::peak_lateral_force, py::arg("tyre"), py::arg("fz"),
        "Peak lateral force magnitude [N] at a vertical load [N]. Falls short of mu_y0 * fz above "
        "the nominal load, which is load sensitivity.");
  m.def("peak_longitudinal_force", &vorne::peak_longitudinal_force, py::arg("tyre"), py::arg("fz"),
        "Peak longitudinal force magnitude [N] at a vertical load [N].");
  m.def("cornering_stiffness_at_load", &vorne::cornering_stiffness_at_load, py::arg("tyre"),
        py::arg("fz"),
        "Cornering stiffness [N/rad] at a vertical load [N], positive: the slope of -Fy against "
        "alpha at the origin. The quantity a skidpad measures.");
  m.def("friction_ellipse", &vorne::friction_ellipse, py::arg("fx"), py::arg("fy"),
        py::arg("fx_max"), py::arg("fy_max"),
        "Spend one contact patch's budget on two demands. Returns the pair scaled back onto the "
        "ellipse when the demand exceeds it, and unchanged when it does not.");
}

// Binds the plain fields from the shared list, then the members that need code of their own. The
// enums must already be registered, because provenance is one of the fields and its type appears
// in the property signature.
void register_params(py::module_& m) {
  py::class_<VehicleParams> params(
      m, "VehicleParams",
      "The plain struct through which every parameter enters the core.\n\nSI units, ISO 8855 "
      "signs. "
      "Fields a given tier cannot represent have no effect on it, which is the specified behaviour "
      "and not an omission: at L0 and L1, changing h_cog changes nothing.\n\nUse vorne.load_car() "
      "to build one from a car directory.");
  params.def(py::init<>());
  // In declaration order, except that provenance is registered last, after v_eps.
#define VORNE_BIND_PARAMS_FIELD(name, kind, doc, words) \
  if (std::string_view(#name) != "provenance") bind_field(params, #name, &VehicleParams::name, doc);
  // The name test runs once for each field at import. It lets every field but provenance through,
  // and the explicit bind_field call below adds that one, so no attribute is defined twice. The
  // order of binding is the order in which help text lists them.
  VORNE_VEHICLE_PARAMS_FIELDS(VORNE_BIND_PARAMS_FIELD)
#undef VORNE_BIND_PARAMS_FIELD
  bind_field(params, "provenance", &VehicleParams::provenance, "");
  params.def_property_readonly("wheelbase", &VehicleParams::wheelbase, "[m]")
      .def(
          "validate",
          [](const VehicleParams& p) -> py::object {
            // The core answers with a null pointer for an acceptable set and with text otherwise.
            // The two branches return different Python types, which is why the lambda spells out
            // py::object as its return type.
            const char* why = vorne::validate(p);
            // Null has to be caught before py::str, which needs real text. Success is thus the
            // falsy answer in Python: the body of "if params.validate():" runs when the parameters
            // were refused.
            if (why == nullptr) return py::none();
            return py::str(why);
          },
          "None if the parameters describe a possible object, otherwise the reason. This is a "
          "physical sanity check, not schema validation: competition legality is vorne_schema's "
          "job.")
      .def("__repr__", &repr_params);
}

// One state class serves every tier, with its fields taken from the shared list and a few derived
// quantities added. Vec3 must be registered before any of this, since positions, velocities and
// rates are handed out as that type.
void register_state(py::module_& m) {
  py::class_<VehicleState> state(m, "VehicleState",
                                 "One state for every tier, so a controller moves between tiers "
                                 "unchanged. Trivially copyable.");
  state.def(py::init<>());
  // In declaration order, except that the per-wheel lists come after every other field.
#define VORNE_BIND_STATE_FIELD(name, kind, doc, words) \
  if ((std::string_view(#kind) == "Wheels") == wheels) \
    bind_field(state, #name, &VehicleState::name, doc);
  // The macro reads the loop variable by name, so it only compiles inside a loop that declares
  // wheels. The first pass binds the fields whose kind is not Wheels and the second binds the
  // rest; each field passes the test in exactly one of the two.
  for (const bool wheels : {false, true}) {
    VORNE_VEHICLE_STATE_FIELDS(VORNE_BIND_STATE_FIELD)
  }
#undef VORNE_BIND_STATE_FIELD
  // These three are read-only properties computed from the stored vectors; to change them, write
  // to vel_body or rates. Both copy forms return by value, so Python owns a separate object,
  // whereas plain assignment in Python only adds a second name for the same state.
  state
      .def_property_readonly(
          "yaw_rate", [](const VehicleState& s) { return s.yaw_rate(); }, "[rad/s]")
      .def_property_readonly(
          "vx", [](const VehicleState& s) { return s.vx(); }, "[m/s]")
      .def_property_readonly(
          "vy", [](const VehicleState& s) { return s.vy(); }, "[m/s]")
      .def("speed", &VehicleState::speed, "[m/s]")
      .def("sideslip", &VehicleState::sideslip,
           "body slip angle, positive when the velocity is to the left [rad]")
      .def(
          "copy", [](const VehicleState& s) { return s; },
          "A snapshot. The type is trivially copyable, so this is a memcpy.")
      .def("__copy__", [](const VehicleState& s) { return s; })
      .def("__repr__", &repr_state);

  // Registered here because policies return it and the model's step takes it. DriveInput() is
  // served by the first constructor, and DriveInput(0.1) by the second with an acceleration demand
  // of zero.
  py::class_<DriveInput>(m, "DriveInput",
                         "Commanded, pre-actuator. What was asked for, not what the car achieved.")
      .def(py::init<>())
      .def(py::init([](double steer_cmd, double accel_cmd) {
             // Aggregate initialisation goes by position. Both members are doubles, so reordering
             // them in the struct would still compile here and silently swap steering and
             // acceleration.
             return DriveInput{steer_cmd, accel_cmd};
           }),
           py::arg("steer_cmd") = 0.0, py::arg("accel_cmd") = 0.0)
      .def_readwrite("steer_cmd", &DriveInput::steer_cmd, "road wheel angle, positive left [rad]")
      .def_readwrite("accel_cmd", &DriveInput::accel_cmd,
                     "longitudinal acceleration demand [m/s^2]")
      .def("__repr__", &repr_drive_input);

  // Python creates an empty one, passes it to a step and reads it afterwards; the fields are
  // read-only because the native step fills them in. The tier is stored as another type in the
  // struct and cast back to the enum on reading, so Tier must be registered first.
  py::class_<StepDiagnostics>(
      m, "StepDiagnostics",
      "Optional per-step diagnostics (CORE-12): why the car did what it did.\n\nQuantities a tier "
      "cannot represent are NaN, never zero. A plot of L0 slip angles is empty, which is the "
      "correct answer to the question.")
      .def(py::init<>())
      .def_readonly("alpha", &StepDiagnostics::alpha, "per-wheel slip angle [rad]")
      .def_readonly("kappa", &StepDiagnostics::kappa, "per-wheel slip ratio [-]")
      .def_readonly("fx", &StepDiagnostics::fx, "[N]")
      .def_readonly("fy", &StepDiagnostics::fy, "[N]")
      .def_readonly("fz", &StepDiagnostics::fz, "[N]")
      .def_readonly("tyre_saturated", &StepDiagnostics::tyre_saturated)
      .def_readonly("alpha_front", &StepDiagnostics::alpha_front, "[rad]")
      .def_readonly("alpha_rear", &StepDiagnostics::alpha_rear, "[rad]")
      .def_readonly("fy_front", &StepDiagnostics::fy_front, "[N]")
      .def_readonly("fy_rear", &StepDiagnostics::fy_rear, "[N]")
      .def_readonly("fz_front", &StepDiagnostics::fz_front, "[N]")
      .def_readonly("fz_rear", &StepDiagnostics::fz_rear, "[N]")
      .def_readonly("ax", &StepDiagnostics::ax, "specific force [m/s^2]")
      .def_readonly("ay", &StepDiagnostics::ay, "specific force [m/s^2]")
      .def_readonly("load_transfer_long", &StepDiagnostics::load_transfer_long,
                    "[N]. NaN below L2, which cannot transfer load.")
      .def_readonly("load_transfer_lat", &StepDiagnostics::load_transfer_lat, "[N]. NaN below L2.")
      .def_readonly(
          "drive_torque", &StepDiagnostics::drive_torque,
          "total wheel torque the ESC delivered, after the curve, current and regen limits "
          "[N m]. Negative when braking. NaN below L2, which has no ESC.")
      .def_readonly("pack_current", &StepDiagnostics::pack_current,
                    "battery terminal current [A], positive discharging, negative charging under "
                    "regen. NaN below L2.")
      .def_readonly("steer_saturated", &StepDiagnostics::steer_saturated)
      .def_readonly("accel_saturated", &StepDiagnostics::accel_saturated)
      .def_readonly("speed_saturated", &StepDiagnostics::speed_saturated)
      .def_readonly("esc_saturated", &StepDiagnostics::esc_saturated,
                    "torque demand clipped by the ESC curve, current limit or regen limit. Always "
                    "False below L2.")
      .def_property_readonly(
          "tier", [](const StepDiagnostics& d) { return static_cast<Tier>(d.tier); },
          "which tier produced these numbers, so a plot cannot be mislabelled");
}

// There is no constructor: a model comes from create, which makes the checks. In step, None for
// diagnostics arrives as a null pointer, while None for the state or the input is refused with a
// TypeError because those two are references. The params property points into the model and keeps
// it alive.
void register_model(py::module_& m) {
  py::class_<VehicleModel>(m, "VehicleModel",
                           "One interface for every tier. step is const and allocates nothing.")
      .def_static("create", &VehicleModel::create, py::arg("tier"), py::arg("params"),
                  py::arg_v("integrator", vorne::Integrator::kRK4, "Integrator.RK4"),
                  "Raises ValueError if the tier is not implemented or the parameters are "
                  "physically impossible. An unimplemented tier is never silently substituted.")
      .def(
          "step",
          [](const VehicleModel& model, VehicleState& state, const DriveInput& input, double dt,
             StepDiagnostics* diagnostics) { model.step(state, input, dt, diagnostics); },
          py::arg("state"), py::arg("input"), py::arg("dt"), py::arg("diagnostics") = py::none(),
          "Advance state in place by dt. Passing diagnostics=None is the cheap path and does not "
          "change the trajectory.")
      .def_property_readonly("tier", &VehicleModel::tier)
      .def_property_readonly("integrator", &VehicleModel::integrator)
      .def_property_readonly("params", &VehicleModel::params,
                             py::return_value_policy::reference_internal)
      .def_property_readonly("state_dimension", &VehicleModel::state_dimension)
      .def("__repr__", [](const VehicleModel& model) {
        // The names come from the core's to_string, the same function the benchmarks use to build
        // their names. Text that parses this representation therefore depends on the core's
        // spelling and not on the names of the Python enums.
        return std::string("VehicleModel(tier=") + vorne::to_string(model.tier()) +
               ", integrator=" + vorne::to_string(model.integrator()) + ")";
      });
}

// Each pair of C++ overloads is bound under one Python name and told apart by the number of
// arguments. uniform() and uniform(lo, hi) both work, while uniform(1.0) fits neither and raises
// TypeError. A seed is an unsigned 64-bit value, so a negative one is refused as well.
void register_rng(py::module_& m) {
  py::class_<Rng>(m, "Rng",
                  "SplitMix64. Written out rather than taken from <random> because the standard "
                  "library's distributions are not specified to agree across implementations, "
                  "which would break the determinism claim.")
      .def(py::init<std::uint64_t>(), py::arg("seed") = 0)
      .def("next_u64", &Rng::next_u64)
      .def("uniform", py::overload_cast<>(&Rng::uniform), "[0, 1)")
      .def("uniform", py::overload_cast<double, double>(&Rng::uniform), py::arg("lo"),
           py::arg("hi"))
      .def("normal", py::overload_cast<>(&Rng::normal))
      .def("normal", py::overload_cast<double, double>(&Rng::normal), py::arg("mean"),
           py::arg("stddev"));

  m.def(
      "derive_seed", &vorne::sim::derive_seed, py::arg("master_seed"), py::arg("stream_index"),
      "One agent's stream seed. Mixed rather than added, so adjacent agents do not get correlated "
      "streams.");
}

// AgentManifest comes first because a RunManifest exposes its agents as objects of that class. All
// fields are read-only, and a vector among them is converted to a new Python list on each read, so
// editing that list leaves the manifest as it was.
void register_manifests(py::module_& m) {
  py::class_<AgentManifest>(m, "AgentManifest")
      .def_readonly("name", &AgentManifest::name)
      .def_readonly("tier", &AgentManifest::tier)
      .def_readonly("params_digest", &AgentManifest::params_digest)
      .def_readonly("seed", &AgentManifest::seed);

  py::class_<RunManifest>(m, "RunManifest",
                          "SIM-06. What was simulated and what it was simulated with. Its hash is "
                          "what two parties compare when they disagree about a result.")
      .def_readonly("vorne_core_version", &RunManifest::vorne_core_version)
      .def_readonly("schema_version", &RunManifest::schema_version)
      .def_readonly("dt", &RunManifest::dt)
      .def_readonly("steps", &RunManifest::steps)
      .def_readonly("integrator", &RunManifest::integrator)
      .def_readonly("master_seed", &RunManifest::master_seed)
      .def_readonly("agents", &RunManifest::agents)
      .def_readonly("compiler_id", &RunManifest::compiler_id)
      .def_readonly("compiler_version", &RunManifest::compiler_version)
      .def_readonly("cxx_flags", &RunManifest::cxx_flags)
      .def_readonly("build_type", &RunManifest::build_type)
      .def_readonly("system_name", &RunManifest::system_name)
      .def_readonly("system_processor", &RunManifest::system_processor)
      .def_readonly("git_sha", &RunManifest::git_sha)
      .def_readonly("libc_id", &RunManifest::libc_id,
                    "The C library the run executed against, read at run time. The trajectory hash "
                    "tracks libm, so a run that differs here was never entitled to agree.")
      .def_readonly("libc_version", &RunManifest::libc_version,
                    "Version as the library reports it, e.g. '2.39'. Empty on platforms that offer "
                    "no runtime version.")
      .def_readonly("trajectory_hash", &RunManifest::trajectory_hash)
      .def_readonly("agent_trajectory_hashes", &RunManifest::agent_trajectory_hashes)
      .def("configuration_digest", &RunManifest::configuration_digest,
           "Digest of the setup, excluding the result. Two runs whose digests agree should produce "
           "the same trajectory hash.")
      .def("to_json", &RunManifest::to_json)
      .def("write", &RunManifest::write, py::arg("path"),
           "False if the file could not be written; does not raise, so a run that finished still "
           "reports its result.");
}

// The native policy for a Python callable. It holds a strong reference to the
// callable; copies and destruction take the interpreter lock for the reference
// count, as the simulation may copy or drop a policy from native code.
class PythonPolicy {
 public:
  // Takes the reference over by moving it, so the count does not change here. The caller must hold
  // the interpreter lock, as the property setter that builds these does, because the argument
  // itself is a counted reference.
  explicit PythonPolicy(py::function fn) : fn_(std::move(fn)) {}
  PythonPolicy(const PythonPolicy& other) {
    // The lock is taken before the reference is copied, which is why fn_ is assigned in the body.
    // In an initialiser list the count would be raised before the lock was held.
    py::gil_scoped_acquire gil;
    fn_ = other.fn_;
  }
  // A move hands the pointer over and leaves the source null, so no count changes and no lock is
  // needed. The destructor has to cope with that null source.
  PythonPolicy(PythonPolicy&& other) noexcept = default;
  PythonPolicy& operator=(const PythonPolicy&) = delete;
  PythonPolicy& operator=(PythonPolicy&&) = delete;
  ~PythonPolicy() {
    // A moved-from policy holds nothing, so it can go without touching the interpreter at all.
    if (!fn_) return;
    py::gil_scoped_acquire gil;
    // The reference moves into a local declared after the lock. Locals die in reverse order, so
    // the count drops while the lock is still held. Left in fn_, the reference would be dropped
    // after this body had ended and given up the lock.
    py::function release(std::move(fn_));
  }

  // The state and stream go to Python as copies, unless a live view of that
  // very object exists, in which case pybind11 hands over the view itself.
  DriveInput operator()(const VehicleState& state, double time, Rng& rng) const {
    // Taking the lock again on a thread that already holds it is allowed, so this works both when
    // Python called the simulation and when native code did. It is held until the result has been
    // converted.
    py::gil_scoped_acquire gil;
    // A Python exception raised by the callable leaves here as a C++ exception that carries it,
    // and passes through the simulation on its way back to the Python caller.
    py::object result = fn_(state, time, rng);
    // pybind11 reports a None result as a failed reference cast, which its
    // dispatcher would turn into an argument-mismatch TypeError of the calling
    // method; a policy that returns nothing is a runtime fault of the policy.
    if (result.is_none()) throw std::runtime_error("");
    // The values are copied out while result still keeps the Python object alive. A returned tuple
    // or number is not converted: anything but a DriveInput makes the cast throw.
    return result.cast<DriveInput>();
  }

  // The callable, borrowed: what the garbage collector is shown.
  PyObject* callable() const { return fn_.ptr(); }

 private:
  // A strong reference, null once it has been moved out. The copy constructor and the destructor
  // are the places that change its count, and both hold the interpreter lock while they do.
  py::function fn_;
};

constexpr const char* kPolicyDoc =
    "callable(state, time, rng) -> DriveInput. Must be a pure function of those three if the run "
    "is to replay.";

// Python's garbage collector finds a reference cycle only through the
// references each object shows it. A policy that refers to its own simulation
// or spec (a closure reading other agents, say) forms such a cycle through the
// native policy objects, so both classes show their Python policies and can
// drop them when the collector breaks a cycle.
int visit_policy(const vorne::sim::Policy& policy, visitproc visit, void* arg) {
  // target gives null for an empty policy and for a native one, neither of which has a callable to
  // show. It matches the stored type exactly, so a PythonPolicy wrapped in a lambda would go
  // unseen here. Py_VISIT uses the names visit and arg and returns from this function itself if
  // visit gives nonzero.
  if (const PythonPolicy* python = policy.target<PythonPolicy>()) Py_VISIT(python->callable());
  return 0;
}

// A policy's release can run arbitrary Python (a __del__), which may read or
// assign the very slot being changed: the slot holds its new value before the
// old policy is released, when `replaced` goes out of scope.
void replace_policy(vorne::sim::Policy& slot, vorne::sim::Policy next) {
  // With A in the slot and B in next, the first swap leaves the slot empty and A in replaced, and
  // the second puts B in the slot. Only at the closing brace is A released, when anyone reading
  // the slot already finds B.
  vorne::sim::Policy replaced;
  replaced.swap(slot);
  slot.swap(next);
}

template <class T>
T* native_of(PyObject* self) {
  // The collector can visit an object between its allocation and the end of __init__, when there
  // is no native value to look at yet. Callers take the null result to mean there is nothing to
  // visit or clear.
  if (!py::detail::is_holder_constructed(self)) return nullptr;  // __init__ never ran or failed
  // Casting to a reference makes no copy, so the pointer is to the value the Python object owns.
  // It is borrowed and lasts no longer than self.
  return &py::cast<T&>(py::handle(self));
}

void show_policies_to_the_collector(PyHeapTypeObject* heap_type, traverseproc traverse,
                                    inquiry clear) {
  // Runs as the setup hook of the class, before Python finishes the type. The flag must be set by
  // then, because it decides that instances are allocated with the collector's header, and a type
  // with that flag must supply a traverse function.
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = traverse;
  type->tp_clear = clear;
}

int traverse_spec(PyObject* self, visitproc visit, void* arg) {
  // An instance of a class created at run time holds a reference to its type, and the collector
  // must be shown that one too. It comes before the native lookup so that a half-built object
  // still reports it.
  Py_VISIT(Py_TYPE(self));
  const AgentSpec* spec = native_of<AgentSpec>(self);
  return spec ? visit_policy(spec->policy, visit, arg) : 0;
}

int clear_spec(PyObject* self) {
  // Assigning null gives an empty policy, so after a clear the spec is still usable and its policy
  // property reads as None. Going through replace_policy matters here, since the release may run
  // Python that looks at this same spec.
  if (AgentSpec* spec = native_of<AgentSpec>(self)) replace_policy(spec->policy, nullptr);
  return 0;
}

int traverse_simulation(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const Simulation* sim = native_of<Simulation>(self);
  // Before __init__ has finished there are no agents, and the type reference visited above is all
  // the object holds.
  if (sim == nullptr) return 0;
  for (std::size_t i = 0; i < sim->agent_count(); ++i) {
    // A nonzero answer from the visitor means stop, and it has to be passed on unchanged at once.
    // The policies are only read here: a traverse must not alter the object or any reference
    // count.
    if (const int stop = visit_policy(sim->policy(i), visit, arg)) return stop;
  }
  return 0;
}

// Each policy is taken out before it is released, so whatever its release runs
// finds the simulation whole, that agent merely without a policy.
int clear_simulation(PyObject* self) {
  Simulation* sim = native_of<Simulation>(self);
  if (sim == nullptr) return 0;
  // The count is asked for again on each turn, because releasing a policy may run Python code that
  // reaches this simulation.
  for (std::size_t i = 0; i < sim->agent_count(); ++i) {
    // Python calls this function from C, which a C++ exception must not cross, so a refusal by
    // take_policy ends here and the loop goes on to the next agent.
    try {
      // The local takes ownership and dies at the end of the try block, so the policies are
      // released one at a time, each after its agent's slot has been emptied.
      const vorne::sim::Policy released = sim->take_policy(i);
    } catch (const std::exception&) {
      // Refused while a step is in progress; a simulation that is stepping is
      // reachable, so the collector does not clear it.
    }
  }
  return 0;
}

// JSON text must be UTF-8; bytes that are not would make a manifest no reader
// accepts, so a text field bound this way refuses them where they enter. Read
// and written as def_readwrite would, with the same signatures.
template <class Record>
py::class_<Record>& def_utf8_text(py::class_<Record>& cls, const char* name,
                                  std::string Record::*field, const char* what) {
  // The getter and setter are made by hand because the setter has a check to run. is_method ties
  // them to the class so that Python passes the object as the first argument, as it does for
  // ordinary properties.
  py::cpp_function get(
      [field](const Record& record) -> const std::string& { return record.*field; },
      py::is_method(cls));
  py::cpp_function set(
      [field, what](Record& record, const std::string& text) {
        // Python may pass bytes for a string argument, and those arrive unchecked: b"\xff" reaches
        // this test and fails, as that byte never occurs in UTF-8. The test precedes the
        // assignment, so a refused value leaves the old text in place. The exception surfaces as
        // ValueError.
        if (!vorne::sim::is_utf8(text)) {
          throw std::invalid_argument(std::string("vorne_sim: ") + what + " is not valid UTF-8");
        }
        record.*field = text;
      },
      py::is_method(cls));
  // The class is returned so that calls can be chained, as register_simulation does for AgentSpec.
  // The setter keeps what as a bare pointer for the life of the module, so callers must pass a
  // string literal or something that lasts as long.
  return cls.def_property(name, get, set, py::return_value_policy::reference_internal);
}

// The interpreter lock stays held for a whole run, so Python sees a Ctrl-C only
// when it is asked. Runs are made in parts of about this many agent steps (a
// few milliseconds of the costliest tier), asking before each part.
constexpr std::uint64_t kAgentStepsPerSignalCheck = 1024;

void raise_pending_signals() {
  // The call runs any waiting Python signal handler and gives nonzero if the handler raised, with
  // the Python error already set for error_already_set to pick up. Python runs handlers on the
  // main thread alone, so on other threads this finds nothing.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Whole steps only: an interrupted run stops between steps, every agent at the
// same completed step, and raises the handler's exception (KeyboardInterrupt).
void run_interruptibly(Simulation& sim, std::uint64_t steps) {
  // The body comes before the test, so run(0) still looks for a signal and calls run once with
  // zero steps.
  do {
    raise_pending_signals();
    // At least one, since the count divides the budget on the next line and a simulation may have
    // no agents.
    const std::uint64_t agents = std::max<std::uint64_t>(1, sim.agent_count());
    // With 10 agents, 1024 / 10 gives 102 steps a part, so 250 steps run as 102, 102 and 46. With
    // 3000 agents the division gives 0, which is raised to 1 so that the loop always moves on.
    const std::uint64_t part =
        std::min(steps, std::max<std::uint64_t>(1, kAgentStepsPerSignalCheck / agents));
    sim.run(part);
    // part is never more than steps, so the unsigned subtraction cannot wrap round. If a signal or
    // a policy raises, the parts already run stay done and the remainder is dropped.
    steps -= part;
  } while (steps > 0);
}

// SimulationConfig must come first because a default-built one becomes the default argument of
// Simulation's constructor, and AgentSpec before add_agent, which takes it. Both text fields that
// reach the manifest from here go through def_utf8_text.
void register_simulation(py::module_& m) {
  py::class_<SimulationConfig> config(m, "SimulationConfig");
  config.def(py::init<>())
      .def_readwrite("dt", &SimulationConfig::dt, "fixed step [s], default 1 kHz")
      .def_readwrite("integrator", &SimulationConfig::integrator)
      .def_readwrite("master_seed", &SimulationConfig::master_seed)
      .def_readwrite("hash_stride", &SimulationConfig::hash_stride);
  def_utf8_text(config, "schema_version", &SimulationConfig::schema_version, "schema_version");

  // A Python policy is held by the native function object through a strong
  // reference; pybind11 takes the interpreter lock to copy or release it.
  py::class_<AgentSpec> spec(m, "AgentSpec", py::custom_type_setup([](PyHeapTypeObject* type) {
                               // The spec can hold a Python callable, which may refer back to the
                               // spec, so the type takes part in garbage collection. The hook has
                               // to be given at class creation; it cannot be added to a finished
                               // class.
                               show_policies_to_the_collector(type, traverse_spec, clear_spec);
                             }));
  spec.def(py::init<>());
  def_utf8_text(spec, "name", &AgentSpec::name, "agent name")
      .def_readwrite("tier", &AgentSpec::tier)
      .def_readwrite("params", &AgentSpec::params)
      .def_readwrite("initial_state", &AgentSpec::initial_state)
      .def_property(
          "policy",
          [](const AgentSpec& self) -> py::object {
            // An empty native policy is shown as None, and assigning None makes it empty again, so
            // the property reads back what was set in that case.
            if (!self.policy) return py::none();
            // Each read wraps a copy of the policy in a new Python callable. It is therefore not
            // the same object as the function that was assigned, and it goes on calling the old
            // policy if the spec is given another one later.
            return py::cpp_function(vorne::sim::Policy(self.policy));
          },
          [](AgentSpec& self, std::optional<py::function> fn) {
            // The new policy is built in full before the slot is touched. None leaves it empty; a
            // value that is not callable is refused by the argument conversion and never gets this
            // far.
            vorne::sim::Policy next;
            if (fn) next = PythonPolicy(std::move(*fn));
            replace_policy(self.policy, std::move(next));
          },
          kPolicyDoc);

  using StateRef = VehicleState& (Simulation::*)(std::size_t);
  // With this policy, state, diagnostics, model and rng return views into the simulation, and each
  // view keeps the simulation alive. A state held across a step shows the new values, so take
  // state(i).copy() for a snapshot.
  const auto internal = py::return_value_policy::reference_internal;
  // The default config is one object made at import, but the constructor takes it by value, so
  // simulations do not share it. In the flat input log, with 3 agents, step 2 of agent 1 is entry
  // 2 * 3 + 1 = 7, both counted from zero; the log is returned as a copy.
  py::class_<Simulation>(m, "Simulation",
                         "N agents, one fixed step, in lockstep. Every policy sees the world as it "
                         "was at the start of the step, so a result cannot depend on the order "
                         "agents were added in.",
                         py::custom_type_setup([](PyHeapTypeObject* type) {
                           // The simulation holds the policies of its agents, so it needs the same
                           // treatment as a spec, with functions that go through all the agents.
                           show_policies_to_the_collector(type, traverse_simulation,
                                                          clear_simulation);
                         }))
      .def(py::init<SimulationConfig>(),
           py::arg_v("config", SimulationConfig(), "SimulationConfig()"))
      .def("add_agent", &Simulation::add_agent, py::arg("spec"),
           "Returns the agent's index. No upper bound on the count.")
      .def(
          "advance",
          [](Simulation& sim) {
            // The signal check precedes the step, so an interrupt raised here leaves every agent
            // where it was.
            raise_pending_signals();
            sim.advance();
          },
          "One step for every agent.")
      .def("run", &run_interruptibly, py::arg("steps"))
      .def(
          "run_for",
          [](Simulation& sim, double duration) {
            // The duration becomes a step count once, up front, and then takes the same path as
            // run, interrupt checks included. At dt = 0.001 s, a duration of 0.5 s is 500 steps.
            run_interruptibly(sim, sim.run_for_steps(duration));
          },
          py::arg("duration"), "Rounds to whole steps: a partial step would be a second step size.")
      .def("reset", &Simulation::reset,
           "Back to the initial states, clock, hashes and random streams. Does not rebuild the "
           "models, so a reset run is the same run.")
      .def(
          "replay", &Simulation::replay, py::arg("log"),
          "Re-run from a recorded input sequence, ignoring the policies. What a leaderboard appeal "
          "does when the policies are gone.")
      .def_property_readonly("agent_count", &Simulation::agent_count)
      .def_property_readonly("time", &Simulation::time, "steps * dt, never an accumulated sum [s]")
      .def_property_readonly("step_count", &Simulation::step_count)
      .def_property_readonly("dt", &Simulation::dt)
      .def("state", static_cast<StateRef>(&Simulation::state), py::arg("index"), internal)
      .def("diagnostics", &Simulation::diagnostics, py::arg("index"), internal)
      .def("model", &Simulation::model, py::arg("index"), internal)
      .def("rng", &Simulation::rng, py::arg("index"), internal)
      .def("trajectory_hash", &Simulation::trajectory_hash)
      .def("agent_trajectory_hash", &Simulation::agent_trajectory_hash, py::arg("index"))
      .def("manifest", &Simulation::manifest)
      .def("set_input_logging", &Simulation::set_input_logging, py::arg("enabled"))
      .def_property_readonly("input_logging", &Simulation::input_logging)
      .def(
          "input_log",
          [](const Simulation& sim) { return std::vector<DriveInput>(sim.input_log()); },
          "Flat, step-major: entry (step * agent_count + agent).");
}

// Follows register_simulation because make_conformance_run returns a Simulation. Each spec class
// is registered just before the function that uses a default-built one as its default argument; in
// the other order the module would fail to import.
void register_manoeuvres(py::module_& m) {
  py::class_<StepSteerSpec>(m, "StepSteerSpec")
      .def(py::init<>())
      .def_readwrite("target_speed", &StepSteerSpec::target_speed, "[m/s]")
      .def_readwrite("steer", &StepSteerSpec::steer, "[rad]")
      .def_readwrite("t_step", &StepSteerSpec::t_step, "[s]")
      .def_readwrite("speed_gain", &StepSteerSpec::speed_gain);

  // The returned native policy becomes a Python callable taking three
  // positional arguments.
  m.def("step_steer", &vorne::sim::step_steer,
        py::arg_v("spec", StepSteerSpec(), "StepSteerSpec()"),
        "The P0 exit-gate manoeuvre: straight run-up, then one steer step held to the end.");
  // A function pointer carries no default arguments, so the gain used by Python callers is the one
  // written here. Changing a default in the C++ header alone would leave this one as it is.
  m.def("hold_speed", &vorne::sim::hold_speed, py::arg("state"), py::arg("target"),
        py::arg("gain") = 4.0, "Proportional speed hold on the body longitudinal component.");

  // The call that takes this spec builds the simulation without running it for the caller to see;
  // the steps are made by a later run, as in the native benchmark, which builds one and then runs
  // 5000 steps.
  py::class_<ConformanceSpec>(m, "ConformanceSpec")
      .def(py::init<>())
      .def_readwrite("tier", &ConformanceSpec::tier)
      .def_readwrite("integrator", &ConformanceSpec::integrator)
      .def_readwrite("dt", &ConformanceSpec::dt)
      .def_readwrite("duration", &ConformanceSpec::duration)
      .def_readwrite("initial_speed", &ConformanceSpec::initial_speed)
      .def_readwrite("seed", &ConformanceSpec::seed);

  // The agent's policy stays native: running this scenario calls no Python.
  m.def("make_conformance_run", &vorne::sim::make_conformance_run,
        py::arg_v("spec", ConformanceSpec(), "ConformanceSpec()"),
        "The canonical scenario behind the published reference hashes. Uses the VehicleParams "
        "defaults, which are PROVISIONAL and describe no measured car: it is a determinism check, "
        "not a physics claim.");
}

// The three C++ overloads get three Python names, so the kind of update is stated by the caller
// and not left to argument conversion. FNV-1a folds its input in sequence, so the same values fed
// in another order give another hash.
void register_hash(py::module_& m) {
  py::class_<TrajectoryHash>(
      m, "TrajectoryHash",
      "FNV-1a 64 over the bit patterns of the state doubles. Chosen for being trivial to "
      "reimplement correctly elsewhere, since every binding must agree with it digit for digit. "
      "Not cryptographic and not used as such: it detects divergence, it does not resist forgery.")
      .def(py::init<>())
      .def("update", py::overload_cast<double>(&TrajectoryHash::update), py::arg("value"))
      .def("update_state", py::overload_cast<const VehicleState&>(&TrajectoryHash::update),
           py::arg("state"))
      .def("update_text", py::overload_cast<const std::string&>(&TrajectoryHash::update),
           py::arg("text"))
      .def("value", &TrajectoryHash::value)
      .def("hex", &TrajectoryHash::hex);

  m.def("hash_text", &vorne::sim::hash_text, py::arg("text"));
}

// Native checks throw these two; their messages reach Python unchanged. Every
// other exception goes on to pybind11's own translation, which re-raises a
// policy's Python exception as it was.
void register_exception_translator() {
  // pybind11 takes a plain function pointer of exactly this signature.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  py::register_exception_translator([](std::exception_ptr p) {
    // Rethrowing is the way to learn the type behind an exception_ptr. A type not caught here
    // leaves the lambda again, which tells pybind11 to try its next translator; returning normally
    // with a Python error set tells it the exception is dealt with.
    try {
      // Rethrowing a null exception_ptr is undefined, hence the test.
      if (p) std::rethrow_exception(p);
    } catch (const std::invalid_argument& e) {
      // The message is copied into a Python string at once, so it does not matter that the
      // exception object is gone after this block. The two caught types are siblings, neither
      // derived from the other, so the order of the handlers is free.
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    }
  });
}

}  // namespace

// The name given here must match the file name of the built extension, because Python derives the
// init function it looks for from that name. The body runs at import, and an exception thrown in
// it makes the import fail.
PYBIND11_MODULE(_vorne, m) {
  m.doc() =
      "Bindings for vorne_core and vorne_sim.\n\n"
      "Import the `vorne` package rather than this module directly; this is the extension it is "
      "built on.";
  // Both attributes hold the same core version string, one under the conventional Python name and
  // one that says which version it is.
  m.attr("__version__") = vorne::kVersion;
  m.attr("core_version") = vorne::kVersion;

  // Several of these calls depend on earlier ones: states need Vec3, models need the enums,
  // parameters and states, and the manoeuvres need Simulation. A new group belongs after the types
  // it names. The translator can come last, since it acts on later calls and not on registration.
  register_vec3(m);
  register_enums(m);
  register_tyres(m);
  register_params(m);
  register_state(m);
  register_model(m);
  register_rng(m);
  register_manifests(m);
  register_simulation(m);
  register_manoeuvres(m);
  register_hash(m);
  register_exception_translator();
}
