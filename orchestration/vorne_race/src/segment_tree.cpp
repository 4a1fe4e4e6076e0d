#include "vorne/race/segment_tree.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vorne::race {

namespace {

struct Builder {
  const double* ax;
  const double* ay;
  const double* bx;
  const double* by;
  const std::vector<std::size_t>& starts;
  std::vector<SegmentTreeNode>& nodes;

  // A polyline start strictly inside (lo, hi), the one nearest the middle; hi
  // when there is none.
  std::size_t start_inside(std::size_t lo, std::size_t hi) const {
    const auto first = std::upper_bound(starts.begin(), starts.end(), lo);
    std::size_t best = hi;
    const std::size_t middle = lo + (hi - lo) / 2;
    for (auto it = first; it != starts.end() && *it < hi; ++it) {
      const std::size_t gap = *it > middle ? *it - middle : middle - *it;
      const std::size_t best_gap =
          best == hi ? hi : (best > middle ? best - middle : middle - best);
      if (gap < best_gap) best = *it;
    }
    return best;
  }

  // Builds the node over [lo, hi) at nodes[index] and returns its depth.
  std::size_t build(std::size_t index, std::size_t lo, std::size_t hi) {
    const std::size_t split_at_start = start_inside(lo, hi);
    std::size_t depth = 1;
    if (hi - lo <= SegmentTree::kLeafSize && split_at_start == hi) {
      Box box{ax[lo], ay[lo], ax[lo], ay[lo]};
      for (std::size_t k = lo; k < hi; ++k) {
        box.min_x = std::min({box.min_x, ax[k], bx[k]});
        box.min_y = std::min({box.min_y, ay[k], by[k]});
        box.max_x = std::max({box.max_x, ax[k], bx[k]});
        box.max_y = std::max({box.max_y, ay[k], by[k]});
      }
      nodes[index].box = box;
    } else {
      std::size_t mid = split_at_start;
      if (mid == hi) {
        // Whole leaves on the left: full leaves make the fewest nodes.
        const std::size_t leaves = (hi - lo + SegmentTree::kLeafSize - 1) / SegmentTree::kLeafSize;
        mid = lo + (leaves + 1) / 2 * SegmentTree::kLeafSize;
        if (mid >= hi) mid = lo + (hi - lo) / 2;
      }
      const auto left = static_cast<std::uint32_t>(nodes.size());
      nodes.emplace_back();
      const auto right = static_cast<std::uint32_t>(nodes.size());
      nodes.emplace_back();
      nodes[index].left = left;
      nodes[index].right = right;
      depth += std::max(build(left, lo, mid), build(right, mid, hi));
      const Box& a = nodes[left].box;
      const Box& b = nodes[right].box;
      nodes[index].box = Box{std::min(a.min_x, b.min_x), std::min(a.min_y, b.min_y),
                             std::max(a.max_x, b.max_x), std::max(a.max_y, b.max_y)};
    }
    nodes[index].begin = static_cast<std::uint32_t>(lo);
    nodes[index].end = static_cast<std::uint32_t>(hi);
    return depth;
  }
};

}  // namespace

SegmentTree build_segment_tree(const double* ax, const double* ay, const double* bx,
                               const double* by, std::size_t count,
                               const std::vector<std::size_t>& starts) {
  if (count >= (std::size_t{1} << 32)) {
    throw std::invalid_argument("a segment tree holds fewer than 2^32 segments");
  }
  SegmentTree tree;
  if (count == 0) return tree;
  tree.nodes.reserve(2 * (count / SegmentTree::kLeafSize + starts.size() + 1));
  tree.nodes.emplace_back();
  Builder builder{ax, ay, bx, by, starts, tree.nodes};
  // Splits halve the range (or cut at a polyline start), so the depth is about
  // log2(count / kLeafSize) plus the number of polylines at worst.
  if (builder.build(0, 0, count) > SegmentTree::kMaxDepth) {
    throw std::invalid_argument("a segment tree this deep is not supported");
  }
  return tree;
}

}  // namespace vorne::race
