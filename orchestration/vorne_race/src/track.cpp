// Building a track: the checks of a centreline, then the derived arrays and
// the two segment trees. Every derived quantity is one formula per entry, in
// the order the package's documentation gives, so its bits do not depend on
// how many points there are or where they lie.
#include "vorne/race/track.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorne/race/segment_tree.hpp"

namespace vorne::race {

namespace {

// Turns within this much of a half turn count as turning back: the bisector
// of the two normals is then shorter than rounding can resolve.
constexpr double kTurnBackBisector = 1e-9;

// Twice the signed area of the triangle o, u, q: positive when q lies to the left of the line from
// o to u, 0 when on it. For o = (0, 0), u = (1, 0) and q = (0, 1) it is 1.
double orient(double ox, double oy, double ux, double uy, double qx, double qy) {
  return (ux - ox) * (qy - oy) - (uy - oy) * (qx - ox);
}

// Whether segments (a1, b1) and (a2, b2) touch or cross: their boxes overlap
// and each one's ends are not strictly on one side of the other's line.
bool segments_meet(double a1x, double a1y, double b1x, double b1y, double a2x, double a2y,
                   double b2x, double b2y) {
  // Needed for segments on one line, whose four orientations are all 0: (0, 0)-(1, 0) and (2,
  // 0)-(3, 0) would pass the sign tests, but their boxes do not overlap. Equality counts as
  // overlap, so that touching ends are found.
  const bool overlap =
      std::max(a1x, b1x) >= std::min(a2x, b2x) && std::max(a2x, b2x) >= std::min(a1x, b1x) &&
      std::max(a1y, b1y) >= std::min(a2y, b2y) && std::max(a2y, b2y) >= std::min(a1y, b1y);
  if (!overlap) return false;
  const double o1 = orient(a1x, a1y, b1x, b1y, a2x, a2y);
  const double o2 = orient(a1x, a1y, b1x, b1y, b2x, b2y);
  const double o3 = orient(a2x, a2y, b2x, b2y, a1x, a1y);
  const double o4 = orient(a2x, a2y, b2x, b2y, b1x, b1y);
  // A product is negative when the two ends lie on opposite sides and 0 when one of them is on the
  // line.
  return o1 * o2 <= 0.0 && o3 * o4 <= 0.0;
}

// Segment k runs from (ax[k], ay[k]) to (bx[k], by[k]); the four arrays have equal length, the
// layout build_segment_tree reads.
struct Segments {
  std::vector<double> ax, ay, bx, by;
};

// Joins each point to the next and the last to the first, so n points give n segments and the
// input must not repeat its first point at the end.
Segments closed_polyline(const double* x, const double* y, std::size_t n) {
  Segments s;
  s.ax.assign(x, x + n);
  s.ay.assign(y, y + n);
  s.bx.resize(n);
  s.by.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t next = k + 1 == n ? 0 : k + 1;
    s.bx[k] = x[next];
    s.by[k] = y[next];
  }
  return s;
}

// The first pair (i, j), i < j, of segments that are not neighbours and meet,
// in (i, j) order; found by asking the tree, for each i, which boxes overlap i's.
bool first_crossing(const Segments& seg, const SegmentTree& tree, std::size_t& first,
                    std::size_t& second) {
  // The tree must be built over these same segments and not be empty, as the search starts at node
  // 0 without asking. first and second are set only when the result is true.
  const std::size_t n = seg.ax.size();
  std::vector<std::uint32_t> stack;
  stack.reserve(SegmentTree::kMaxDepth * 2);
  for (std::size_t i = 0; i < n; ++i) {
    const Box b{std::min(seg.ax[i], seg.bx[i]), std::min(seg.ay[i], seg.by[i]),
                std::max(seg.ax[i], seg.bx[i]), std::max(seg.ay[i], seg.by[i])};
    // The lowest partner of i found so far; n stands for none. Partners below i need no search, as
    // that pair was tried when the lower one was i.
    std::size_t best = n;
    stack.assign(1, 0);
    while (!stack.empty()) {
      const SegmentTreeNode& node = tree.nodes[stack.back()];
      stack.pop_back();
      // Only segments after i + 1 that could beat the best so far.
      if (node.end <= i + 2 || node.begin >= best) continue;
      // Strict comparisons keep boxes that only touch, in line with segments_meet.
      if (node.box.min_x > b.max_x || node.box.max_x < b.min_x || node.box.min_y > b.max_y ||
          node.box.max_y < b.min_y) {
        continue;
      }
      // Node 0 is the root and never a child, so a left of 0 marks a leaf.
      if (node.left == 0) {
        for (std::size_t j = std::max<std::size_t>(node.begin, i + 2); j < node.end && j < best;
             ++j) {
          // Segments 0 and n - 1 share point 0 and would always meet. In a triangle this leaves no
          // pair to test at all.
          if (i == 0 && j == n - 1) continue;  // neighbours across the closing point
          if (segments_meet(seg.ax[i], seg.ay[i], seg.bx[i], seg.by[i], seg.ax[j], seg.ay[j],
                            seg.bx[j], seg.by[j])) {
            best = j;
          }
        }
      } else {
        // The right child goes on first, so the left one, with the lower segments, is searched
        // first. An early hit lowers best and prunes more of what is left.
        stack.push_back(node.right);
        stack.push_back(node.left);
      }
    }
    // i rises, so the first i with a partner gives the first pair in order.
    if (best < n) {
      first = i;
      second = best;
      return true;
    }
  }
  return false;
}

// Squared distance between two boxes; 0 when they overlap.
double box_gap2(const Box& a, const Box& b) {
  // At most one of the two differences is positive, and the 0.0 covers overlap: x ranges 0 to 1
  // and 3 to 4 give dx = 2.
  const double dx = std::max({0.0, b.min_x - a.max_x, a.min_x - b.max_x});
  const double dy = std::max({0.0, b.min_y - a.max_y, a.min_y - b.max_y});
  return dx * dx + dy * dy;
}

// Lists, for every leaf of the centreline tree, the leaves whose boxes lie within reach, itself
// included. Node i's list is neighbours[neighbour_offset[i]] up to neighbour_offset[i + 1], hence
// the one extra offset. centreline_index and scale must be set before the call.
void link_neighbours(Track& t, double max_width) {
  const auto& nodes = t.centreline_index.nodes;
  t.leaf_of_segment.assign(t.size(), 0);
  t.neighbour_offset.assign(nodes.size() + 1, 0);
  t.neighbours.clear();
  // Reach enough for a car a couple of metres off either edge; widened a
  // little so that the rounding of the box gaps never drops a neighbour.
  t.neighbour_reach = 2.0 * max_width + 4.0;
  // A widest side of 5 m gives a neighbour_reach of 14 m. The margin grows with scale because the
  // rounding of a gap grows with the coordinates.
  const double reach = t.neighbour_reach * (1.0 + 1e-9) + 1e-9 * t.scale;
  const double reach2 = reach * reach;
  std::vector<std::uint32_t> stack;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    t.neighbour_offset[i] = static_cast<std::uint32_t>(t.neighbours.size());
    const SegmentTreeNode& leaf = nodes[i];
    // Inner nodes have had their offset written already, so they get an empty list and the offsets
    // stay in step with the node numbers.
    if (leaf.left != 0) continue;
    for (std::size_t k = leaf.begin; k < leaf.end; ++k) {
      t.leaf_of_segment[k] = static_cast<std::uint32_t>(i);
    }
    stack.assign(1, 0);
    while (!stack.empty()) {
      const std::uint32_t m = stack.back();
      stack.pop_back();
      // A parent's box contains its children's, so its gap is never the larger one and pruning
      // here loses no leaf.
      if (box_gap2(leaf.box, nodes[m].box) > reach2) continue;
      if (nodes[m].left == 0) {
        t.neighbours.push_back(m);
      } else {
        stack.push_back(nodes[m].right);
        stack.push_back(nodes[m].left);
      }
    }
  }
  // Closes the last node's list.
  t.neighbour_offset[nodes.size()] = static_cast<std::uint32_t>(t.neighbours.size());
}

}  // namespace

