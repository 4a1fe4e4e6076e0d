#pragma once

// The range scan's inner loop: one segment against a contiguous run of beams.
// Each instruction set's loop is compiled in a unit of its own with that set's
// flags (CMakeLists.txt) and called only where the processor has the set. Every
// loop performs, beam by beam, the same IEEE operations on the same operands
// as the scalar formula, so all give the same bits; they differ in speed only.

#include <cstddef>
#include <cstdint>

namespace vorne::race::scan_kernels {

// A segment from (ax, ay) along (ex, ey), seen from the sensor at (ox, oy):
// rx = ax - ox, ry = ay - oy, and t_num = rx * ey - ry * ex, the numerator of
// the distance along a beam, which does not depend on the beam.
struct Segment {
  double rx, ry, ex, ey, t_num;
};

// For every beam k in [first, end) with direction (ux[k], uy[k]):
//   denom = ux * ey - uy * ex, t = t_num / denom, w = (rx * uy - ry * ux) / denom,
//   best[k] = t where denom != 0, t >= 0, 0 <= w <= 1 and t < best[k].
using TryBeams = void (*)(const double* ux, const double* uy, double* best, std::size_t first,
                          std::size_t end, const Segment& seg);

// How the scan measures points: from the sensor at (ox, oy), along and across
// beam 0's direction (u0x, u0y), as a pseudo-angle times `scale`.
struct Frame {
  double ox, oy, u0x, u0y, scale;
  std::int32_t last_bin;   // bins - 1
  std::int32_t at_sensor;  // the aim of a point at the sensor, below every bin
};

// The aims of points (px[i], py[i]), i < n, as range_sensor.cpp's aim_all
// measures them: with dx = px - ox, dy = py - oy,
//   along = dx * u0x + dy * u0y, across = dy * u0x - dx * u0y,
//   ax = |along|, ay = |across|, r = ay / (ax + ay + 1e-300),
//   right = along >= 0 ? 1 : 0, up = across >= 0 ? 1 : 0,
//   psi = (2 - 2 right + 4 right (1 - up) + (2 (right up + (1 - right)(1 - up)) - 1) r) * scale,
//   out[i] = ax + ay == 0 ? at_sensor : min(int32(psi), last_bin).
using Aims = void (*)(const double* px, const double* py, std::size_t n, const Frame& f,
                      std::int32_t* out);

void aims_avx2(const double* px, const double* py, std::size_t n, const Frame& f,
               std::int32_t* out);
void aims_avx512(const double* px, const double* py, std::size_t n, const Frame& f,
                 std::int32_t* out);

// The segments between neighbouring aims, i < count (aims has count + 1
// entries), that some beam may meet, as range_sensor.cpp's see_run keeps them:
// with a = min(aims[i], aims[i + 1]) - 1 and b = max(...) + 1, segment i is
// left out when 0 <= a, b < bins, b - a < narrow and first_beam[a] equals
// first_beam[b + 1]. Writes the kept i in order to kept; returns how many.
// For the m-th kept segment, where 0 <= a, b < bins and b - a < narrow, its
// beams [first_beam[a], first_beam[b + 1]) go to first[m] and end[m], the one
// run the scan would try it with; elsewhere end[m] = 0 (its beams are found
// the long way). kept, first and end have room for count entries.
using Keep = std::size_t (*)(const std::int32_t* aims, std::size_t count,
                             const std::uint32_t* first_beam, std::int32_t bins,
                             std::int32_t narrow, std::uint8_t* kept, std::uint32_t* first,
                             std::uint32_t* end);

std::size_t keep_avx512(const std::int32_t* aims, std::size_t count,
                        const std::uint32_t* first_beam, std::int32_t bins, std::int32_t narrow,
                        std::uint8_t* kept, std::uint32_t* first, std::uint32_t* end);

// The boxes of an edge tree's leaves, in segment order, a coordinate to an array.
struct LeafBoxes {
  const double* min_x;
  const double* min_y;
  const double* max_x;
  const double* max_y;
  std::size_t count;
};

// The leaves whose squared distance from (x, y), as box_distance2 measures it
// (segment_tree.hpp), is not above reach2: their positions in `boxes`, in
// order, written to out; returns how many. The same leaves, in the same order,
// as a walk of the tree that prunes by that test.
using LeavesWithin = std::size_t (*)(const LeafBoxes& boxes, double x, double y, double reach2,
                                     std::uint32_t* out);

std::size_t leaves_within_avx512(const LeafBoxes& boxes, double x, double y, double reach2,
                                 std::uint32_t* out);

// The directions in the world of beams at cos_k, sin_k from the car's heading
// (c, s): ux[k] = c * cos_k - s * sin_k, uy[k] = s * cos_k + c * sin_k.
using Directions = void (*)(const double* beam_cos, const double* beam_sin, std::size_t beams,
                            double c, double s, double* ux, double* uy);

void directions_avx2(const double* beam_cos, const double* beam_sin, std::size_t beams, double c,
                     double s, double* ux, double* uy);
void directions_avx512(const double* beam_cos, const double* beam_sin, std::size_t beams, double c,
                       double s, double* ux, double* uy);
void try_beams_avx2(const double* ux, const double* uy, double* best, std::size_t first,
                    std::size_t end, const Segment& seg);
void try_beams_avx512(const double* ux, const double* uy, double* best, std::size_t first,
                      std::size_t end, const Segment& seg);

}  // namespace vorne::race::scan_kernels
