#include "vorne/load_transfer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "vorne/relaxation.hpp"

namespace {

using vorne::VehicleParams;
using vorne::WheelLoads;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

void expect_same_loads(const WheelLoads& a, const WheelLoads& b) {
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(a.fz[i], b.fz[i])) << i;
  EXPECT_TRUE(same_bits(a.fz_front, b.fz_front));
  EXPECT_TRUE(same_bits(a.fz_rear, b.fz_rear));
  EXPECT_TRUE(same_bits(a.transfer_long, b.transfer_long));
  EXPECT_TRUE(same_bits(a.transfer_lat, b.transfer_lat));
  EXPECT_EQ(a.wheel_lifted, b.wheel_lifted);
}

TEST(StaticLoads, SplitByLeverArms) {
  const WheelLoads w = vorne::static_loads(VehicleParams{});
  const double weight = 3.5 * vorne::kGravity;
  EXPECT_NEAR(weight, 34.3, 0.05);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(w.fz[i], 8.58, 0.005) << i;
  EXPECT_EQ(w.fz[0], w.fz[1]);
  EXPECT_EQ(w.fz[2], w.fz[3]);
  EXPECT_EQ(w.fz[0], 0.5 * w.fz_front);
  EXPECT_NEAR(w.fz_front + w.fz_rear, weight, 1e-13);
  EXPECT_EQ(w.transfer_long, 0.0);
  EXPECT_EQ(w.transfer_lat, 0.0);
  EXPECT_FALSE(w.wheel_lifted);

  // The axle nearer the CoG carries more.
  VehicleParams p;
  p.lf = 0.12;
  p.lr = 0.2;
  const WheelLoads rear_biased = vorne::static_loads(p);
  EXPECT_GT(rear_biased.fz_front, rear_biased.fz_rear);
  EXPECT_EQ(rear_biased.fz_front, ((3.5 * vorne::kGravity) * 0.2) * (1.0 / (0.12 + 0.2)));
}

TEST(QuasiStaticLoads, WithoutAccelerationEqualsStatic) {
  VehicleParams asym;
  asym.lf = 0.13;
  asym.lr = 0.19;
  asym.track_front = 0.25;
  for (const VehicleParams& p : {VehicleParams{}, asym}) {
    expect_same_loads(vorne::quasi_static_loads(p, 0.0, 0.0), vorne::static_loads(p));
    expect_same_loads(vorne::quasi_static_loads(p, -0.0, -0.0), vorne::static_loads(p));
  }
}

TEST(QuasiStaticLoads, TransferSignsAndBalance) {
  const VehicleParams p;
  const WheelLoads s = vorne::static_loads(p);
  const double weight = p.mass * vorne::kGravity;

  // Forward acceleration unloads the front; a leftward specific force (a left
  // turn) loads the right wheels.
  const WheelLoads w = vorne::quasi_static_loads(p, 3.0, 5.0);
  EXPECT_LT(w.fz_front, s.fz_front);
  EXPECT_GT(w.fz_rear, s.fz_rear);
  EXPECT_GT(w.transfer_long, 0.0);
  EXPECT_NEAR(w.transfer_long, ((3.5 * 3.0) * 0.06) / 0.32, 1e-12);
  EXPECT_GT(w.fz[vorne::kFrontRight], w.fz[vorne::kFrontLeft]);
  EXPECT_GT(w.fz[vorne::kRearRight], w.fz[vorne::kRearLeft]);
  EXPECT_GT(w.transfer_lat, 0.0);
  // Per axle: static mass share times ay times h over the track.
  const double dfz_lat = ((1.75 * 5.0) * 0.06) / 0.24;
  EXPECT_NEAR(w.fz[vorne::kFrontRight] - w.fz[vorne::kFrontLeft], 2.0 * dfz_lat, 1e-12);
  EXPECT_NEAR(w.transfer_lat, 2.0 * dfz_lat, 1e-12);
  EXPECT_NEAR((w.fz[0] + w.fz[1]) + (w.fz[2] + w.fz[3]), weight, 1e-12);
  EXPECT_FALSE(w.wheel_lifted);

  const WheelLoads m = vorne::quasi_static_loads(p, -3.0, -5.0);
  EXPECT_LT(m.transfer_long, 0.0);
  EXPECT_LT(m.transfer_lat, 0.0);
  EXPECT_GT(m.fz[vorne::kFrontLeft], m.fz[vorne::kFrontRight]);
}

struct ClampCase {
  const char* what;
  double ax, ay;
  double fl, fr, rl, rr;  // expected wheel loads; negative: not checked
  double front, rear;     // expected axle loads; negative: not checked
};

