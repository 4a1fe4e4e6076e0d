// Building tracks: every fault of a centreline found and placed, the derived
// quantities, and the indexed crossing search against trying every pair.
#include "vorne/race/track.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_tracks.hpp"

namespace vorne::race {
namespace {

using testing::Points;

// Counter-clockwise from the origin, so left is inside.
Points square(double side = 10.0, double width = 1.0) {
  return Points{{0, side, side, 0},
                {0, 0, side, side},
                {width, width, width, width},
                {width, width, width, width}};
}

// Indices count from 0. For a crossing, point is the later segment and other the earlier one; the
// remaining faults leave other at 0.
struct FaultCase {
  const char* name;
  Points points;
  CentrelineFault fault;
  std::size_t point;
  std::size_t other;
};

TEST(CentrelineCheck, FindsEachFaultAtItsPoint) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In the underflow case the points differ, but 1e-200 squared is 0 in a double, so the segment
  // has no usable length. In the bow tie, segment 3 from (4, 4) to (0, 0) meets segment 1 from (4,
  // 0) to (0, 4) at (2, 2). With three points every two segments share a vertex, so there is no
  // pair to test for a crossing, and a flat triangle is reported as turning back.
  const std::vector<FaultCase> cases = {
      {"sound square", square(), CentrelineFault::kNone, 0, 0},
      {"NaN width",
       {{0, 4, 4, 0}, {0, 0, 4, 4}, {1, 1, nan, 1}, {1, 1, 1, 1}},
       CentrelineFault::kNonFinite,
       2,
       0},
      {"negative width",
       {{0, 4, 4, 0}, {0, 0, 4, 4}, {1, 1, 1, 1}, {1, 1, 1, -0.5}},
       CentrelineFault::kNegativeWidth,
       3,
       0},
      // Non-finite is looked for before size: a NaN on line 5 beats 1e200 on line 1.
      {"huge, then NaN",
       {{0, 1e200, 4, 0}, {0, 0, 4, nan}, {1, 1, 1, 1}, {1, 1, 1, 1}},
       CentrelineFault::kNonFinite,
       3,
       0},
      {"huge coordinate",
       {{0, 1e200, 1e200, 0}, {0, 0, 1e200, 1e200}, {1, 1, 1, 1}, {1, 1, 1, 1}},
       CentrelineFault::kTooLarge,
       1,
       0},
      {"huge width",
       {{0, 4, 4, 0}, {0, 0, 4, 4}, {1, 2e9, 1, 1}, {1, 1, 1, 1}},
       CentrelineFault::kTooLarge,
       1,
       0},
      {"two points", {{0, 1}, {0, 0}, {1, 1}, {1, 1}}, CentrelineFault::kTooFewPoints, 0, 0},
      {"repeat",
       {{0, 4, 4, 0}, {0, 0, 0, 4}, {1, 1, 1, 1}, {1, 1, 1, 1}},
       CentrelineFault::kRepeatsPoint,
       2,
       0},
      {"underflowing segment",
       {{0, 1e-200, 4, 0}, {0, 0, 4, 4}, {1, 1, 1, 1}, {1, 1, 1, 1}},
       CentrelineFault::kTooShort,
       1,
       0},
      // A bow tie: the segment from point 3 back to 0 crosses the one from 1 to 2.
      {"bow tie",
       {{0, 4, 0, 4}, {0, 0, 4, 4}, {1, 1, 1, 1}, {1, 1, 1, 1}},
       CentrelineFault::kCrossesItself,
       3,
       1},
      {"three collinear points",
       {{0, 1, 2}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}},
       CentrelineFault::kTurnsBack,
       0,
       0},
      {"collinear, off the axes",
       {{0.1, 0.2, 0.3}, {0.3, 0.6, 0.9}, {1, 1, 1}, {1, 1, 1}},
       CentrelineFault::kTurnsBack,
       0,
       0},
      // Four points turning back at point 1: segment 2 starts on segment 0.
      {"spike",
       {{0, 2, 1, 1}, {0, 0, 0, 5}, {1, 1, 1, 1}, {1, 1, 1, 1}},
       CentrelineFault::kCrossesItself,
       2,
       0},
  };
  for (const FaultCase& c : cases) {
    const CentrelineCheck check = c.points.check();
    EXPECT_EQ(check.fault, c.fault) << c.name << ": " << describe(check);
    if (c.fault == CentrelineFault::kNone) continue;
    EXPECT_EQ(check.point, c.point) << c.name;
    EXPECT_EQ(check.other, c.other) << c.name;
    // What check() reports, build() must refuse.
    EXPECT_THROW(c.points.build(), std::invalid_argument) << c.name;
  }
}

