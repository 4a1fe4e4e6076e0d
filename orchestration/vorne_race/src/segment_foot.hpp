// The foot of a point on one centreline segment: the formula projection and
// placement share, so that both see the same bits.
#pragma once

#include <cstddef>

#include "vorne/race/track.hpp"

namespace vorne::race {

struct Foot {
  double t;      // clipped fraction along the segment
  double qx;     // from the foot to the point [m]
  double qy;     // [m]
  double dist2;  // squared distance from the foot to the point [m^2]
};

// The point's foot on segment k.
inline Foot foot_on(const Track& tr, std::size_t k, double px, double py) {
  const double rx = px - tr.x[k];
  const double ry = py - tr.y[k];
  double t = (rx * tr.ex[k] + ry * tr.ey[k]) / tr.len2[k];
  t = t > 0.0 ? t : 0.0;
  t = t < 1.0 ? t : 1.0;
  const double qx = rx - t * tr.ex[k];
  const double qy = ry - t * tr.ey[k];
  return Foot{t, qx, qy, qx * qx + qy * qy};
}

}  // namespace vorne::race
