// The diagnostics a step has not written yet: every number NaN, every flag
// false. One text for a record of one car and for a pack record of W cars.
#pragma once

#include "vorne/conventions.hpp"

namespace vorne {
namespace internal {

// Diagnostics: StepDiagnostics or a pack record with the same fields; Number:
// double or a pack. The tier field is the caller's.
template <class Diagnostics, class Number>
void set_unwritten(Diagnostics& d, Number nan) {
  for (unsigned i = 0; i < kWheelCount; ++i) {
    d.alpha[i] = nan;
    d.kappa[i] = nan;
    d.fx[i] = nan;
    d.fy[i] = nan;
    d.fz[i] = nan;
    d.tyre_saturated[i] = false;
  }
  d.alpha_front = nan;
  d.alpha_rear = nan;
  d.fy_front = nan;
  d.fy_rear = nan;
  d.fz_front = nan;
  d.fz_rear = nan;
  d.ax = nan;
  d.ay = nan;
  d.load_transfer_long = nan;
  d.load_transfer_lat = nan;
  d.drive_torque = nan;
  d.pack_current = nan;
  d.steer_saturated = false;
  d.accel_saturated = false;
  d.speed_saturated = false;
  d.esc_saturated = false;
}

}  // namespace internal
}  // namespace vorne
