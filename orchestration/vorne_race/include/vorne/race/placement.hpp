#pragma once

#include <cstddef>
#include <cstdint>

#include "vorne/batch/worker_pool.hpp"
#include "vorne/race/track.hpp"

namespace vorne::race {

// A car's rectangle around its centre of gravity, aligned with its heading [m].
struct Footprint {
  double front = 0.0;       // centre of gravity to the front edge
  double rear = 0.0;        // centre of gravity to the rear edge
  double half_width = 0.0;  // centreline of the car to either side
};

// Corners per car in the corner arrays, each an (x, y) pair: front left, front
// right, rear right, rear left.
inline constexpr std::size_t kCorners = 4;

// The four corners of a car at (x, y) heading (cos_yaw, sin_yaw), written to
// out[0..7] as x0, y0, x1, y1, ... in the order above.
void footprint_corners(double x, double y, double cos_yaw, double sin_yaw, const Footprint& fp,
                       double* out);

// Everything judged of one car from its pose.
struct CarPlacement {
  Projection at;                      // of the centre of gravity
  double heading_error = 0.0;         // yaw minus its segment's heading, in [-pi, pi) [rad]
  double cos_yaw = 0.0;               // cos(yaw) of the C maths library
  double sin_yaw = 0.0;               // sin(yaw)
  double corners[2 * kCorners] = {};  // footprint_corners
  bool off_track = false;             // some corner does not lie on the track (inside_at)
};

// One car. A non-finite pose gives NaN everywhere, segment -1 and off_track.
// `hint` as for project(). Allocates nothing, never throws.
CarPlacement place_car(const Track& track, double x, double y, double yaw, const Footprint& fp,
                       std::int64_t hint = kNoHint);

// The inputs of place_cars: one entry per car in every array.
struct CarPoses {
  std::size_t count = 0;
  const double* x = nullptr;           // centre of gravity [m]
  const double* y = nullptr;           // [m]
  const double* yaw = nullptr;         // [rad]
  const double* front = nullptr;       // Footprint::front per car [m]
  const double* rear = nullptr;        // Footprint::rear per car [m]
  const double* half_width = nullptr;  // Footprint::half_width per car [m]
  const std::int64_t* hint = nullptr;  // optional: a segment near each car (kNoHint for none)
};

// The outputs of place_cars: arrays of `count` entries (corners: 8 per car).
struct Placements {
  double* s = nullptr;
  double* d = nullptr;
  std::int64_t* segment = nullptr;
  double* fraction = nullptr;
  double* heading_error = nullptr;
  double* cos_yaw = nullptr;
  double* sin_yaw = nullptr;
  double* corners = nullptr;
  std::uint8_t* off_track = nullptr;  // 1 when off the track
};

// place_car for every car, split over the pool's threads when one is given;
// the bits never depend on it. Allocates nothing, never throws.
void place_cars(const Track& track, const CarPoses& cars, const Placements& out,
                batch::WorkerPool* pool = nullptr);

}  // namespace vorne::race
