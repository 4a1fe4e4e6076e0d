/*
 * Packs a vehicle state into a flat array of doubles and unpacks it again, with a layout chosen by
 * tier. The size, the names, the pose positions and the two copy directions all spell out the same
 * layout, so a reordered entry must change in all of them together. The copies write into the
 * caller's storage and check no bounds, so the caller sizes it from linear_state_size first.
 */
#include "vorne/control/linear_state.hpp"

#include <cmath>

namespace vorne::control {
namespace {

constexpr const char* kL0Names[] = {"speed", "pos.x", "pos.y", "yaw"};
constexpr const char* kL1Names[] = {"vel_body.x", "vel_body.y", "rates.z", "pos.x", "pos.y", "yaw"};
constexpr const char* kL2Names[] = {"vel_body.x",   "vel_body.y",   "rates.z",      "alpha_lag[0]",
                                    "alpha_lag[1]", "alpha_lag[2]", "alpha_lag[3]", "steer_rate",
                                    "soc",          "pos.x",        "pos.y",        "yaw",
                                    "steer"};

}  // namespace

std::size_t linear_state_size(Tier tier) {
  switch (tier) {
    case Tier::L0_Kinematic:
      return 4;
    case Tier::L1_Bicycle:
      return 6;
    case Tier::L2_DoubleTrack:
      return 13;
    default:
      // Zero marks a tier without a linear layout; the Linearizer constructor turns it into an
      // exception.
      return 0;
  }
}

const char* linear_state_name(Tier tier, std::size_t i) {
  // Also refuses every index for a tier of size zero, so the default branch below is reached only
  // by L2.
  if (i >= linear_state_size(tier)) return nullptr;
  switch (tier) {
    case Tier::L0_Kinematic:
      return kL0Names[i];
    case Tier::L1_Bicycle:
      return kL1Names[i];
    default:
      return kL2Names[i];
  }
}

PoseIndices pose_indices(Tier tier) {
  switch (tier) {
    case Tier::L0_Kinematic:
      return {1, 2, 3};
    case Tier::L1_Bicycle:
      return {3, 4, 5};
    default:
      return {9, 10, 11};
  }
}

void to_linear(Tier tier, const VehicleState& s, double* x) {
  switch (tier) {
    case Tier::L0_Kinematic:
      // The planar speed takes the sign of the forward velocity: (-3, 4) becomes -5, so reversing
      // survives although the sideways part is folded in.
      x[0] = std::copysign(s.vel_body.xy().norm(), s.vel_body.x);
      x[1] = s.pos.x;
      x[2] = s.pos.y;
      x[3] = s.yaw;
      return;
    case Tier::L1_Bicycle:
      x[0] = s.vel_body.x;
      x[1] = s.vel_body.y;
      x[2] = s.rates.z;
      x[3] = s.pos.x;
      x[4] = s.pos.y;
      x[5] = s.yaw;
      return;
    case Tier::L2_DoubleTrack:
      x[0] = s.vel_body.x;
      x[1] = s.vel_body.y;
      x[2] = s.rates.z;
      // The four lags fill entries 3 to 6; the fixed indices after them rely on that count.
      for (unsigned i = 0; i < kWheelCount; ++i) x[3 + i] = s.alpha_lag[i];
      x[7] = s.steer_rate;
      x[8] = s.soc;
      x[9] = s.pos.x;
      x[10] = s.pos.y;
      x[11] = s.yaw;
      x[12] = s.steer;
      return;
    default:
      return;
  }
}

// Fields outside the tier's layout, such as the wheel speeds, keep what *s already held, so the
// caller initialises it first.
void from_linear(Tier tier, const double* x, VehicleState* s) {
  switch (tier) {
    case Tier::L0_Kinematic:
      s->vel_body = Vec3{x[0], 0.0, 0.0};
      s->rates.z = 0.0;
      s->pos.x = x[1];
      s->pos.y = x[2];
      s->yaw = x[3];
      return;
    case Tier::L1_Bicycle:
      s->vel_body = Vec3{x[0], x[1], 0.0};
      s->rates.z = x[2];
      s->pos.x = x[3];
      s->pos.y = x[4];
      s->yaw = x[5];
      return;
    case Tier::L2_DoubleTrack:
      s->vel_body = Vec3{x[0], x[1], 0.0};
      s->rates.z = x[2];
      for (unsigned i = 0; i < kWheelCount; ++i) s->alpha_lag[i] = x[3 + i];
      s->steer_rate = x[7];
      s->soc = x[8];
      s->pos.x = x[9];
      s->pos.y = x[10];
      s->yaw = x[11];
      s->steer = x[12];
      return;
    default:
      return;
  }
}

}  // namespace vorne::control
