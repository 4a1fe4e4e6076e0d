#pragma once

// L1, the dynamic single track (bicycle): body velocities and yaw rate in the
// plane with one linear tyre per axle, clipped at a friction limit from the
// static axle loads, and the acceleration command applied as a drive force.
// Six states (vx, vy, yaw rate, x, y, yaw); no load transfer, wheel speeds,
// battery or servo, so their state fields are left alone and their
// diagnostics are NaN.
//
// Written once for one car and for lanes of cars (vorne/lane_ops.hpp).
//
// Determinism: every formula here keeps its written order and grouping. The
// conformance hashes pin each rounding, so an algebraically equal rewrite (a
// factor moved, a sum regrouped, a product hoisted) is a different model.

#include <array>
#include <cstddef>

#include "lanes/records.hpp"
#include "vorne/conventions.hpp"
#include "vorne/integrator.hpp"
#include "vorne/lane_ops.hpp"
#include "vorne/params.hpp"

namespace vorne::lanes {

namespace l1 {
enum : std::size_t {
  kVx = 0,  // body-frame longitudinal velocity
  kVy = 1,  // body-frame lateral velocity, positive left
  kR = 2,   // yaw rate
  kX = 3,
  kY = 4,
  kYaw = 5,
  kN = 6,
  kNVel = 3,
};
}  // namespace l1

// What L1 reads of its parameters, formed when the model is built, each by
// the formula that used to form it in every step, so the bits are the same.
// Numbers only, in this order, for every number type: lanes gather them field
// by field.
template <class T>
struct L1Constants {
  T steer_max;
  T decel_max;
  T accel_max;
  T v_max;
  T mass;
  T izz;
  T lf;
  T lr;
  T c_alpha_f;
  T c_alpha_r;
  T drag_coeff;
  T v_eps;
  T roll_force;  // (roll_resist * mass) * g: rolling resistance at speed [N]
  T fz_front;    // static axle loads: L1 has no load transfer, so h_cog has no effect [N]
  T fz_rear;
  T fy_front_max;  // fz_front * mu_clip [N]
  T fy_rear_max;
};

inline L1Constants<double> l1_constants(const VehicleParams& p) {
  L1Constants<double> k;
  k.steer_max = p.steer_max;
  k.decel_max = p.decel_max;
  k.accel_max = p.accel_max;
  k.v_max = p.v_max;
  k.mass = p.mass;
  k.izz = p.izz;
  k.lf = p.lf;
  k.lr = p.lr;
  k.c_alpha_f = p.c_alpha_f;
  k.c_alpha_r = p.c_alpha_r;
  k.drag_coeff = p.drag_coeff;
  k.v_eps = p.v_eps;
  k.roll_force = (p.roll_resist * p.mass) * kGravity;
  const double w = p.wheelbase();
  k.fz_front = ((p.mass * kGravity) * p.lr) / w;
  k.fz_rear = ((p.mass * kGravity) * p.lf) / w;
  k.fy_front_max = k.fz_front * p.mu_clip;
  k.fy_rear_max = k.fz_rear * p.mu_clip;
  return k;
}

// Fixed for the whole step: the inputs are held over every evaluation.
template <class T>
struct L1StepConstants {
  T delta;
  T cos_delta;
  T sin_delta;
  T fx_drive;
};

// What one derivative evaluation found; only the diagnostics read it.
template <class T>
struct L1Forces {
  T alpha_f;
  T alpha_r;
  T fy_f;
  T fy_r;
  Mask<T> front_saturated;
  Mask<T> rear_saturated;
};

// The rates of the position-level entries; they need no forces.
template <class T>
void l1_position_rates(const std::array<T, l1::kN>& q, std::array<T, l1::kN>* d) {
  using namespace l1;  // NOLINT(google-build-using-namespace): the state indices
  const T vx = q[kVx];
  const T vy = q[kVy];
  T sin_yaw;
  T cos_yaw;
  sin_cos(q[kYaw], &sin_yaw, &cos_yaw);
  (*d)[kX] = vx * cos_yaw - vy * sin_yaw;
  (*d)[kY] = vx * sin_yaw + vy * cos_yaw;
  (*d)[kYaw] = q[kR];
}

// Single track with one linear tyre per axle, clipped at a friction limit from
// static axle loads. The force stays at the limit rather than falling, so the
// car cannot spin through tyre behaviour.
template <class T>
std::array<T, l1::kN> l1_derivative(const L1Constants<T>& k, const L1StepConstants<T>& c,
                                    const std::array<T, l1::kN>& q, L1Forces<T>* f) {
  using namespace l1;  // NOLINT(google-build-using-namespace): the state indices
  const T vx = q[kVx];
  const T vy = q[kVy];
  const T r = q[kR];

  // Keeps the sign of the motion and lifts its magnitude to at least v_eps,
  // so the slip angles stay defined at standstill. fmin/fmax ignore a NaN
  // operand: a NaN vx gives -v_eps.
  const T vx_safe = where(vx >= 0.0, fmax(vx, k.v_eps), fmin(vx, -k.v_eps));

  // Two-argument arctangent of the signed speed: reversing puts the slip
  // angles near +-pi, not near 0.
  const T alpha_f = atan2(vy + k.lf * r, vx_safe) - c.delta;
  const T alpha_r = atan2(vy - k.lr * r, vx_safe);

  const T fy_f_linear = -k.c_alpha_f * alpha_f;
  const T fy_r_linear = -k.c_alpha_r * alpha_r;
  const T fy_f = clamp(fy_f_linear, -k.fy_front_max, k.fy_front_max);
  const T fy_r = clamp(fy_r_linear, -k.fy_rear_max, k.fy_rear_max);

  // On the raw vx: the rolling resistance passes smoothly through zero at
  // standstill, with v_eps as the smoothing speed.
  const T f_drag = (k.drag_coeff * vx) * fabs(vx);
  const T f_roll = k.roll_force * tanh(vx / k.v_eps);
  const T f_resist = f_drag + f_roll;

  // The drive force acts along the body x axis; the front lateral force acts
  // at the steered wheel.
  std::array<T, kN> d;
  d[kVx] = ((c.fx_drive - fy_f * c.sin_delta) - f_resist) / k.mass + vy * r;
  d[kVy] = (fy_f * c.cos_delta + fy_r) / k.mass - vx * r;
  d[kR] = ((k.lf * fy_f) * c.cos_delta - k.lr * fy_r) / k.izz;
  l1_position_rates(q, &d);

  if (f != nullptr) {
    f->alpha_f = alpha_f;
    f->alpha_r = alpha_r;
    f->fy_f = fy_f;
    f->fy_r = fy_r;
    f->front_saturated = fy_f != fy_f_linear;
    f->rear_saturated = fy_r != fy_r_linear;
  }
  return d;
}

template <class T>
void l1_step(const L1Constants<T>& k, Integrator integrator, StateOf<T>& s, const InputOf<T>& u,
             double dt, DiagnosticsOf<T>* out) {
  using namespace l1;  // NOLINT(google-build-using-namespace): the state indices
  using Vec = std::array<T, kN>;

  const T delta = clamp(u.steer_cmd, -k.steer_max, k.steer_max);
  const Mask<T> steer_sat = u.steer_cmd != delta;  // also true for NaN

  T accel = clamp(u.accel_cmd, -k.decel_max, k.accel_max);
  const Mask<T> accel_sat = u.accel_cmd != accel;

  // Forward only, and on the body longitudinal velocity, not the speed.
  const Mask<T> speed_sat = s.vel_body.x >= k.v_max && accel > 0.0;
  accel = where(speed_sat, T(0.0), accel);

  L1StepConstants<T> c;
  c.delta = delta;
  sin_cos(delta, &c.sin_delta, &c.cos_delta);
  c.fx_drive = k.mass * accel;

  Vec y{s.vel_body.x, s.vel_body.y, s.rates.z, s.pos.x, s.pos.y, s.yaw};
  auto deriv = [&](const Vec& q) { return l1_derivative<T>(k, c, q, nullptr); };
  // The semi-implicit scheme reads only the position rates of its second
  // derivative, and those need no forces.
  auto deriv_positions = [](const Vec& q) {
    Vec d;
    l1_position_rates(q, &d);
    return d;
  };
  integrate(integrator, y, dt, kNVel, deriv, deriv_positions);

  s.vel_body.x = y[kVx];
  s.vel_body.y = y[kVy];
  s.vel_body.z = 0.0;
  s.rates.x = 0.0;
  s.rates.y = 0.0;
  s.rates.z = y[kR];
  s.pos.x = y[kX];
  s.pos.y = y[kY];
  s.yaw = wrap_to_pi(y[kYaw]);
  s.steer = delta;
  s.steer_rate = 0.0;

  // One more evaluation at the end-of-step state, on copies: it cannot change
  // the trajectory. The unwrapped yaw in y does not reach the forces.
  if (out != nullptr) {
    L1Forces<T> f;
    const Vec d = l1_derivative<T>(k, c, y, &f);
    reset(*out, Tier::L1_Bicycle);
    out->alpha_front = f.alpha_f;
    out->alpha_rear = f.alpha_r;
    out->fy_front = f.fy_f;
    out->fy_rear = f.fy_r;
    out->fz_front = k.fz_front;
    out->fz_rear = k.fz_rear;
    // Specific forces: the body-frame accelerations without the rotating-frame terms.
    out->ax = d[kVx] - y[kVy] * y[kR];
    out->ay = d[kVy] + y[kVx] * y[kR];
    out->tyre_saturated[kFrontLeft] = f.front_saturated;
    out->tyre_saturated[kFrontRight] = f.front_saturated;
    out->tyre_saturated[kRearLeft] = f.rear_saturated;
    out->tyre_saturated[kRearRight] = f.rear_saturated;
    out->steer_saturated = steer_sat;
    out->accel_saturated = accel_sat;
    out->speed_saturated = speed_sat;
  }
}

}  // namespace vorne::lanes
