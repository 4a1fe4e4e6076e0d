// The Frenet projection through the tree against measuring every segment, bit
// for bit, with and without hints; known values; the inside test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "test_tracks.hpp"
#include "vorne/race/track.hpp"

namespace vorne::race {
namespace {

// Unlike ==, this takes two NaNs with the same bits as equal and tells 0.0 from -0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every segment, in index order, the first minimum: the projection's definition.
Projection project_every_segment(const Track& tr, double px, double py) {
  const std::size_t n = tr.size();
  double best = std::numeric_limits<double>::infinity();
  std::size_t bk = 0;
  double bt = 0.0, bqx = 0.0, bqy = 0.0;
  bool found = false;
  for (std::size_t k = 0; k < n; ++k) {
    const double rx = px - tr.x[k];
    const double ry = py - tr.y[k];
    // The foot of the perpendicular on the line through segment k, as a fraction: 0 at vertex k, 1
    // at the next vertex.
    double t = (rx * tr.ex[k] + ry * tr.ey[k]) / tr.len2[k];
    // Written as comparisons, the clamp turns a NaN into 0, and the order of the two steps settles
    // which bound it gets.
    t = t > 0.0 ? t : 0.0;
    t = t < 1.0 ? t : 1.0;
    const double qx = rx - t * tr.ex[k];
    const double qy = ry - t * tr.ey[k];
    const double d2 = qx * qx + qy * qy;
    // The strict comparison keeps the lowest index on a tie, and the tree search has to break ties
    // the same way. The flag lets segment 0 in even if its distance is infinite.
    if (!found || d2 < best) {
      found = true;
      best = d2;
      bk = k;
      bt = t;
      bqx = qx;
      bqy = qy;
    }
  }
  const std::size_t next = (bk + 1) % n;
  // At an end of the segment the sign comes from the vertex normal. On the 10 by 10 square, the
  // point (12, 0) is nearest to the corner (10, 0) with offset (2, 0). The normal of segment 0 is
  // (0, 1), which gives a dot product of 0 and so d = 0, as if the point were on the line; the
  // bisector gives -2.
  const double nx = bt <= 0.0 ? tr.vnx[bk] : (bt >= 1.0 ? tr.vnx[next] : tr.nx[bk]);
  const double ny = bt <= 0.0 ? tr.vny[bk] : (bt >= 1.0 ? tr.vny[next] : tr.ny[bk]);
  const double dot = bqx * nx + bqy * ny;
  const double side = dot > 0.0 ? 1.0 : (dot < 0.0 ? -1.0 : 0.0);
  double s = tr.s0[bk] + bt * tr.seg_len[bk];
  // The end of the last segment is the start of the first: on the square 30 + 1 * 10 = 40 becomes
  // 0, which keeps s below the length.
  if (s >= tr.length) s = s - tr.length;
  return Projection{s, side * std::sqrt(best), static_cast<std::int64_t>(bk), bt};
}

void expect_same(const Projection& a, const Projection& b, const char* what) {
  EXPECT_TRUE(same_bits(a.s, b.s)) << what << ": s " << a.s << " vs " << b.s;
  EXPECT_TRUE(same_bits(a.d, b.d)) << what << ": d " << a.d << " vs " << b.d;
  EXPECT_EQ(a.segment, b.segment) << what;
  EXPECT_TRUE(same_bits(a.fraction, b.fraction)) << what;
}

// Every point is projected four times against one reference. A hint may change how the search
// runs, but not a single bit of its result.
TEST(Project, TheTreeSearchGivesTheBitsOfMeasuringEverySegment) {
  sim::Rng rng(11);
  for (const Track& tr : testing::test_tracks()) {
    double lo_x = tr.x[0], hi_x = tr.x[0], lo_y = tr.y[0], hi_y = tr.y[0];
    for (std::size_t k = 0; k < tr.size(); ++k) {
      lo_x = std::min(lo_x, tr.x[k]);
      hi_x = std::max(hi_x, tr.x[k]);
      lo_y = std::min(lo_y, tr.y[k]);
      hi_y = std::max(hi_y, tr.y[k]);
    }
    std::vector<std::pair<double, double>> points;
    for (int i = 0; i < 3000; ++i) {
      points.emplace_back(rng.uniform(lo_x - 5.0, hi_x + 5.0), rng.uniform(lo_y - 5.0, hi_y + 5.0));
    }
    // Ties: the vertices themselves, points on the bisectors, and one far away.
    for (std::size_t k = 0; k < tr.size(); k += 7) {
      points.emplace_back(tr.x[k], tr.y[k]);
      points.emplace_back(tr.left_x[k], tr.left_y[k]);
      // On the outer side of a bend the nearest point is the vertex itself, so both segments that
      // share it compete at the same distance.
      points.emplace_back(tr.x[k] - 3.0 * tr.vnx[k], tr.y[k] - 3.0 * tr.vny[k]);
    }
    points.emplace_back(1e4, -1e4);
    for (const auto& [x, y] : points) {
      const Projection every = project_every_segment(tr, x, y);
      expect_same(project(tr, x, y), every, "no hint");
      const auto hint = static_cast<std::int64_t>(rng.uniform(0.0, static_cast<double>(tr.size())));
      expect_same(project(tr, x, y, hint), every, "random hint");
      expect_same(project(tr, x, y, every.segment), every, "right hint");
      // A hint beyond the last segment must not be used as an index; the result has to be that of
      // a call without one.
      expect_same(project(tr, x, y, static_cast<std::int64_t>(tr.size()) + 5), every, "bad hint");
    }
  }
}

TEST(Project, KnownValuesOnASquareAndNonFinitePoints) {
  const testing::Points sq{{0, 10, 10, 0}, {0, 0, 10, 10}, {1, 1, 1, 1}, {1, 1, 1, 1}};
  const Track tr = sq.build();
  const double xs[] = {5.0, 10.5, 5.0, -0.2, 0.0, 9.9};
  const double ys[] = {0.3, 5.0, 10.0, 5.0, 0.0, -0.4};
  const double s_want[] = {5.0, 15.0, 25.0, 35.0, 0.0, 9.9};
  // Left of the direction of travel is positive. The square runs counter-clockwise, so inside is
  // positive: (5, 0.3) has d = 0.3, while (10.5, 5) lies outside the second side with d = -0.5 and
  // s = 10 + 5 = 15.
  const double d_want[] = {0.3, -0.5, 0.0, -0.2, 0.0, -0.4};
  for (int i = 0; i < 6; ++i) {
    const Projection p = project(tr, xs[i], ys[i]);
    EXPECT_NEAR(p.s, s_want[i], 1e-12) << i;
    EXPECT_NEAR(p.d, d_want[i], 1e-12) << i;
    EXPECT_TRUE(inside_at(tr, p.d, p.segment, p.fraction)) << i;
  }
  // Outside a corner the offset is the distance to it, signed by the bisector.
  const Projection corner = project(tr, 11.0, -1.0);
  EXPECT_NEAR(corner.d, -std::sqrt(2.0), 1e-12);
  EXPECT_FALSE(inside_at(tr, corner.d, corner.segment, corner.fraction));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& [x, y] : {std::pair{nan, 0.0}, std::pair{0.0, inf}, std::pair{-inf, nan}}) {
    const Projection p = project(tr, x, y);
    EXPECT_EQ(p.segment, -1);
    EXPECT_TRUE(std::isnan(p.s) && std::isnan(p.d) && std::isnan(p.fraction));
    EXPECT_FALSE(inside_at(tr, p.d, p.segment, p.fraction));
  }
  // Segment -1 is what project returns for a non-finite point, so heading_error must accept it and
  // pass the NaN on.
  EXPECT_TRUE(std::isnan(heading_error(tr, 0.0, -1)));
}

// The right width grows from 1 to 3 along the first side, so it is 2 at x = 5. Offsets of -1.9 and
// -2.1 fall just on either side of that.
TEST(Project, WidthsInterpolateAlongASegment) {
  const testing::Points ramp{{0, 10, 10, 0}, {0, 0, 10, 10}, {1, 3, 1, 1}, {1, 1, 1, 1}};
  const Track tr = ramp.build();
  const Projection in = project(tr, 5.0, -1.9);
  const Projection out = project(tr, 5.0, -2.1);
  EXPECT_TRUE(inside_at(tr, in.d, in.segment, in.fraction));
  EXPECT_FALSE(inside_at(tr, out.d, out.segment, out.fraction));
}

}  // namespace
}  // namespace vorne::race
