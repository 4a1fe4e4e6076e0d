#pragma once

// The fields of the records that leave the core, declared once, in each record's
// declaration order: X(name, kind, doc, words). `kind` is one of
//   Double  a double;
//   Enum    an enumeration, stored as its std::int32_t value;
//   Tyre    a nested TyreCoefficients;
//   Vector  a nested Vec3;
//   Wheels  std::array<double, kWheelCount>.
// `doc` is the field's docstring in Python (empty: none), its unit in brackets.
// `words` says what the field is where `doc` gives only its unit, a formula or
// conditions (empty otherwise). A field's description is `words`, a space and
// `doc`: the one text that the struct's comments (scripts/field_comments.py),
// car files and the docs' parameter table use (vorne._value_fields.field_docs;
// tests hold them to it). `doc` itself is fixed: it is the bound docstring.
//
// The Python bindings of these records, the parameter digest, the record
// replayer and the vorne package's field tables (vorne._vorne_values.field_table,
// from which vorne.STATE_FIELDS, car files and plain dicts follow) all iterate
// these lists, so a new field is declared in its struct and here, and nowhere
// else. The static_asserts at the end hold each list to its struct: every
// field, in order, with nothing left between.

#include <cstddef>

#include "vorne/math.hpp"
#include "vorne/params.hpp"
#include "vorne/state.hpp"
#include "vorne/tyre.hpp"

#define VORNE_VEC3_FIELDS(X) \
  X(x, Double, "", "")       \
  X(y, Double, "", "")       \
  X(z, Double, "", "")

#define VORNE_TYRE_COEFFICIENTS_FIELDS(X)                                    \
  X(mu_y0, Double, "peak lateral friction at the nominal load [-]", "")      \
  X(mu_x0, Double, "peak longitudinal friction at the nominal load [-]", "") \
  X(k_mu, Double, "load sensitivity exponent, positive [-]", "")             \
  X(relax_length, Double, "relaxation length [m]", "")                       \
  X(shape_c, Double, "Magic Formula shape factor C, above 1 [-]", "")        \
  X(curvature_e, Double, "Magic Formula curvature factor E, at most 1 [-]", "")