TEST(CentrelineCheck, IndexedCrossingSearchFindsThePairTryingEveryPairFinds) {
  // Random polygons, many of them crossing: the first pair in (i, j) order.
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    sim::Rng rng(seed);
    const auto n = static_cast<std::size_t>(rng.uniform(3.0, 60.0));
    Points p;
    for (std::size_t k = 0; k < n; ++k) {
      // A circle with some points thrown inwards or across.
      const double th = 6.283185307179586 * static_cast<double>(k) / static_cast<double>(n);
      // About one vertex in twenty leaves the circle. A negative radius puts it on the far side of
      // the centre, which makes crossings likely.
      const double r = rng.uniform() < 0.05 ? rng.uniform(-10.0, 10.0) : 10.0;
      p.x.push_back(r * std::cos(th));
      p.y.push_back(r * std::sin(th));
      p.w_right.push_back(1.0);
      p.w_left.push_back(1.0);
    }
    std::size_t first = n;
    std::size_t second = n;
    // Both indices start at n, meaning nothing found. The break below leaves only the inner loop;
    // this condition ends the outer one, so the first pair in order is kept.
    for (std::size_t i = 0; i < n && first == n; ++i) {
      // Neighbours share a vertex and would always count as meeting, so the search starts two
      // segments on.
      for (std::size_t j = i + 2; j < n; ++j) {
        // The first and the last segment are neighbours too, across the closing point.
        if (i == 0 && j == n - 1) continue;
        const auto at = [&](std::size_t k, bool end) { return end ? (k + 1) % n : k; };
        const double a1x = p.x[i], a1y = p.y[i], b1x = p.x[at(i, true)], b1y = p.y[at(i, true)];
        const double a2x = p.x[j], a2y = p.y[j], b2x = p.x[at(j, true)], b2y = p.y[at(j, true)];
        const auto orient = [](double ox, double oy, double ux, double uy, double qx, double qy) {
          // Positive if q lies left of the line from o to u, negative if right, 0 if on it: for
          // (0, 0), (4, 0) and (0, 4) it is 4 * 4 - 0 = 16.
          return (ux - ox) * (qy - oy) - (uy - oy) * (qx - ox);
        };
        // Needed for segments on one line, where all the orientations are 0 and the test below
        // holds even if they lie apart, such as 0 to 1 and 3 to 4 on the x axis.
        const bool overlap =
            std::max(a1x, b1x) >= std::min(a2x, b2x) && std::max(a2x, b2x) >= std::min(a1x, b1x) &&
            std::max(a1y, b1y) >= std::min(a2y, b2y) && std::max(a2y, b2y) >= std::min(a1y, b1y);
        // Each segment must have the other's ends on opposite sides of its line. The comparison
        // lets 0 through, so touching counts as crossing.
        const bool meet =
            orient(a1x, a1y, b1x, b1y, a2x, a2y) * orient(a1x, a1y, b1x, b1y, b2x, b2y) <= 0.0 &&
            orient(a2x, a2y, b2x, b2y, a1x, a1y) * orient(a2x, a2y, b2x, b2y, b1x, b1y) <= 0.0;
        if (overlap && meet) {
          first = i;
          second = j;
          break;
        }
      }
    }
    const CentrelineCheck check = p.check();
    if (first == n) {
      // Another fault may still be reported for such a polygon, so only a crossing is ruled out.
      EXPECT_NE(check.fault, CentrelineFault::kCrossesItself) << seed;
    } else {
      EXPECT_EQ(check.fault, CentrelineFault::kCrossesItself) << seed;
      EXPECT_EQ(check.point, second) << seed;
      EXPECT_EQ(check.other, first) << seed;
    }
  }
}

TEST(Track, DerivedQuantitiesOfASquare) {
  const Track t = square(10.0, 1.0).build();
  EXPECT_EQ(t.length, 40.0);
  EXPECT_EQ(t.s0, (std::vector<double>{0, 10, 20, 30}));
  EXPECT_EQ(t.heading[1], std::atan2(10.0, 0.0));
  EXPECT_EQ(t.min_width, 1.0);
  // The left edge of a counter-clockwise square lies inside it, on the bisectors.
  const double inset = 1.0 / std::sqrt(2.0);
  // An edge vertex lies one width from its centreline vertex, measured along the bisector: (0, 0)
  // moves by 1 to (0.707, 0.707) and not to (1, 1).
  EXPECT_NEAR(t.left_x[0], inset, 1e-12);
  EXPECT_NEAR(t.right_x[2], 10.0 + inset, 1e-12);
  EXPECT_EQ(t.edge_index.nodes.size(), 3u);  // two leaves of four under the root
  EXPECT_EQ(t.edge_index.nodes[1].end, 4u);  // no leaf holds both edges
  EXPECT_EQ(describe(square().check()), "a sound centreline");
}

TEST(Track, TreesCoverEverySegmentOnceAndBoxIt) {
  const Track t = testing::random_track(7, 1001).build();
  for (const SegmentTree* tree : {&t.centreline_index, &t.edge_index}) {
    // The edge tree covers the left and the right edge, so it holds twice as many segments as the
    // centreline.
    std::vector<int> seen(tree == &t.centreline_index ? t.size() : 2 * t.size(), 0);
    for (const SegmentTreeNode& node : tree->nodes) {
      EXPECT_LT(node.begin, node.end);
      // Node 0 is the root and nobody's child, so a left index of 0 marks a leaf.
      if (node.left != 0) {
        EXPECT_EQ(tree->nodes[node.left].begin, node.begin);
        // The children split their parent's range with no gap and no overlap.
        EXPECT_EQ(tree->nodes[node.left].end, tree->nodes[node.right].begin);
        EXPECT_EQ(tree->nodes[node.right].end, node.end);
        continue;
      }
      EXPECT_LE(node.end - node.begin, SegmentTree::kLeafSize);
      for (std::size_t k = node.begin; k < node.end; ++k) {
        ++seen[k];
        // Edge segments store both ends; a centreline segment ends at the next vertex, and the
        // last one wraps to the first.
        const double xs[2] = {tree == &t.edge_index ? t.edge_ax[k] : t.x[k],
                              tree == &t.edge_index ? t.edge_bx[k] : t.x[(k + 1) % t.size()]};
        for (double x : xs) {
          EXPECT_GE(x, node.box.min_x);
          EXPECT_LE(x, node.box.max_x);
        }
      }
    }
    // A count of 0 would be a segment that a search through the leaves never sees, and 2 one that
    // it measures twice.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
  }
}

}  // namespace
}  // namespace vorne::race
