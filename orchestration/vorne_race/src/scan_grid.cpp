// The scan's grid of cells: for each cell, the edge tree's leaves within
// reach of some point of it, walked in segment order as a scan walks them from
// one point, and joined into runs as the scan joins them.
#include "vorne/race/scan_grid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "vorne/race/segment_tree.hpp"

namespace vorne::race {

namespace {

// Squared distance between two boxes; 0 where they overlap.
double box_gap2(const Box& a, const Box& b) {
  const double dx = std::max({0.0, a.min_x - b.max_x, b.min_x - a.max_x});
  const double dy = std::max({0.0, a.min_y - b.max_y, b.min_y - a.max_y});
  return dx * dx + dy * dy;
}

}  // namespace

ScanGrid make_scan_grid(const Track& track, double max_range) {
  if (!(max_range > 0.0 && std::isfinite(max_range))) {
    throw std::invalid_argument("max_range must be positive and finite");
  }
  ScanGrid grid;
  grid.range = max_range;
  grid.segments = track.edge_ax.size();
  const auto& nodes = track.edge_index.nodes;
  if (nodes.empty()) return grid;
  // Beyond the root's box by more than the range, no leaf is within reach: the
  // cells there would be empty, and a sensor out there finds its (no) leaves
  // the usual way.
  const Box& root = nodes[0].box;
  const double pad = max_range + 1.0;
  grid.x0 = root.min_x - pad;
  grid.y0 = root.min_y - pad;
  const double width = root.max_x - root.min_x + 2.0 * pad;
  const double height = root.max_y - root.min_y + 2.0 * pad;
  grid.cell = ScanGrid::kCell;
  const auto cells_along = [&](double extent) {
    return static_cast<std::size_t>(std::ceil(extent / grid.cell));
  };
  while (static_cast<double>(cells_along(width)) * static_cast<double>(cells_along(height)) >
         static_cast<double>(ScanGrid::kMostCells)) {
    grid.cell *= 2.0;
  }
  grid.nx = cells_along(width);
  grid.ny = cells_along(height);
  grid.first.assign(grid.nx * grid.ny + 1, 0);
  std::array<std::uint32_t, 2 * SegmentTree::kMaxDepth + 2> stack{};
  for (std::size_t j = 0; j < grid.ny; ++j) {
    for (std::size_t i = 0; i < grid.nx; ++i) {
      // The cell a little widened: a sensor rounded into it from just outside
      // still finds all its leaves here.
      const double slack = 1e-3 * grid.cell;
      const Box cell{grid.x0 + static_cast<double>(i) * grid.cell - slack,
                     grid.y0 + static_cast<double>(j) * grid.cell - slack,
                     grid.x0 + static_cast<double>(i + 1) * grid.cell + slack,
                     grid.y0 + static_cast<double>(j + 1) * grid.cell + slack};
      // The scan's reach from a sensor at (x, y) is the range plus a margin of
      // 1e-7 (|x| + |y| + scale + range); here twice the largest over the cell,
      // and a millimetre more, so that the test's rounding cannot drop a leaf.
      const double far = std::max(std::fabs(cell.min_x), std::fabs(cell.max_x)) +
                         std::max(std::fabs(cell.min_y), std::fabs(cell.max_y));
      const double reach = max_range + 2e-7 * (far + track.scale + max_range) + 1e-3;
      const double reach2 = reach * reach;
      std::size_t top = 0;
      stack[top++] = 0;
      bool open = false;
      std::uint32_t begin = 0;
      std::uint32_t end = 0;
      while (top > 0) {
        const SegmentTreeNode& node = nodes[stack[--top]];
        if (box_gap2(node.box, cell) > reach2) continue;
        if (node.left != 0) {
          stack[top++] = node.right;
          stack[top++] = node.left;
          continue;
        }
        // A leaf that follows the run on the same edge extends it, as in the scan.
        if (open && (node.begin != end ||
                     std::binary_search(track.edge_starts.begin(), track.edge_starts.end(), end))) {
          grid.run_begin.push_back(begin);
          grid.run_end.push_back(end);
          begin = node.begin;
        } else if (!open) {
          begin = node.begin;
          open = true;
        }
        end = node.end;
      }
      if (open) {
        grid.run_begin.push_back(begin);
        grid.run_end.push_back(end);
      }
      if (grid.run_begin.size() > ScanGrid::kMostRuns) {
        grid.first.clear();
        grid.run_begin.clear();
        grid.run_end.clear();
        return grid;
      }
      grid.first[j * grid.nx + i + 1] = static_cast<std::uint32_t>(grid.run_begin.size());
    }
  }
  return grid;
}

}  // namespace vorne::race