// Returns the first fault in a fixed order of checks, each of which relies on those before it: the
// geometry needs finite values and three points, and the bisector test divides by lengths already
// known not to be 0. A fault of the whole input that comes later in the order is reported only
// when the earlier checks pass at every point.
CentrelineCheck check_centreline(const double* x, const double* y, const double* w_right,
                                 const double* w_left, std::size_t n) {
  CentrelineCheck check;
  const auto fault = [&](CentrelineFault f, std::size_t point, std::size_t other = 0) {
    check.fault = f;
    check.point = point;
    check.other = other;
    return check;
  };
  for (std::size_t k = 0; k < n; ++k) {
    const bool finite = std::isfinite(x[k]) && std::isfinite(y[k]) && std::isfinite(w_right[k]) &&
                        std::isfinite(w_left[k]);
    if (!finite) return fault(CentrelineFault::kNonFinite, k);
    // Comes after the finite test because a NaN would pass this comparison. A width of 0 is
    // accepted.
    if (w_right[k] < 0.0 || w_left[k] < 0.0) return fault(CentrelineFault::kNegativeWidth, k);
  }
  // A loop of its own, so that a non-finite or negative value anywhere is reported before a value
  // that is too large at an earlier point.
  for (std::size_t k = 0; k < n; ++k) {
    if (std::fabs(x[k]) > kMaxCoordinate || std::fabs(y[k]) > kMaxCoordinate ||
        w_right[k] > kMaxCoordinate || w_left[k] > kMaxCoordinate) {
      return fault(CentrelineFault::kTooLarge, k);
    }
  }
  if (n < 3) return fault(CentrelineFault::kTooFewPoints, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t next = k + 1 == n ? 0 : k + 1;
    // Reports the second of the two points. If the last point equals the first, that is point 0,
    // so a loop closed by hand is refused.
    if (x[k] == x[next] && y[k] == y[next]) return fault(CentrelineFault::kRepeatsPoint, next);
  }
  // Different points can still fail here: 1e-160 m apart, the squared length is about 1e-320,
  // below the smallest normal double.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t next = k + 1 == n ? 0 : k + 1;
    const double ex = x[next] - x[k];
    const double ey = y[next] - y[k];
    // A squared length below the smallest normal double has lost its digits.
    if (!(ex * ex + ey * ey >= DBL_MIN)) return fault(CentrelineFault::kTooShort, next);
  }
  const Segments seg = closed_polyline(x, y, n);
  const SegmentTree tree =
      build_segment_tree(seg.ax.data(), seg.ay.data(), seg.bx.data(), seg.by.data(), n, {});
  std::size_t i = 0;
  std::size_t j = 0;
  // The later segment is reported as the point and the earlier one as the other, the order
  // describe puts them in.
  if (first_crossing(seg, tree, i, j)) return fault(CentrelineFault::kCrossesItself, j, i);
  // first_crossing skips neighbours, so a fold at a single point is caught only here. The sum of
  // the two unit normals has length 2 going straight on, about 1.41 at a right angle and 0 at a
  // full reversal. build_track divides by this same length.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t prev = k == 0 ? n - 1 : k - 1;
    const std::size_t next = k + 1 == n ? 0 : k + 1;
    const double e0x = x[k] - x[prev];
    const double e0y = y[k] - y[prev];
    const double e1x = x[next] - x[k];
    const double e1y = y[next] - y[k];
    const double l0 = std::sqrt(e0x * e0x + e0y * e0y);
    const double l1 = std::sqrt(e1x * e1x + e1y * e1y);
    const double vx = -e1y / l1 + -e0y / l0;
    const double vy = e1x / l1 + e0x / l0;
    if (!(std::sqrt(vx * vx + vy * vy) > kTurnBackBisector)) {
      return fault(CentrelineFault::kTurnsBack, k);
    }
  }
  return check;
}

