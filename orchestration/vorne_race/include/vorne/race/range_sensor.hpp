#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorne/batch/worker_pool.hpp"
#include "vorne/car_lanes.hpp"
#include "vorne/race/scan_grid.hpp"
#include "vorne/race/track.hpp"

namespace vorne::race {

// A planar range sensor on a car: `beams` beams fanned evenly over `fov`,
// centred on the mount's heading, from the right to the left. With fov below a
// full turn the outer beams lie on its two ends; with a full turn (2 pi) they
// are spaced 2 pi / beams apart, beam 0 pointing straight back.
struct RangeSensorConfig {
  double mount_x = 0.0;           // sensor position ahead of the centre of gravity, body frame [m]
  double mount_y = 0.0;           // to the left of it [m]
  double mount_yaw = 0.0;         // sensor heading relative to the car's [rad]
  double fov = 4.71238898038469;  // field of view, in (0, 2 pi] [rad] (3 pi / 2)
  std::size_t beams = 64;         // at least 1
  double max_range = 10.0;        // readings are in [0, max_range]; no hit reads max_range [m]
  double noise_std = 0.0;         // standard deviation of the Gaussian range noise [m]
  double dropout = 0.0;           // probability that a beam returns nothing, in [0, 1]
};

// A configured sensor: the beams' directions relative to the car, computed
// once. Build with make_range_sensor.
struct RangeSensor {
  RangeSensorConfig config;
  double spacing = 0.0;          // angle between neighbouring beams [rad]
  std::vector<double> angle;     // beam k's angle from the car's heading: mount_yaw + offset [rad]
  std::vector<double> beam_cos;  // cos(angle[k]) of the C maths library
  std::vector<double> beam_sin;  // sin(angle[k])
  // Directions measured from beam 0's by a pseudo-angle in [0, 4) (one
  // division, no transcendental; monotonic in the angle) fall into `bins`
  // equal bins; first_beam[b] is the first beam in bin b or after (bins + 1
  // entries, the last = beams). The scan finds the beams that can meet a
  // segment from the bins of its ends.
  std::size_t bins = 0;
  std::vector<std::uint32_t> first_beam;
  // The instruction set the scan tries beams on, several at a time: every one
  // gives the same bits. One the machine lacks falls back to the portable loop.
  LaneKernel kernel = LaneKernel::kPortable;
};

// Checks the configuration and precomputes the beams, for the scan's fastest
// kernel on this machine (best_lane_kernel). Throws
// std::invalid_argument naming the field that is out of range.
RangeSensor make_range_sensor(const RangeSensorConfig& config);

// The cars a scan is taken from and sees, one entry per car in every array.
struct ScanCars {
  std::size_t count = 0;
  const double* x = nullptr;    // centre of gravity [m]
  const double* y = nullptr;    // [m]
  const double* yaw = nullptr;  // [rad]
  // Optional, 8 per car (footprint_corners): the footprints the beams can hit.
  // A car never sees its own. Null: the beams see the track edges only.
  const double* corners = nullptr;
  // Optional: a car sees only the cars of its own group (many races in one call).
  const std::int64_t* group = nullptr;
  // The noise and dropout of scan `scan_index[k]` of car k are drawn from
  // vorne::sim::Rng(derive_seed(seed[k], scan_index[k])): per beam in order, one
  // uniform (dropout when below `dropout`), then one normal (the noise), both
  // drawn whenever noise_std or dropout is non-zero. Required then; unused
  // otherwise. A scan's readings are thus a function of the poses, the seed and
  // the scan's index alone: a run replays exactly from any scan on.
  const std::uint64_t* seed = nullptr;
  const std::uint64_t* scan_index = nullptr;
};

// Where a scan writes, beyond the packed rows it writes by default.
struct ScanLayout {
  // Numbers from the start of one car's readings to the next car's: 0 for
  // beams (packed rows), else at least beams, so that a scan can write into a
  // block of a wider row (an observation's).
  std::size_t stride = 0;
  // The readings as the environments observe them once clipped to
  // [0, max_range]: a NaN (a non-finite pose) reads 0 and a zero reads +0.
  // Every other reading is unchanged.
  bool observed = false;
  // Optional: the track's grid for this sensor's max_range (make_scan_grid),
  // from which each car takes the edge segments within its reach, in place of
  // finding them; the same bits. A grid whose range or count of segments is
  // not the sensor's and the track's is left unused, and a sensor outside the
  // grid finds its segments the usual way.
  const ScanGrid* grid = nullptr;
};

// Car k's readings in ranges[k * beams .. (k + 1) * beams): the distance from
// the mount along each beam to the nearest track edge (either side) or other
// car's footprint edge, max_range when nothing lies within it; then, where a
// beam hit something, a dropout reads max_range and otherwise the noise is
// added and the result clipped to [0, max_range]. Each beam's hit is the
// minimum over all segments of one ray-segment formula; the edge index gives
// the segments within range and each is tried with the beams its angle spans,
// so the bits are those of testing every segment. A non-finite pose reads
// NaN. Split over the pool's threads by car; the bits never depend on it.
// Allocates a little per call (the group index, the beams' directions for
// each thread, a list of the edge tree's leaves), nothing per car; never throws. With a layout, car
// k's readings start at ranges[k * stride] instead, and are written as it says.
void scan(const Track& track, const RangeSensor& sensor, const ScanCars& cars, double* ranges,
          batch::WorkerPool* pool = nullptr, const ScanLayout& layout = {});

}  // namespace vorne::race