// Limits with the defaults: axle lift at g * l / h (about 26.2 m/s^2), wheel
// lift at g * track / (2 h) (about 19.6 m/s^2).
TEST(QuasiStaticLoads, ClampsWhenAnAxleOrWheelGoesLight) {
  const VehicleParams p;
  const double weight = p.mass * vorne::kGravity;
  const WheelLoads s = vorne::static_loads(p);
  EXPECT_NEAR(vorne::kGravity * p.lr / p.h_cog, 26.2, 0.05);
  EXPECT_NEAR(vorne::kGravity * p.track_front / (2.0 * p.h_cog), 19.6, 0.05);

  const std::vector<ClampCase> cases = {
      {"front axle lifts", 30.0, 0.0, 0.0, 0.0, 0.5 * weight, 0.5 * weight, 0.0, weight},
      {"front axle lifts, turning", 30.0, 4.0, 0.0, 0.0, -2, -2, 0.0, weight},
      {"rear axle lifts", -30.0, 0.0, 0.5 * weight, 0.5 * weight, 0.0, 0.0, weight, 0.0},
      {"left wheels lift", 0.0, 25.0, 0.0, s.fz_front, 0.0, s.fz_rear, s.fz_front, s.fz_rear},
      {"right wheels lift", 0.0, -25.0, s.fz_front, 0.0, s.fz_rear, 0.0, s.fz_front, s.fz_rear},
      // The lifted rear axle still goes through the wheel clamp.
      {"rear axle lifts, turning", -30.0, 25.0, -2, -2, 0.0, 0.0, weight, 0.0},
  };
  for (const ClampCase& c : cases) {
    const WheelLoads w = vorne::quasi_static_loads(p, c.ax, c.ay);
    const double want[4] = {c.fl, c.fr, c.rl, c.rr};
    for (int i = 0; i < 4; ++i) {
      if (want[i] >= 0.0) {
        EXPECT_EQ(w.fz[i], want[i]) << c.what << " wheel " << i;
      }
      EXPECT_GE(w.fz[i], 0.0) << c.what << " wheel " << i;
    }
    if (c.front >= 0.0) {
      EXPECT_EQ(w.fz_front, c.front) << c.what;
    }
    if (c.rear >= 0.0) {
      EXPECT_EQ(w.fz_rear, c.rear) << c.what;
    }
    EXPECT_EQ(w.transfer_long, s.fz_front - w.fz_front) << c.what;
    EXPECT_TRUE(w.wheel_lifted) << c.what;
  }

  // The rear wheels of the turning case with a lifted front: unclamped, each
  // half the weight shifted by the rear lateral transfer.
  const WheelLoads t = vorne::quasi_static_loads(p, 30.0, 4.0);
  EXPECT_EQ(t.transfer_long, s.fz_front);
  EXPECT_GT(t.fz[vorne::kRearRight], t.fz[vorne::kRearLeft]);
  EXPECT_NEAR(t.fz[vorne::kRearLeft] + t.fz[vorne::kRearRight], weight, 1e-12);

  // Just inside every limit nothing is clamped.
  EXPECT_FALSE(vorne::quasi_static_loads(p, 26.0, 0.0).wheel_lifted);
  EXPECT_FALSE(vorne::quasi_static_loads(p, -26.0, 0.0).wheel_lifted);
  EXPECT_FALSE(vorne::quasi_static_loads(p, 0.0, -19.0).wheel_lifted);
}

TEST(QuasiStaticLoads, NaNAccelerationIsNotClamped) {
  const WheelLoads w = vorne::quasi_static_loads(VehicleParams{}, kNaN, 0.0);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(w.fz[i])) << i;
  EXPECT_TRUE(std::isnan(w.transfer_long));
  EXPECT_FALSE(w.wheel_lifted);
  const WheelLoads l = vorne::quasi_static_loads(VehicleParams{}, 0.0, kNaN);
  EXPECT_FALSE(std::isnan(l.fz_front));
  EXPECT_TRUE(std::isnan(l.fz[vorne::kFrontLeft]));
  EXPECT_FALSE(l.wheel_lifted);
}

TEST(Relaxation, FollowsOverOneRelaxationLength) {
  EXPECT_EQ(vorne::relaxation_rate(0.1, 0.02, 2.0, 0.08), (2.0 / 0.08) * (0.1 - 0.02));
  // The direction of travel does not matter.
  EXPECT_EQ(vorne::relaxation_rate(0.1, 0.02, -2.0, 0.08),
            vorne::relaxation_rate(0.1, 0.02, 2.0, 0.08));
  // At rest, or when caught up, the lagged angle holds.
  EXPECT_EQ(vorne::relaxation_rate(0.3, -0.1, 0.0, 0.08), 0.0);
  EXPECT_EQ(vorne::relaxation_rate(0.3, 0.3, 5.0, 0.08), 0.0);
  EXPECT_LT(vorne::relaxation_rate(-0.2, 0.0, 1.0, 0.08), 0.0);
}

}  // namespace