// Turns a check into the text build_track throws. The faults that concern the whole line leave the
// point number out.
std::string describe(const CentrelineCheck& check) {
  const std::string at = "point " + std::to_string(check.point) + ": ";
  switch (check.fault) {
    case CentrelineFault::kNone:
      return "a sound centreline";
    case CentrelineFault::kNonFinite:
      return at + "non-finite coordinate or width";
    case CentrelineFault::kNegativeWidth:
      return at + "negative width";
    case CentrelineFault::kTooLarge:
      return at + "coordinate or width beyond 1e9 m";
    case CentrelineFault::kTooFewPoints:
      return "too few points (a closed track needs at least 3)";
    case CentrelineFault::kRepeatsPoint:
      return at + "repeats the point before it";
    case CentrelineFault::kTooShort:
      return at + "too close to the point before it to measure the segment between them";
    case CentrelineFault::kCrossesItself:
      return at + "the centreline crosses itself: the segment from this point to the next " +
             "meets the one from point " + std::to_string(check.other) + " to the point after it";
    case CentrelineFault::kTurnsBack:
      return at + "the centreline turns back on itself: the segments before and after this " +
             "point run in opposite directions";
  }
  // Reached only by a value outside the cases; without a default label, compilers can warn when a
  // new fault has no case.
  return "unknown fault";
}

