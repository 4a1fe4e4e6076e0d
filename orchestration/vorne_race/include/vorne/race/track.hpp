#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vorne/race/segment_tree.hpp"

namespace vorne::race {

// What check_centreline found wrong first; kNone for a sound centreline.
enum class CentrelineFault {
  kNone,
  kNonFinite,      // `point` has a non-finite coordinate or width
  kNegativeWidth,  // `point` has a negative width
  kTooLarge,       // `point` has a coordinate or width beyond kMaxCoordinate
  kTooFewPoints,   // fewer than three points
  kRepeatsPoint,   // `point` equals the point before it
  kTooShort,       // the segment from the point before `point` to it is too short to measure
  kCrossesItself,  // the segment from `point` meets the one from `other` (other < point)
  kTurnsBack,      // the centreline reverses at `point`: its two segments run opposite ways
};

// The verdict of check_centreline.
struct CentrelineCheck {
  CentrelineFault fault = CentrelineFault::kNone;
  std::size_t point = 0;  // the point the fault is reported at
  std::size_t other = 0;  // kCrossesItself: the first point of the earlier segment
};

// Coordinates and widths beyond this many metres are refused: every product the
// geometry forms (squared lengths, orientation tests of the crossing check) then
// stays finite, and no track of any size a car could drive comes near it.
inline constexpr double kMaxCoordinate = 1e9;

// Checks a closed centreline of n points (the last joins the first) in the
// order the faults are listed above, each kind over all points before the
// next kind, and reports the first fault found. The crossing check is the
// segment pair (i, j), i < j not neighbours, that is first in (i, j) order.
// Near-linear time: the crossing search goes through a SegmentTree.
CentrelineCheck check_centreline(const double* x, const double* y, const double* w_right,
                                 const double* w_left, std::size_t n);

// "point 3: ..." for a check's fault (the Python package words its own
// messages with file lines; this one serves native callers).
std::string describe(const CentrelineCheck& check);

// A closed centreline with right and left widths, everything derived from it,
// and the spatial indexes over its segments and edges. Segment k runs from
// point k to point k + 1 (the last to point 0); arc length s runs along the
// centreline from point 0, and the lateral offset d is positive to the left.
// Built by build_track and never changed after, so threads may share one.
struct Track {
  // The points, as given [m]: n of each.
  std::vector<double> x;
  std::vector<double> y;
  std::vector<double> w_right;  // centreline to the right edge at each point [m]
  std::vector<double> w_left;   // centreline to the left edge at each point [m]

  // Per segment k.
  std::vector<double> ex;       // x[k + 1] - x[k] [m]
  std::vector<double> ey;       // y[k + 1] - y[k] [m]
  std::vector<double> len2;     // ex^2 + ey^2 [m^2]
  std::vector<double> seg_len;  // sqrt(len2) [m]
  std::vector<double> s0;       // arc length at the segment's start, a running sum [m]
  std::vector<double> nx;       // unit normal to the left: -ey / seg_len
  std::vector<double> ny;       // ex / seg_len
  std::vector<double> heading;  // atan2(ey, ex) [rad]

  // Per point k: the unit bisector of its two segments' normals (pointing
  // left), and the edge points moved along it by the widths.
  std::vector<double> vnx;
  std::vector<double> vny;
  std::vector<double> left_x;   // x + w_left * vnx [m]
  std::vector<double> left_y;   // y + w_left * vny [m]
  std::vector<double> right_x;  // x - w_right * vnx [m]
  std::vector<double> right_y;  // y - w_right * vny [m]

  // The 2n edge segments, left edge k (left point k to k + 1) first, then right
  // edge k as segment n + k: start points and vectors [m].
  std::vector<double> edge_ax;
  std::vector<double> edge_ay;
  std::vector<double> edge_bx;  // end points
  std::vector<double> edge_by;
  std::vector<double> edge_ex;  // edge_bx - edge_ax
  std::vector<double> edge_ey;

  // Where each edge polyline after the first begins, ascending: {n} for the
  // two edges of a centreline; for a track with walls, each wall's first
  // segment after the first wall's. A run of consecutive segments is one
  // chain of points only between two of these.
  std::vector<std::size_t> edge_starts;
  // Whether the edge segments are walls given with the track (the boundaries
  // of a map's free space, pillars included) in place of the edges the widths
  // make. The range sensor sees whichever the edge segments are; on the track
  // then means within the free space the walls enclose (inside_walls).
  bool has_walls = false;

