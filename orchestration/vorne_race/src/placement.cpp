// Placing cars: projection of the centre of gravity, the footprint's corners
// and whether each lies on the track, batched over cars.
#include "vorne/race/placement.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "segment_foot.hpp"
#include "vorne/race/parallel.hpp"
#include "vorne/race/track.hpp"

namespace vorne::race {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Whether a corner lies on the track. A corner nearer to some centreline
// segment than the track's inside radius is on it whatever its nearest segment
// (|d| is at most that distance, the widths at least the radius), which spares
// the search for most corners; the rest are projected in full.
// On a track with walls, a corner is on it when it lies in the free space.
bool corner_on_track(const Track& tr, double cx, double cy, std::int64_t near) {
  if (!(std::isfinite(cx) && std::isfinite(cy))) return false;
  if (tr.has_walls) return inside_walls(tr, cx, cy);
  const std::size_t n = tr.size();
  if (near >= 0 && tr.inside_radius > 0.0) {
    const auto k = static_cast<std::size_t>(near);
    for (const std::size_t j : {k, k + 1 == n ? 0 : k + 1, k == 0 ? n - 1 : k - 1}) {
      if (std::sqrt(foot_on(tr, j, cx, cy).dist2) < tr.inside_radius) return true;
    }
  }
  const Projection p = project(tr, cx, cy, near);
  return inside_at(tr, p.d, p.segment, p.fraction);
}

}  // namespace

void footprint_corners(double x, double y, double cos_yaw, double sin_yaw, const Footprint& fp,
                       double* out) {
  const double along[kCorners] = {fp.front, fp.front, -fp.rear, -fp.rear};
  const double across[kCorners] = {fp.half_width, -fp.half_width, -fp.half_width, fp.half_width};
  for (std::size_t c = 0; c < kCorners; ++c) {
    out[2 * c] = x + along[c] * cos_yaw - across[c] * sin_yaw;
    out[2 * c + 1] = y + along[c] * sin_yaw + across[c] * cos_yaw;
  }
}

CarPlacement place_car(const Track& track, double x, double y, double yaw, const Footprint& fp,
                       std::int64_t hint) {
  CarPlacement out;
  if (!(std::isfinite(x) && std::isfinite(y) && std::isfinite(yaw))) {
    out.at = Projection{kNaN, kNaN, -1, kNaN};
    out.heading_error = kNaN;
    out.cos_yaw = kNaN;
    out.sin_yaw = kNaN;
    for (double& c : out.corners) c = kNaN;
    out.off_track = true;
    return out;
  }
  out.cos_yaw = std::cos(yaw);
  out.sin_yaw = std::sin(yaw);
  out.at = project(track, x, y, hint);
  out.heading_error = heading_error(track, yaw, out.at.segment);
  footprint_corners(x, y, out.cos_yaw, out.sin_yaw, fp, out.corners);
  for (std::size_t c = 0; c < kCorners && !out.off_track; ++c) {
    out.off_track =
        !corner_on_track(track, out.corners[2 * c], out.corners[2 * c + 1], out.at.segment);
  }
  return out;
}

void place_cars(const Track& track, const CarPoses& cars, const Placements& out,
                batch::WorkerPool* pool) {
  auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const Footprint fp{cars.front[k], cars.rear[k], cars.half_width[k]};
      const std::int64_t hint = cars.hint != nullptr ? cars.hint[k] : kNoHint;
      const CarPlacement p = place_car(track, cars.x[k], cars.y[k], cars.yaw[k], fp, hint);
      out.s[k] = p.at.s;
      out.d[k] = p.at.d;
      out.segment[k] = p.at.segment;
      out.fraction[k] = p.at.fraction;
      out.heading_error[k] = p.heading_error;
      out.cos_yaw[k] = p.cos_yaw;
      out.sin_yaw[k] = p.sin_yaw;
      for (std::size_t c = 0; c < 2 * kCorners; ++c) out.corners[8 * k + c] = p.corners[c];
      out.off_track[k] = p.off_track ? 1 : 0;
    }
  };
  for_each_run(pool, cars.count, run);
}

}  // namespace vorne::race
