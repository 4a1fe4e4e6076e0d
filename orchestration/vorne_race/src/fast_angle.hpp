#pragma once

#include <algorithm>
#include <cmath>

namespace vorne::race::internal {

// atan2 to within kFastAtan2Error rad, from a few multiplications and one
// division. Only the scan's choice of which beams to test uses it, with a
// margin well above that error: no reading ever comes from it.
inline constexpr double kFastAtan2Error = 1.2e-5;

inline double fast_atan2(double y, double x) {
  constexpr double kHalfPi = 1.5707963267948966;
  constexpr double kPi = 3.141592653589793;
  const double ax = std::fabs(x);
  const double ay = std::fabs(y);
  const double big = std::max(ax, ay);
  const double a = big > 0.0 ? std::min(ax, ay) / big : 0.0;
  // Abramowitz and Stegun 4.4.49: atan on [0, 1] to within 1e-5.
  const double s = a * a;
  double r =
      a * (0.9998660 + s * (-0.3302995 + s * (0.1801410 + s * (-0.0851330 + s * 0.0208351))));
  if (ay > ax) r = kHalfPi - r;
  if (x < 0.0) r = kPi - r;
  if (y < 0.0) r = -r;
  return r;
}

}  // namespace vorne::race::internal
