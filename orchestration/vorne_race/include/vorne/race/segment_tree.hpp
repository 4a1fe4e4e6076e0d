#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorne::race {

// An axis-aligned box [m].
struct Box {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;
};

// One node of a SegmentTree: the box around segments [begin, end), and for an
// inner node its two children, which split that range in two.
struct SegmentTreeNode {
  Box box;                  // exact: the min and max of the segments' end coordinates
  std::uint32_t begin = 0;  // first segment of the node
  std::uint32_t end = 0;    // one past its last segment
  std::uint32_t left = 0;   // first child's index in SegmentTree::nodes; 0 for a leaf
  std::uint32_t right = 0;  // second child's index; 0 for a leaf
};

// A bounding-box tree over the segments of closed polylines, in their order.
// Consecutive segments of a polyline touch, so runs of them have tight boxes
// without any sorting: the tree is built in time linear in the segments, and
// its shape depends on nothing but their count and the polylines' bounds.
struct SegmentTree {
  // Segments per leaf at most.
  static constexpr std::size_t kLeafSize = 8;
  // Deepest possible tree: traversal stacks of this many entries never overflow.
  static constexpr std::size_t kMaxDepth = 64;

  std::vector<SegmentTreeNode> nodes;  // nodes[0] is the root; empty without segments
};

// The tree over `count` segments, segment k running from (ax[k], ay[k]) to
// (bx[k], by[k]). `starts` lists, ascending, the first segment of every
// polyline after the first: no leaf holds segments of two polylines.
// Allocates; count must be below 2^32.
SegmentTree build_segment_tree(const double* ax, const double* ay, const double* bx,
                               const double* by, std::size_t count,
                               const std::vector<std::size_t>& starts);

// Squared distance from (x, y) to the box; 0 inside it. The differences are
// single roundings, so callers add their own margin before pruning with it.
inline double box_distance2(const Box& b, double x, double y) {
  double dx = 0.0;
  double dy = 0.0;
  if (x < b.min_x) {
    dx = b.min_x - x;
  } else if (x > b.max_x) {
    dx = x - b.max_x;
  }
  if (y < b.min_y) {
    dy = b.min_y - y;
  } else if (y > b.max_y) {
    dy = y - b.max_y;
  }
  return dx * dx + dy * dy;
}

}  // namespace vorne::race
