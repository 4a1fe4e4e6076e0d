#pragma once

#include "vorne/lane_ops.hpp"

namespace vorne {
namespace lanes {

// First-order lag of a tyre's slip angle over one relaxation length sigma [m]
// of rolled distance: time constant sigma / |vx|. No speed floor, so at rest
// the lagged angle holds; the direction of travel does not matter.
template <class T>
T relaxation_rate(T alpha, T alpha_lag, T vx, T sigma) {
  return (fabs(vx) / sigma) * (alpha - alpha_lag);
}

}  // namespace lanes

inline double relaxation_rate(double alpha, double alpha_lag, double vx, double sigma) {
  return lanes::relaxation_rate(alpha, alpha_lag, vx, sigma);
}

}  // namespace vorne