// Checks first and throws std::invalid_argument, so the arithmetic below meets no zero length and
// no vanishing bisector. Segment quantities come first, then those of the points, then the trees,
// as each stage reads the one before.
Track build_track(const double* x, const double* y, const double* w_right, const double* w_left,
                  std::size_t n) {
  const CentrelineCheck check = check_centreline(x, y, w_right, w_left, n);
  if (check.fault != CentrelineFault::kNone) throw std::invalid_argument(describe(check));
  Track t;
  t.x.assign(x, x + n);
  t.y.assign(y, y + n);
  t.w_right.assign(w_right, w_right + n);
  t.w_left.assign(w_left, w_left + n);
  for (auto* v : {&t.ex, &t.ey, &t.len2, &t.seg_len, &t.s0, &t.nx, &t.ny, &t.heading, &t.vnx,
                  &t.vny, &t.left_x, &t.left_y, &t.right_x, &t.right_y}) {
    v->resize(n);
  }
  double largest = 0.0;
  double longest = 0.0;
  double running = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t next = k + 1 == n ? 0 : k + 1;
    t.ex[k] = x[next] - x[k];
    t.ey[k] = y[next] - y[k];
    t.len2[k] = t.ex[k] * t.ex[k] + t.ey[k] * t.ey[k];
    t.seg_len[k] = std::sqrt(t.len2[k]);
    // Distance along the centreline at the start of segment k. A square with sides of 10 m gets 0,
    // 10, 20 and 30, and a length of 40.
    t.s0[k] = running;
    running = running + t.seg_len[k];
    // The segment's direction turned a quarter turn to the left: along (1, 0) the normal is (0,
    // 1).
    t.nx[k] = -t.ey[k] / t.seg_len[k];
    t.ny[k] = t.ex[k] / t.seg_len[k];
    t.heading[k] = std::atan2(t.ey[k], t.ex[k]);
    largest = std::max({largest, std::fabs(x[k]), std::fabs(y[k])});
    longest = std::max(longest, t.seg_len[k]);
  }
  t.length = t.s0[n - 1] + t.seg_len[n - 1];
  double min_width = w_right[0];
  double max_width = w_right[0];
  // Cannot be merged into the loop above: point 0 needs the normal of segment n - 1.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t prev = k == 0 ? n - 1 : k - 1;
    const double vx = t.nx[k] + t.nx[prev];
    const double vy = t.ny[k] + t.ny[prev];
    const double vnorm = std::sqrt(vx * vx + vy * vy);
    // The unit bisector of the two normals at the point. Where normals (0, 1) and (-1, 0) meet it
    // is about (-0.71, 0.71), and a w_left of 2 puts the left edge point 2 m along it. The width
    // is measured along the bisector, not square to either segment.
    t.vnx[k] = vx / vnorm;
    t.vny[k] = vy / vnorm;
    t.left_x[k] = x[k] + w_left[k] * t.vnx[k];
    t.left_y[k] = y[k] + w_left[k] * t.vny[k];
    t.right_x[k] = x[k] - w_right[k] * t.vnx[k];
    t.right_y[k] = y[k] - w_right[k] * t.vny[k];
    min_width = std::min({min_width, w_right[k], w_left[k]});
    max_width = std::max({max_width, w_right[k], w_left[k]});
  }
  t.min_width = min_width;
  // Interpolated widths round by a few units in the last place of the widest.
  t.inside_radius = min_width - 1e-12 * max_width;
  // Must be set before link_neighbours, which takes its rounding margin from it.
  t.scale = largest + longest;

  const Segments centre = closed_polyline(x, y, n);
  t.centreline_index = build_segment_tree(centre.ax.data(), centre.ay.data(), centre.bx.data(),
                                          centre.by.data(), n, {});
  link_neighbours(t, max_width);
  Segments edges = closed_polyline(t.left_x.data(), t.left_y.data(), n);
  const Segments right = closed_polyline(t.right_x.data(), t.right_y.data(), n);
  // Left edge segments take positions 0 to n - 1 and right edge segments n to 2n - 1.
  edges.ax.insert(edges.ax.end(), right.ax.begin(), right.ax.end());
  edges.ay.insert(edges.ay.end(), right.ay.begin(), right.ay.end());
  edges.bx.insert(edges.bx.end(), right.bx.begin(), right.bx.end());
  edges.by.insert(edges.by.end(), right.by.begin(), right.by.end());
  // Makes the tree split at n, so that no leaf holds pieces of both edges. The start at 0 needs no
  // entry, as only starts strictly inside a range cut it.
  t.edge_starts = {n};
  t.edge_index = build_segment_tree(edges.ax.data(), edges.ay.data(), edges.bx.data(),
                                    edges.by.data(), 2 * n, t.edge_starts);
  // Moved only now, since building the tree reads these arrays. The tree keeps boxes and index
  // ranges, not pointers, so the move does not disturb it.
  t.edge_ax = std::move(edges.ax);
  t.edge_ay = std::move(edges.ay);
  t.edge_bx = std::move(edges.bx);
  t.edge_by = std::move(edges.by);
  for (std::size_t k = 0; k < 2 * n; ++k) {
    t.edge_ex.push_back(t.edge_bx[k] - t.edge_ax[k]);
    t.edge_ey.push_back(t.edge_by[k] - t.edge_ay[k]);
  }
  return t;
}

