#pragma once

#include <gtest/gtest.h>

#include "vorne/state.hpp"

namespace vorne::testing {

// A state with every field away from its default, so a step that writes a
// field it should leave alone shows it.
inline VehicleState state_with_every_field_set(double vy, double yaw_rate) {
  VehicleState s;
  s.pos.z = 1.5;
  s.pitch = 0.1;
  s.roll = -0.2;
  s.vel_body = {2.0, vy, 7.0};
  s.rates = {3.0, 4.0, yaw_rate};
  s.omega_w = {1.0, 2.0, 3.0, 4.0};
  s.steer_rate = 9.0;
  s.soc = 0.5;
  s.pack_v = 10.0;
  s.Fz = {5.0, 6.0, 7.0, 8.0};
  s.alpha_lag = {0.1, 0.2, 0.3, 0.4};
  return s;
}

// L0 and L1 leave the fields of the upper tiers as they were and zero the
// out-of-plane components they write.
inline void expect_only_planar_fields_written(const VehicleState& before, const VehicleState& s) {
  EXPECT_EQ(s.pos.z, before.pos.z);
  EXPECT_EQ(s.pitch, before.pitch);
  EXPECT_EQ(s.roll, before.roll);
  EXPECT_EQ(s.omega_w, before.omega_w);
  EXPECT_EQ(s.soc, before.soc);
  EXPECT_EQ(s.pack_v, before.pack_v);
  EXPECT_EQ(s.Fz, before.Fz);
  EXPECT_EQ(s.alpha_lag, before.alpha_lag);
  EXPECT_EQ(s.vel_body.z, 0.0);
  EXPECT_EQ(s.rates.x, 0.0);
  EXPECT_EQ(s.rates.y, 0.0);
  EXPECT_EQ(s.steer_rate, 0.0);
}

}  // namespace vorne::testing