#define VORNE_VEHICLE_PARAMS_FIELDS(X)                                                             \
  X(mass, Double, "total mass [kg]", "")                                                           \
  X(izz, Double, "yaw inertia [kg m^2]", "")                                                       \
  X(ixx, Double, "roll inertia, L3 [kg m^2]", "")                                                  \
  X(iyy, Double, "pitch inertia, L3 [kg m^2]", "")                                                 \
  X(lf, Double, "CoG to front axle [m]", "")                                                       \
  X(lr, Double, "CoG to rear axle [m]", "")                                                        \
  X(track_front, Double, "[m]", "front track width")                                               \
  X(track_rear, Double, "[m]", "rear track width")                                                 \
  X(h_cog, Double, "CoG height [m]. No effect below L2.", "")                                      \
  X(wheel_radius, Double, "[m]", "wheel radius")                                                   \
  X(c_alpha_f, Double, "front AXLE cornering stiffness, positive [N/rad]", "")                     \
  X(c_alpha_r, Double, "rear AXLE cornering stiffness, positive [N/rad]", "")                      \
  X(mu_clip, Double, "peak friction used to clip L1's linear tyre [-]", "")                        \
  X(tyre_front, Tyre, "front MF-lite coefficients. No effect below L2.", "")                       \
  X(tyre_rear, Tyre, "rear MF-lite coefficients. No effect below L2.", "")                         \
  X(c_kappa, Double,                                                                               \
    "longitudinal slip stiffness per tyre, positive [N per unit slip]. No effect below L2.", "")   \
  X(accel_max, Double, "command bound [m/s^2]. From L2 the ESC curve decides what is delivered.",  \
    "")                                                                                            \
  X(decel_max, Double,                                                                             \
    "command bound, positive magnitude [m/s^2]. From L2 the regen limit is usually the "           \
    "operative brake limit.",                                                                      \
    "")                                                                                            \
  X(v_max, Double, "[m/s]", "speed limit")                                                         \
  X(layout, Enum, "driven axles. No effect below L2.", "")                                         \
  X(differential, Enum, "axle torque split. No effect below L2.", "")                              \
  X(lsd_preload, Double,                                                                           \
    "LSD locking preload torque across the axle [N m]. Consumed only when differential is Lsd.",   \
    "")                                                                                            \
  X(torque_stall, Double,                                                                          \
    "total wheel torque at zero wheel speed, full throttle, at pack_nominal_v, before the "        \
    "current limit [N m]. No effect below L2.",                                                    \
    "")                                                                                            \
  X(omega_free, Double,                                                                            \
    "wheel speed at which drive torque reaches zero, at pack_nominal_v [rad/s]. No effect "        \
    "below L2.",                                                                                   \
    "")                                                                                            \
  X(torque_per_amp, Double,                                                                        \
    "wheel torque per ampere of motor current [N m/A]; what turns the current limits into "        \
    "torque caps. No effect below L2.",                                                            \
    "")                                                                                            \
  X(drive_efficiency, Double,                                                                      \
    "wheel power over battery-terminal power, in (0, 1] [-]. Loses power in both directions. "     \
    "No effect below L2.",                                                                         \
    "")                                                                                            \
  X(current_max, Double, "ESC drive current limit [A]. No effect below L2.", "")                   \
  X(regen_current_max, Double,                                                                     \
    "regen current limit [A]; the only brake the model has. No effect below L2.", "")              \
  X(pack_nominal_v, Double, "the voltage the ESC curve is stated at [V]. No effect below L2.", "") \
  X(pack_v_full, Double, "open-circuit voltage at soc 1 [V]. No effect below L2.", "")             \
  X(pack_v_empty, Double, "open-circuit voltage at soc 0 [V]. No effect below L2.", "")            \
  X(pack_capacity_ah, Double, "[A h]. No effect below L2.", "capacity")                            \
  X(pack_internal_resistance, Double, "[ohm]; produces sag under load. No effect below L2.",       \
    "internal resistance")                                                                         \
  X(steer_max, Double, "road wheel travel, symmetric magnitude [rad]", "")                         \
  X(steer_rate_max, Double, "servo slew limit [rad/s]. No effect below L2.", "")                   \
  X(steer_bandwidth, Double, "servo second-order natural frequency [rad/s]. No effect below L2.",  \
    "")                                                                                            \
  X(steer_damping, Double,                                                                         \
    "servo damping ratio [-]; below 1 the servo overshoots. No effect below L2.", "")              \
  X(drag_coeff, Double, "0.5 rho Cd A [kg/m]", "aerodynamic drag,")                                \
  X(roll_resist, Double, "[-]", "rolling resistance coefficient")                                  \
  X(provenance, Enum, "", "how these numbers were obtained; recorded, never read by a model")      \
  X(v_eps, Double, "slip-angle speed floor [m/s]. Numerical, not physical.", "")

#define VORNE_VEHICLE_STATE_FIELDS(X)                                     \
  X(pos, Vector, "world position of the CoG [m]", "")                     \
  X(yaw, Double, "heading, positive counter-clockwise [rad]", "")         \
  X(pitch, Double, "L3 only [rad]", "pitch angle,")                       \
  X(roll, Double, "L3 only [rad]", "roll angle,")                         \
  X(vel_body, Vector, "body-frame velocity: x forward, y left [m/s]", "") \
  X(rates, Vector, "body roll, pitch and yaw rate [rad/s]", "")           \
  X(omega_w, Wheels, "wheel speeds, L2 on", "")                           \
  X(steer, Double, "ACHIEVED road wheel angle [rad]", "")                 \
  X(steer_rate, Double, "L2 on [rad/s]", "road wheel angle rate,")        \
  X(soc, Double, "fraction in [0, 1]", "battery state of charge,")        \
  X(pack_v, Double, "[V]", "battery terminal voltage")                    \
  X(Fz, Wheels, "vertical tyre loads, L2 on [N]", "")                     \
  X(alpha_lag, Wheels, "lagged slip angle per wheel, L2 on [rad]", "")

