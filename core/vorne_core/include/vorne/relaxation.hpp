#pragma once

#include <cmath>

namespace vorne {

// First-order lag of a tyre's slip angle over one relaxation length sigma [m]
// of rolled distance: time constant sigma / |vx|. No speed floor, so at rest
// the lagged angle holds; the direction of travel does not matter.
inline double relaxation_rate(double alpha, double alpha_lag, double vx, double sigma) {
  return (std::fabs(vx) / sigma) * (alpha - alpha_lag);
}

}  // namespace vorne