// offset has walls + 1 entries, and wall w owns the points from offset[w] up to offset[w + 1].
// Within a wall all tests run point by point, so the lowest faulty point is reported, counted from
// the wall's own start. No walls at all passes here; the builder refuses that itself.
WallCheck check_walls(const double* x, const double* y, const std::size_t* offset,
                      std::size_t walls) {
  for (std::size_t w = 0; w < walls; ++w) {
    const std::size_t begin = offset[w];
    const std::size_t end = offset[w + 1];
    // Written as a sum because end - begin would wrap if the offsets went down; such offsets are
    // caught here too.
    if (end < begin + 3) return WallCheck{WallFault::kTooFewPoints, w, 0};
    for (std::size_t k = begin; k < end; ++k) {
      if (!(std::isfinite(x[k]) && std::isfinite(y[k]))) {
        return WallCheck{WallFault::kNonFinite, w, k - begin};
      }
      if (std::fabs(x[k]) > kMaxCoordinate || std::fabs(y[k]) > kMaxCoordinate) {
        return WallCheck{WallFault::kTooLarge, w, k - begin};
      }
      // The first point is compared with the last, which may not have been tested yet. A NaN there
      // compares unequal and is reported on its own turn.
      const std::size_t prev = k == begin ? end - 1 : k - 1;
      if (x[k] == x[prev] && y[k] == y[prev]) {
        return WallCheck{WallFault::kRepeatsPoint, w, k - begin};
      }
    }
  }
  return WallCheck{};
}

// Names the wall and the point within it, except for too few points, which concerns the wall as a
// whole.
std::string describe(const WallCheck& check) {
  const std::string wall = "wall " + std::to_string(check.wall);
  const std::string at = wall + ", point " + std::to_string(check.point) + ": ";
  switch (check.fault) {
    case WallFault::kNone:
      return "sound walls";
    case WallFault::kNonFinite:
      return at + "non-finite coordinate";
    case WallFault::kTooLarge:
      return at + "coordinate beyond 1e9 m";
    case WallFault::kTooFewPoints:
      return wall + ": too few points (a closed wall needs at least 3)";
    case WallFault::kRepeatsPoint:
      return at + "repeats the point before it";
  }
  return "unknown fault";
}