namespace vorne::fields {

// Where a field sits in its record.
struct Slot {
  std::size_t offset;
  std::size_t size;
  // Alignment of the field's type, at least 1, so cover can divide by it.
  std::size_t align;
};

// True when the slots, in order, fill the record exactly: each starts where the
// one before ends (after its alignment) and the last ends at the record's end.
template <std::size_t N>
constexpr bool cover(const Slot (&slots)[N], std::size_t record_size, std::size_t record_align) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t start = (end + slots[i].align - 1) / slots[i].align * slots[i].align;
    if (slots[i].offset != start) return false;
    end = start + slots[i].size;
  }
  return (end + record_align - 1) / record_align * record_align == record_size;
}

#define VORNE_FIELD_SLOT(record, name) \
  Slot{offsetof(record, name), sizeof(record::name), alignof(decltype(record::name))},

#define VORNE_VEC3_SLOT(name, kind, doc, words) VORNE_FIELD_SLOT(Vec3, name)
#define VORNE_TYRE_SLOT(name, kind, doc, words) VORNE_FIELD_SLOT(TyreCoefficients, name)
#define VORNE_PARAMS_SLOT(name, kind, doc, words) VORNE_FIELD_SLOT(VehicleParams, name)
#define VORNE_STATE_SLOT(name, kind, doc, words) VORNE_FIELD_SLOT(VehicleState, name)

// The array length comes from the list, so cover's N follows when a field is added. With 8-byte
// doubles this becomes the slots {0, 8, 8}, {8, 8, 8} and {16, 8, 8}.
constexpr Slot kVec3Slots[] = {VORNE_VEC3_FIELDS(VORNE_VEC3_SLOT)};
constexpr Slot kTyreSlots[] = {VORNE_TYRE_COEFFICIENTS_FIELDS(VORNE_TYRE_SLOT)};
// A nested tyre counts as one slot of its full size; its inner fields are checked through
// kTyreSlots.
constexpr Slot kParamsSlots[] = {VORNE_VEHICLE_PARAMS_FIELDS(VORNE_PARAMS_SLOT)};
constexpr Slot kStateSlots[] = {VORNE_VEHICLE_STATE_FIELDS(VORNE_STATE_SLOT)};

#undef VORNE_VEC3_SLOT
#undef VORNE_TYRE_SLOT
#undef VORNE_PARAMS_SLOT
#undef VORNE_STATE_SLOT
#undef VORNE_FIELD_SLOT

// With those slots, end goes 0, 8, 16, 24, and 24 must equal sizeof(Vec3).
static_assert(cover(kVec3Slots, sizeof(Vec3), alignof(Vec3)),
              "VORNE_VEC3_FIELDS must list every field of Vec3, in order");
static_assert(cover(kTyreSlots, sizeof(TyreCoefficients), alignof(TyreCoefficients)),
              "VORNE_TYRE_COEFFICIENTS_FIELDS must list every field of TyreCoefficients, in order");
// Enums are where padding matters. layout and differential, 4 bytes each, fill 8 bytes together,
// so lsd_preload follows directly; provenance stands alone, so cover skips 4 bytes to reach v_eps.
static_assert(cover(kParamsSlots, sizeof(VehicleParams), alignof(VehicleParams)),
              "VORNE_VEHICLE_PARAMS_FIELDS must list every field of VehicleParams, in order");
// With Vec3 at 24 bytes and a Wheels array at 32, yaw is expected at 24, vel_body at 48, omega_w
// at 96 and Fz at 160, and the record ends at 224.
static_assert(cover(kStateSlots, sizeof(VehicleState), alignof(VehicleState)),
              "VORNE_VEHICLE_STATE_FIELDS must list every field of VehicleState, in order");

}  // namespace vorne::fields
