#pragma once

// A grid over a track of the edge segments a range sensor can reach from each
// cell, built once per track and range, so that a scan takes a car's
// segments from its cell instead of finding them per car.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorne/race/track.hpp"

namespace vorne::race {

// Square cells over the track's edges widened by the range. Cell (i, j) covers
// [x0 + i cell, x0 + (i + 1) cell) x [y0 + j cell, ...) and holds, as runs of
// consecutive segments of one edge (or wall), every edge tree leaf whose box
// lies within the range (and more than the scan's margin) of some point of the
// cell: all the leaves the scan would find from a sensor there, in the same
// segment order, and a few more, which can only be met farther than the range.
// Memory: 4 bytes a cell and 8 a run, with at most kMostCells cells (a larger
// track gets larger cells) and kMostRuns runs (a track that would need more,
// a maze of walls, gets an empty grid, and its scans find their segments per
// car): 36 MB at most, 0.15 MB for the bundled speedway at 10 m, 0.41 MB at 30 m.
struct ScanGrid {
  static constexpr std::size_t kMostCells = std::size_t{1} << 20;
  static constexpr std::size_t kMostRuns = std::size_t{1} << 22;
  // The cell side the grid starts from [m].
  static constexpr double kCell = 1.0;

  double range = 0.0;        // the max_range it was built for [m]
  std::size_t segments = 0;  // the track's edge segments it was built over
  double x0 = 0.0;           // the grid's lower left corner [m]
  double y0 = 0.0;
  double cell = 0.0;   // side of a cell [m]
  std::size_t nx = 0;  // cells along x
  std::size_t ny = 0;  // cells along y
  // Cell c = j * nx + i holds runs [first[c], first[c + 1]) (nx * ny + 1 entries).
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> run_begin;  // first segment of each run
  std::vector<std::uint32_t> run_end;    // one past its last

  bool empty() const { return first.empty(); }
};

// The grid for sensors of range max_range on this track; empty for a track
// without edges. Allocates; throws std::invalid_argument for a max_range that
// is not positive and finite.
ScanGrid make_scan_grid(const Track& track, double max_range);

}  // namespace vorne::race
