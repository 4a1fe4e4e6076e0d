#pragma once

#include <cstddef>

#include "vorne/state.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::control {

// The state a tier integrates, as a flat vector in the tier's own order (the
// order its integrator advances, velocities first), and its mapping to and
// from the VehicleState the tier steps. A controller that linearises or
// optimises works on this vector: it has no entries the tier ignores.
//
//   L0_Kinematic   speed, pos.x, pos.y, yaw                       (4)
//   L1_Bicycle     vel_body.x, vel_body.y, rates.z, pos.x, pos.y, yaw   (6)
//   L2_DoubleTrack vel_body.x, vel_body.y, rates.z, alpha_lag[0..3],
//                  steer_rate, soc, pos.x, pos.y, yaw, steer      (13)
//
// L0's speed is signed (negative reversing) and is what the step reads from
// vel_body: copysign(|vel_body.xy|, vel_body.x). L2's step also reads the
// wheel speeds the previous step reported (its ESC's torque-speed line); they
// are not integrated, so they are not in the vector but beside it.

inline constexpr std::size_t kMaxLinearState = 13;
inline constexpr std::size_t kInputSize = 2;  // steer_cmd, accel_cmd
inline constexpr std::size_t kWheelSpeedSize = kWheelCount;

// Entries of the vector; 0 for a tier this library does not know (L3).
std::size_t linear_state_size(Tier tier);

// Name of entry i, spelled as vorne.STATE_FIELDS spells the field it maps to
// ("speed" for L0's signed speed); null when i or the tier is out of range.
const char* linear_state_name(Tier tier, std::size_t i);

// Where the pose sits in the vector. Positions never enter a force and the
// heading only turns the position rates, which the linearisation relies on.
struct PoseIndices {
  std::size_t x = 0;    // pos.x [m]
  std::size_t y = 0;    // pos.y [m]
  std::size_t yaw = 0;  // heading [rad]
};
PoseIndices pose_indices(Tier tier);

// The vector of s; x has linear_state_size(tier) entries.
void to_linear(Tier tier, const VehicleState& s, double* x);

// Writes the tier's entries of x into *s and leaves every other field as it
// was (L0 writes vel_body as (speed, 0, 0) and rates.z as 0, which the next
// step reads exactly as that speed).
void from_linear(Tier tier, const double* x, VehicleState* s);

}  // namespace vorne::control
