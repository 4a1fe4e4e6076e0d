// Contacts: the separating-axis test on chosen cases, and the sweep against
// testing every pair.
#include "vorne/race/contacts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "vorne/race/placement.hpp"
#include "vorne/sim/rng.hpp"

namespace vorne::race {
namespace {

std::vector<double> rect(double x, double y, double yaw, double front = 0.2, double rear = 0.2,
                         double half = 0.1) {
  std::vector<double> c(8);
  footprint_corners(x, y, std::cos(yaw), std::sin(yaw), Footprint{front, rear, half}, c.data());
  return c;
}

TEST(RectanglesTouch, SeparatingAxisCases) {
  const std::vector<double> a = rect(0.0, 0.0, 0.0);
  struct Case {
    const char* name;
    std::vector<double> b;
    bool touching;
  };
  // Rectangle a spans -0.2..0.2 by -0.1..0.1, so a centre 0.4 ahead just touches. In the diagonal
  // case the axis-aligned boxes overlap, but along b's long axis the centres are about 0.460 apart
  // while the half extents add up to about 0.412.
  const std::vector<Case> cases = {
      {"overlapping", rect(0.3, 0.0, 0.0), true},
      {"touching end to end", rect(0.4, 0.0, 0.0), true},
      {"a hair apart", rect(0.4 + 1e-12, 0.0, 0.0), false},
      {"side by side, touching", rect(0.0, 0.2, 0.0), true},
      {"crossed, centres apart", rect(0.0, 0.25, 1.5707963267948966), true},
      // Corner towards corner, within both boxes' reach but apart.
      {"diagonal gap", rect(0.40, 0.25, 0.7853981633974483), false},
      {"inside", rect(0.0, 0.0, 0.3, 0.05, 0.05, 0.02), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rectangles_touch(a.data(), c.b.data()), c.touching) << c.name;
    // The answer must not depend on which rectangle comes first.
    EXPECT_EQ(rectangles_touch(c.b.data(), a.data()), c.touching) << c.name;
  }
}

TEST(FindContacts, TheSweepFindsThePairsOfTestingEveryPair) {
  sim::Rng rng(3);
  for (int round = 0; round < 20; ++round) {
    // At least one car, so n / 2 is a valid index; a single car is the case with no pairs.
    const std::size_t n = 1 + static_cast<std::size_t>(rng.uniform(0.0, 150.0));
    std::vector<double> corners;
    std::vector<std::int64_t> group;
    for (std::size_t k = 0; k < n; ++k) {
      const std::vector<double> c =
          rect(rng.uniform(0.0, 6.0), rng.uniform(0.0, 3.0), rng.uniform(-3.2, 3.2));
      corners.insert(corners.end(), c.begin(), c.end());
      group.push_back(static_cast<std::int64_t>(rng.uniform(0.0, 3.0)));
    }
    // Just one of the car's eight numbers is NaN, which must be enough to keep it out of all
    // contacts.
    corners[8 * (n / 2)] = std::numeric_limits<double>::quiet_NaN();  // a diverged car
    // A null group means that every pair may touch; otherwise just cars of the same group can.
    for (const bool grouped : {false, true}) {
      std::vector<std::uint8_t> hit(n);
      const std::vector<ContactPair> pairs =
          find_contacts(corners.data(), grouped ? group.data() : nullptr, n, hit.data());
      std::vector<ContactPair> want;
      std::vector<std::uint8_t> want_hit(n, 0);
      // The reference runs through the pairs in rising (i, j) order, so the comparison below also
      // pins the order in which the sweep returns them.
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
          if (i == n / 2 || j == n / 2 || (grouped && group[i] != group[j])) continue;
          if (rectangles_touch(&corners[8 * i], &corners[8 * j])) {
            want.push_back(ContactPair{i, j});
            want_hit[i] = want_hit[j] = 1;
          }
        }
      }
      // ASSERT stops the test on a mismatch, so the loop below cannot read past the end of pairs.
      ASSERT_EQ(pairs.size(), want.size());
      for (std::size_t p = 0; p < want.size(); ++p) {
        EXPECT_EQ(pairs[p].first, want[p].first);
        EXPECT_EQ(pairs[p].second, want[p].second);
      }
      // Compares unmarked cars too, so the diverged car must have a 0 here.
      EXPECT_EQ(hit, want_hit);
    }
  }
}

}  // namespace
}  // namespace vorne::race
