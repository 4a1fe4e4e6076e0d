// Placing cars: the corners' quick inside test agrees with projecting every
// corner, and a batch gives the same bits on any number of threads.
#include "vorne/race/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "test_tracks.hpp"
#include "vorne/batch/worker_pool.hpp"

namespace vorne::race {
namespace {

// The flag from place_car is checked against a plain recomputation: each corner is projected by
// itself, without a hint, and put to inside_at. Whatever place_car skips to save work, it must not
// change the answer.
TEST(PlaceCar, OffTrackIsSomeCornerOffByItsFullProjection) {
  sim::Rng rng(5);
  int off = 0;
  int total = 0;
  for (const Track& tr : testing::test_tracks()) {
    for (int i = 0; i < 2000; ++i) {
      // Around the centreline, out to past the edges.
      const auto k = static_cast<std::size_t>(rng.uniform(0.0, static_cast<double>(tr.size())));
      // The offset runs along the vertex normal and is not scaled by the width. Random tracks are
      // at most 2 wide on a side, so 2.5 reaches past both edges.
      const double lateral = rng.uniform(-2.5, 2.5);
      const double x = tr.x[k] + lateral * tr.vnx[k];
      const double y = tr.y[k] + lateral * tr.vny[k];
      // The range goes beyond pi on both sides, so the wrap of the heading error is exercised too.
      const double yaw = rng.uniform(-4.0, 4.0);
      const Footprint fp{rng.uniform(0.1, 0.4), rng.uniform(0.1, 0.4), rng.uniform(0.05, 0.2)};
      // Half of the calls get the vertex the pose was made from, which is near but need not be the
      // nearest segment. The hint must not show in the result, because the projection it is
      // compared with below has none.
      const std::int64_t hint = rng.uniform() < 0.5 ? kNoHint : static_cast<std::int64_t>(k);
      const CarPlacement p = place_car(tr, x, y, yaw, fp, hint);
      bool any_off = false;
      for (std::size_t c = 0; c < kCorners; ++c) {
        const Projection q = project(tr, p.corners[2 * c], p.corners[2 * c + 1]);
        any_off = any_off || !inside_at(tr, q.d, q.segment, q.fraction);
      }
      EXPECT_EQ(p.off_track, any_off);
      const Projection cog = project(tr, x, y);
      EXPECT_EQ(p.at.segment, cog.segment);
      // Comparing bytes also tells 0.0 from -0.0, which == would take as equal.
      EXPECT_EQ(std::memcmp(&p.at.d, &cog.d, sizeof(double)), 0);
      EXPECT_EQ(p.cos_yaw, std::cos(yaw));
      EXPECT_EQ(p.heading_error, heading_error(tr, yaw, cog.segment));
      EXPECT_GE(p.heading_error, -3.141592653589793);
      // The range is half open, so a car facing exactly backwards has one value, -pi, and not two.
      EXPECT_LT(p.heading_error, 3.141592653589793);
      off += any_off ? 1 : 0;
      ++total;
    }
  }
  // Both outcomes were exercised.
  EXPECT_GT(off, total / 10);
  // Six tracks with 2000 poses each make 12000, so between 1200 and 10800 of them, both excluded,
  // must be off the track.
  EXPECT_LT(off, total * 9 / 10);
}

TEST(PlaceCar, CornersAreInFootprintOrderAndANonFinitePoseIsOffTrack) {
  double c[8];
  footprint_corners(1.0, 2.0, 0.0, 1.0, Footprint{0.3, 0.1, 0.2}, c);  // heading +y
  // The order is front left, front right, rear right, rear left, x before y. With the heading
  // along +y, left is -x, so the front left corner is (1.0 - 0.2, 2.0 + 0.3) = (0.8, 2.3).
  const double want[8] = {0.8, 2.3, 1.2, 2.3, 1.2, 1.9, 0.8, 1.9};
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(c[i], want[i]) << i;
  const Track tr = testing::bundled("oval").build();
  const CarPlacement p =
      place_car(tr, std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0, Footprint{0.2, 0.2, 0.1});
  EXPECT_TRUE(p.off_track);
  EXPECT_EQ(p.at.segment, -1);
  EXPECT_TRUE(std::isnan(p.at.s) && std::isnan(p.heading_error) && std::isnan(p.corners[0]));
}

TEST(PlaceCars, BitsDoNotDependOnTheThreadCount) {
  const Track tr = testing::bundled("hairpins").build();
  const std::size_t n = 513;
  sim::Rng rng(9);
  std::vector<double> x(n), y(n), yaw(n), front(n, 0.3), rear(n, 0.25), half(n, 0.15);
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(rng.uniform(0.0, static_cast<double>(tr.size())));
    x[i] = tr.x[k] + rng.uniform(-1.5, 1.5);
    y[i] = tr.y[k] + rng.uniform(-1.5, 1.5);
    yaw[i] = rng.uniform(-3.0, 3.0);
  }
  // One car without a usable pose sits among sound ones, so its NaN results take part in the
  // comparison of bits.
  x[7] = std::numeric_limits<double>::infinity();
  const CarPoses cars{n, x.data(), y.data(), yaw.data(), front.data(), rear.data(), half.data()};
  std::vector<std::vector<double>> results;
  for (unsigned threads : {1u, 2u, 3u}) {
    batch::WorkerPool pool(threads);
    std::vector<double> s(n), d(n), frac(n), herr(n), cs(n), sn(n), corners(8 * n);
    std::vector<std::int64_t> seg(n);
    std::vector<std::uint8_t> off(n);
    place_cars(tr, cars,
               Placements{s.data(), d.data(), seg.data(), frac.data(), herr.data(), cs.data(),
                          sn.data(), corners.data(), off.data()},
               &pool);
    std::vector<double> all = s;
    for (const auto* v : {&d, &frac, &herr, &cs, &sn, &corners})
      all.insert(all.end(), v->begin(), v->end());
    // Segment and flag fit in one number without loss while the flag is 0 or 1: segment 5 and off
    // gives 11, segment 5 and inside gives 10.
    for (std::size_t i = 0; i < n; ++i) all.push_back(static_cast<double>(seg[i] * 2 + off[i]));
    results.push_back(all);
    EXPECT_TRUE(off[7]);
  }
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), results[0].size());
    // The vectors' own == would fail here, because the NaNs of car 7 are not equal to themselves.
    EXPECT_EQ(std::memcmp(r.data(), results[0].data(), r.size() * sizeof(double)), 0);
  }
}

}  // namespace
}  // namespace vorne::race