// Builds the plain track, then replaces its edge arrays and edge tree with the walls; the
// centreline data, its neighbour lists and the edge points from the widths stay. Faults in the
// walls are thrown before any in the centreline.
Track build_track(const double* x, const double* y, const double* w_right, const double* w_left,
                  std::size_t n, const double* wall_x, const double* wall_y,
                  const std::size_t* wall_offset, std::size_t walls) {
  const WallCheck check = check_walls(wall_x, wall_y, wall_offset, walls);
  if (check.fault != WallFault::kNone) throw std::invalid_argument(describe(check));
  if (walls == 0) throw std::invalid_argument("no walls (a track with walls needs at least one)");
  Track t = build_track(x, y, w_right, w_left, n);
  // Offsets are used as positions in the joined arrays, so wall_offset[0] must be 0. Offsets 0, 4
  // and 9 give 9 segments and edge_starts of {4}.
  const std::size_t count = wall_offset[walls];
  Segments all;
  t.edge_starts.clear();
  for (std::size_t w = 0; w < walls; ++w) {
    const std::size_t begin = wall_offset[w];
    if (w > 0) t.edge_starts.push_back(begin);
    const Segments one =
        closed_polyline(wall_x + begin, wall_y + begin, wall_offset[w + 1] - begin);
    all.ax.insert(all.ax.end(), one.ax.begin(), one.ax.end());
    all.ay.insert(all.ay.end(), one.ay.begin(), one.ay.end());
    all.bx.insert(all.bx.end(), one.bx.begin(), one.bx.end());
    all.by.insert(all.by.end(), one.by.begin(), one.by.end());
  }
  t.edge_index = build_segment_tree(all.ax.data(), all.ay.data(), all.bx.data(), all.by.data(),
                                    count, t.edge_starts);
  t.edge_ax = std::move(all.ax);
  t.edge_ay = std::move(all.ay);
  t.edge_bx = std::move(all.bx);
  t.edge_by = std::move(all.by);
  // Replaces the 2n entries left by the plain track, where appending would add to them.
  t.edge_ex.assign(count, 0.0);
  t.edge_ey.assign(count, 0.0);
  for (std::size_t k = 0; k < count; ++k) {
    t.edge_ex[k] = t.edge_bx[k] - t.edge_ax[k];
    t.edge_ey[k] = t.edge_by[k] - t.edge_ay[k];
  }
  double largest = 0.0;
  double longest = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    largest = std::max({largest, std::fabs(t.edge_ax[k]), std::fabs(t.edge_ay[k])});
    longest =
        std::max(longest, std::sqrt(t.edge_ex[k] * t.edge_ex[k] + t.edge_ey[k] * t.edge_ey[k]));
  }
  // The sensor's rounding margins must cover the walls as well as the centreline.
  t.scale = std::max(t.scale, largest + longest);
  t.has_walls = true;
  return t;
}

// Counts the wall segments that a ray from the point towards +x crosses; an odd count means
// inside. Between an outer wall and one nested in it there is one net crossing, within the nested
// one two, so it acts as a hole whichever way the walls run. Without walls the answer comes from
// the projection onto the centreline.
bool inside_walls(const Track& track, double x, double y) {
  if (!(std::isfinite(x) && std::isfinite(y))) return false;
  if (!track.has_walls) {
    const Projection p = project(track, x, y);
    return inside_at(track, p.d, p.segment, p.fraction);
  }
  const auto& nodes = track.edge_index.nodes;
  if (nodes.empty()) return false;
  // Each inner node takes one entry off and puts two on, so the stack grows by at most one a
  // level, and build_segment_tree refuses trees deeper than kMaxDepth.
  std::array<std::uint32_t, 2 * SegmentTree::kMaxDepth + 2> stack{};
  std::size_t top = 0;
  stack[top++] = 0;
  bool inside = false;
  while (top > 0) {
    const SegmentTreeNode& node = nodes[stack[--top]];
    // Only segments with one end above the ray's line and one not, and some
    // part to the right of the point, can cross the ray.
    if (!(node.box.min_y <= y && y < node.box.max_y) || !(node.box.max_x > x)) continue;
    if (node.left != 0) {
      stack[top++] = node.right;
      stack[top++] = node.left;
      continue;
    }
    for (std::size_t k = node.begin; k < node.end; ++k) {
      const double ay = track.edge_ay[k];
      const double by = track.edge_by[k];
      // An end level with y counts as not above it, so a corner the ray passes through is counted
      // once, not twice. Level segments are skipped too, which keeps edge_ey from being 0 in the
      // division below.
      if ((ay > y) == (by > y)) continue;
      // Where the segment meets the ray's line: from (4, 0) to (6, 2) with y = 1 it is 4 + 1 * 2 /
      // 2 = 5, a crossing for a point at x = 3 but not for one at x = 5.
      const double cross_x = track.edge_ax[k] + (y - ay) * track.edge_ex[k] / track.edge_ey[k];
      if (cross_x > x) inside = !inside;
    }
  }
  return inside;
}

}  // namespace vorne::race