  double length = 0.0;     // s0[n - 1] + seg_len[n - 1] [m]
  double min_width = 0.0;  // the smallest width on either side [m]
  // A point within this distance of any centreline segment is on the track,
  // whichever segment is nearest: min_width less the rounding of interpolated
  // widths. Zero or less for a track with a zero width.
  double inside_radius = 0.0;
  // The largest coordinate magnitude plus the longest segment [m]: rounding
  // margins of the searches are relative to it.
  double scale = 0.0;

  SegmentTree centreline_index;  // over the n centreline segments
  SegmentTree edge_index;        // over the 2n edge segments

  // Shortcuts for a projection with a hint: the leaf of the centreline index
  // holding each segment, and for each leaf the leaves whose boxes come within
  // neighbour_reach of its box (itself included), as offsets into `neighbours`
  // per node (empty for inner nodes). A point near the hint's leaf then needs
  // only those leaves, not a descent from the root.
  std::vector<std::uint32_t> leaf_of_segment;
  std::vector<std::uint32_t> neighbour_offset;  // nodes + 1 entries
  std::vector<std::uint32_t> neighbours;
  double neighbour_reach = 0.0;  // twice the widest width plus 4 m [m]

  std::size_t size() const { return x.size(); }
};

// Builds a track from n points. Throws std::invalid_argument with describe()'s
// text when check_centreline finds a fault. Near-linear time and memory.
Track build_track(const double* x, const double* y, const double* w_right, const double* w_left,
                  std::size_t n);

// What check_walls found wrong first; kNone for sound walls.
enum class WallFault {
  kNone,
  kNonFinite,     // `point` of `wall` has a non-finite coordinate
  kTooLarge,      // `point` of `wall` has a coordinate beyond kMaxCoordinate
  kTooFewPoints,  // `wall` has fewer than three points
  kRepeatsPoint,  // `point` of `wall` equals the point before it
};

// The verdict of check_walls.
struct WallCheck {
  WallFault fault = WallFault::kNone;
  std::size_t wall = 0;
  std::size_t point = 0;
};

// Checks `walls` closed polylines, wall k the points [offset[k], offset[k + 1])
// of x and y (offset has walls + 1 entries, the last the points in all).
WallCheck check_walls(const double* x, const double* y, const std::size_t* offset,
                      std::size_t walls);

// "wall 2, point 3: ..." for a check's fault.
std::string describe(const WallCheck& check);

// build_track, with the walls (laid out as for check_walls) as the edge
// segments in place of the widths' edges: a map's track. The centreline, its
// widths and everything derived from them are the bits build_track gives.
// Throws std::invalid_argument naming the first fault of either.
Track build_track(const double* x, const double* y, const double* w_right, const double* w_left,
                  std::size_t n, const double* wall_x, const double* wall_y,
                  const std::size_t* wall_offset, std::size_t walls);

// Whether (x, y) lies within the free space a track's walls enclose: an odd
// number of wall segments cross the ray from it towards +x (each segment
// counted when one end lies above the ray's line and the other not). For a
// track without walls, whether it lies on the track by its widths. Allocates
// nothing, never throws; false for a non-finite point.
bool inside_walls(const Track& track, double x, double y);

// Where a point projects onto the centreline: its nearest segment (the lowest
// index among equally near ones) and the foot of the perpendicular on it.
struct Projection {
  double s = 0.0;             // arc length, in [0, length) [m]
  double d = 0.0;             // signed distance, positive left [m]
  std::int64_t segment = -1;  // the nearest segment; -1 for a non-finite point
  double fraction = 0.0;      // where along that segment, in [0, 1]
};

// Marks "no hint" for project().
inline constexpr std::int64_t kNoHint = -1;

// The projection of (x, y). Measures every segment's distance with one formula
// and returns the minimum, searched through the centreline index, so the result
// is the bits of measuring every segment. `hint`, a segment near the point
// (last step's, say), only speeds the search. A non-finite point gives NaN s, d
// and fraction and segment -1. Allocates nothing, never throws.
Projection project(const Track& track, double x, double y, std::int64_t hint = kNoHint);

// Whether a projected point lies on the track: -w_right <= d <= w_left, the
// widths interpolated linearly along the segment. False for segment -1.
bool inside_at(const Track& track, double d, std::int64_t segment, double fraction);

// Yaw minus the heading of `segment`, wrapped into [-pi, pi) [rad].
double heading_error(const Track& track, double yaw, std::int64_t segment);

}  // namespace vorne::race
