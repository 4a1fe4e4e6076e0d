#pragma once

// L0, the kinematic single track: the car follows Ackermann geometry at the
// commanded steer, with the CoG's slip angle from the wheelbase split and the
// speed integrating the clamped acceleration command. Four states (speed,
// x, y, yaw); mass, CoG height, tyres and drivetrain do not enter, and every
// tyre and load diagnostic is NaN.
//
// Written once for one car and for lanes of cars (vorne/lane_ops.hpp).
//
// Determinism: every formula here keeps its written order and grouping. The
// conformance hashes pin each rounding, so an algebraically equal rewrite (a
// factor moved, a sum regrouped, a product hoisted) is a different model.

#include <array>
#include <cstddef>

#include "lanes/records.hpp"
#include "vorne/integrator.hpp"
#include "vorne/lane_ops.hpp"
#include "vorne/params.hpp"

namespace vorne::lanes {

namespace l0 {
enum : std::size_t {
  kV = 0,  // signed speed of the CoG along its velocity direction
  kX = 1,
  kY = 2,
  kYaw = 3,
  kN = 4,
  kNVel = 1,
};
}  // namespace l0

// What L0 reads of its parameters, formed when the model is built, each by
// the formula that used to form it in every step, so the bits are the same.
// Numbers only, in this order, for every number type: lanes gather them field
// by field.
template <class T>
struct L0Constants {
  T steer_max;
  T decel_max;
  T accel_max;
  T v_max;
  T lr;
  T wheelbase;      // lf + lr [m]
  T inv_wheelbase;  // 1 / wheelbase [1/m]
};

inline L0Constants<double> l0_constants(const VehicleParams& p) {
  L0Constants<double> k;
  k.steer_max = p.steer_max;
  k.decel_max = p.decel_max;
  k.accel_max = p.accel_max;
  k.v_max = p.v_max;
  k.lr = p.lr;
  k.wheelbase = p.wheelbase();
  k.inv_wheelbase = 1.0 / k.wheelbase;
  return k;
}

// Kinematic single track: Ackermann geometry only. Mass, CoG height, tyres
// and drivetrain do not enter the trajectory.
template <class T>
void l0_step(const L0Constants<T>& k, Integrator integrator, StateOf<T>& s, const InputOf<T>& u,
             double dt, DiagnosticsOf<T>* out) {
  using namespace l0;  // NOLINT(google-build-using-namespace): the state indices
  using Vec = std::array<T, kN>;

  const T delta = clamp(u.steer_cmd, -k.steer_max, k.steer_max);
  const Mask<T> steer_sat = u.steer_cmd != delta;  // also true for NaN

  // Lateral velocity is not a state here: its magnitude enters the speed and
  // its direction is rebuilt from beta.
  const T v_in = copysign(hypot(s.vel_body.x, s.vel_body.y), s.vel_body.x);

  T accel = clamp(u.accel_cmd, -k.decel_max, k.accel_max);
  const Mask<T> accel_sat = u.accel_cmd != accel;

  // The limit acts on the acceleration only, so the speed may pass v_max by
  // at most one step's increment.
  const Mask<T> forward_limited = v_in >= k.v_max && accel > 0.0;
  const Mask<T> reverse_limited = !forward_limited && (v_in <= -k.v_max && accel < 0.0);
  const Mask<T> speed_sat = forward_limited || reverse_limited;
  accel = where(speed_sat, T(0.0), accel);

  const T tan_delta = tan(delta);
  const T beta = atan2(k.lr * tan_delta, k.wheelbase);
  T sin_beta;
  T cos_beta;
  sin_cos(beta, &sin_beta, &cos_beta);

  Vec y{v_in, s.pos.x, s.pos.y, s.yaw};
  auto deriv = [&](const Vec& q) {
    Vec d;
    T sin_course;
    T cos_course;
    sin_cos(q[kYaw] + beta, &sin_course, &cos_course);
    d[kV] = accel;
    d[kX] = q[kV] * cos_course;
    d[kY] = q[kV] * sin_course;
    d[kYaw] = ((q[kV] * cos_beta) * tan_delta) * k.inv_wheelbase;
    return d;
  };
  integrate(integrator, y, dt, kNVel, deriv);

  const T v = y[kV];
  const T yaw_rate = ((v * cos_beta) * tan_delta) * k.inv_wheelbase;

  s.pos.x = y[kX];
  s.pos.y = y[kY];
  s.yaw = wrap_to_pi(y[kYaw]);
  s.vel_body.x = v * cos_beta;
  s.vel_body.y = v * sin_beta;
  s.vel_body.z = 0.0;
  s.rates.x = 0.0;
  s.rates.y = 0.0;
  s.rates.z = yaw_rate;
  s.steer = delta;
  s.steer_rate = 0.0;

  // Formed after the trajectory from the same numbers, so out cannot change it.
  if (out != nullptr) {
    reset(*out, Tier::L0_Kinematic);
    out->ax = accel;
    out->ay = yaw_rate * v;
    out->steer_saturated = steer_sat;
    out->accel_saturated = accel_sat;
    out->speed_saturated = speed_sat;
  }
}

}  // namespace vorne::lanes
