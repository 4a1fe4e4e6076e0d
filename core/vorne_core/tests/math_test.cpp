#include "vorne/math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using vorne::clamp;
using vorne::Vec2;
using vorne::Vec3;
using vorne::wrap_to_pi;

constexpr double kPi = 3.141592653589793;

TEST(Clamp, BoundsAndNaN) {
  EXPECT_EQ(clamp(5.0, -1.0, 1.0), 1.0);
  EXPECT_EQ(clamp(-5.0, -1.0, 1.0), -1.0);
  EXPECT_EQ(clamp(0.25, -1.0, 1.0), 0.25);
  EXPECT_EQ(clamp(1.0, -1.0, 1.0), 1.0);
  EXPECT_TRUE(std::isnan(clamp(std::nan(""), -1.0, 1.0)));
}

TEST(WrapToPi, KeepsBothEndsAndFoldsOutsideValues) {
  EXPECT_EQ(wrap_to_pi(kPi), kPi);
  EXPECT_EQ(wrap_to_pi(-kPi), -kPi);
  EXPECT_NEAR(wrap_to_pi(4.0), 4.0 - 2.0 * kPi, 1e-15);
  EXPECT_LT(wrap_to_pi(4.0), -2.28);
  // Just above pi comes back just above -pi.
  const double above = std::nextafter(kPi, 4.0);
  EXPECT_LT(wrap_to_pi(above), -3.14);
  EXPECT_TRUE(std::isnan(wrap_to_pi(std::nan(""))));
}

TEST(WrapToPi, IsNotTheIdentityInRange) {
  // The sin/cos round trip on the GNU C library loses one ulp here; every
  // stored yaw is this result, so it must not be short-circuited.
  EXPECT_EQ(wrap_to_pi(0.1), std::nextafter(0.1, 0.0));
}

TEST(Vec, NormsAreComputedDifferently) {
  const Vec3 v{3.0, -4.0, 12.0};
  EXPECT_EQ(v.norm(), 13.0);
  EXPECT_EQ(v.xy().norm(), 5.0);
  // Vec2::norm is hypot, exact where the naive square root is not.
  const Vec2 w{1e200, 1e200};
  EXPECT_TRUE(std::isfinite(w.norm()));
  EXPECT_EQ(w.norm(), std::hypot(1e200, 1e200));
  const Vec3 big{1e200, 1e200, 0.0};
  EXPECT_TRUE(std::isinf(big.norm()));
}

TEST(Vec, Operations) {
  const Vec3 a{1.0, 2.0, 3.0};
  const Vec3 b{4.0, 5.0, 6.0};
  const Vec3 c = a.cross(b);
  EXPECT_EQ(c.x, -3.0);
  EXPECT_EQ(c.y, 6.0);
  EXPECT_EQ(c.z, -3.0);
  EXPECT_EQ(a.dot(b), 32.0);
  EXPECT_EQ(a.squared_norm(), 14.0);
  Vec3 d = a + b * 2.0 - (-a);
  EXPECT_EQ(d.x, 10.0);
  EXPECT_EQ(d.z, 18.0);
  d -= a;
  d *= 0.5;
  d += Vec3{1.0, 1.0, 1.0};
  EXPECT_EQ(d.y, 7.0);
  const Vec2 p{1.0, 2.0};
  const Vec2 q{3.0, 5.0};
  EXPECT_EQ(p.cross(q), -1.0);
  EXPECT_EQ(p.dot(q), 13.0);
  EXPECT_EQ((p - q).squared_norm(), 13.0);
  Vec2 r = -p;
  r += q;
  r -= Vec2{1.0, 1.0};
  r *= 2.0;
  EXPECT_EQ(r.x, 2.0);
  EXPECT_EQ(r.y, 4.0);
}

}  // namespace
