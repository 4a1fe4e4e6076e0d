// L1, the dynamic single track (bicycle): body velocities and yaw rate in the
// plane with one linear tyre per axle, clipped at a friction limit from the
// static axle loads, and the acceleration command applied as a drive force.
// Six states (vx, vy, yaw rate, x, y, yaw); no load transfer, wheel speeds,
// battery or servo, so their state fields are left alone and their
// diagnostics are NaN.
//
// Determinism: every formula here keeps its written order and grouping. The
// conformance hashes pin each rounding, so an algebraically equal rewrite (a
// factor moved, a sum regrouped, a product hoisted) is a different model.

#include <cmath>
#include <cstddef>
#include <memory>

#include "models_internal.hpp"
#include "vorne/conventions.hpp"
#include "vorne/integrator.hpp"
#include "vorne/math.hpp"

namespace vorne::internal {
namespace {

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

// Fixed for the whole step: the inputs are held over every evaluation.
struct StepConstants {
  double delta = 0.0;
  double cos_delta = 0.0;
  double sin_delta = 0.0;
  double fx_drive = 0.0;
  double fz_front = 0.0;
  double fz_rear = 0.0;
  double fy_front_max = 0.0;
  double fy_rear_max = 0.0;
};

// What one derivative evaluation found; only the diagnostics read it.
struct Forces {
  double alpha_f = 0.0;
  double alpha_r = 0.0;
  double fy_f = 0.0;
  double fy_r = 0.0;
  double f_resist = 0.0;
  bool front_saturated = false;
  bool rear_saturated = false;
};

// Single track with one linear tyre per axle, clipped at a friction limit from
// static axle loads. The force stays at the limit rather than falling, so the
// car cannot spin through tyre behaviour.
class BicycleL1 final : public VehicleModel {
 public:
  BicycleL1(const VehicleParams& p, Integrator i) : params_(p), integrator_(i) {}

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override {
    const VehicleParams& p = params_;

    const double delta = clamp(u.steer_cmd, -p.steer_max, p.steer_max);
    const bool steer_sat = u.steer_cmd != delta;  // also true for NaN

    double accel = clamp(u.accel_cmd, -p.decel_max, p.accel_max);
    const bool accel_sat = u.accel_cmd != accel;

    // Forward only, and on the body longitudinal velocity, not the speed.
    bool speed_sat = false;
    if (s.vel_body.x >= p.v_max && accel > 0.0) {
      accel = 0.0;
      speed_sat = true;
    }

    StepConstants c;
    c.delta = delta;
    c.cos_delta = std::cos(delta);
    c.sin_delta = std::sin(delta);
    c.fx_drive = p.mass * accel;
    // Static loads: L1 has no load transfer, so h_cog has no effect.
    const double w = p.wheelbase();
    c.fz_front = ((p.mass * kGravity) * p.lr) / w;
    c.fz_rear = ((p.mass * kGravity) * p.lf) / w;
    c.fy_front_max = c.fz_front * p.mu_clip;
    c.fy_rear_max = c.fz_rear * p.mu_clip;

    StateVec<kN> y{s.vel_body.x, s.vel_body.y, s.rates.z, s.pos.x, s.pos.y, s.yaw};
    auto deriv = [&](const StateVec<kN>& q) {
      Forces scratch;
      return derivative(q, c, &scratch);
    };
    integrate(integrator_, y, dt, kNVel, deriv);

    s.vel_body = Vec3{y[kVx], y[kVy], 0.0};
    s.rates = Vec3{0.0, 0.0, y[kR]};
    s.pos.x = y[kX];
    s.pos.y = y[kY];
    s.yaw = wrap_to_pi(y[kYaw]);
    s.steer = delta;
    s.steer_rate = 0.0;

    // One more evaluation at the end-of-step state, on copies: it cannot change
    // the trajectory. The unwrapped yaw in y does not reach the forces.
    if (out != nullptr) {
      Forces f;
      const StateVec<kN> d = derivative(y, c, &f);
      reset_diagnostics(*out, Tier::L1_Bicycle);
      out->alpha_front = f.alpha_f;
      out->alpha_rear = f.alpha_r;
      out->fy_front = f.fy_f;
      out->fy_rear = f.fy_r;
      out->fz_front = c.fz_front;
      out->fz_rear = c.fz_rear;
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

  Tier tier() const override { return Tier::L1_Bicycle; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return kN; }

 private:
  StateVec<kN> derivative(const StateVec<kN>& q, const StepConstants& c, Forces* f) const {
    const VehicleParams& p = params_;
    const double vx = q[kVx];
    const double vy = q[kVy];
    const double r = q[kR];

    // Keeps the sign of the motion and lifts its magnitude to at least v_eps,
    // so the slip angles stay defined at standstill. fmin/fmax ignore a NaN
    // operand: a NaN vx gives -v_eps.
    const double vx_safe = vx >= 0.0 ? std::fmax(vx, p.v_eps) : std::fmin(vx, -p.v_eps);

    // Two-argument arctangent of the signed speed: reversing puts the slip
    // angles near +-pi, not near 0.
    const double alpha_f = std::atan2(vy + p.lf * r, vx_safe) - c.delta;
    const double alpha_r = std::atan2(vy - p.lr * r, vx_safe);

    const double fy_f_linear = -p.c_alpha_f * alpha_f;
    const double fy_r_linear = -p.c_alpha_r * alpha_r;
    const double fy_f = clamp(fy_f_linear, -c.fy_front_max, c.fy_front_max);
    const double fy_r = clamp(fy_r_linear, -c.fy_rear_max, c.fy_rear_max);

    // On the raw vx: the rolling resistance passes smoothly through zero at
    // standstill, with v_eps as the smoothing speed.
    const double f_drag = (p.drag_coeff * vx) * std::fabs(vx);
    const double f_roll = ((p.roll_resist * p.mass) * kGravity) * std::tanh(vx / p.v_eps);
    const double f_resist = f_drag + f_roll;

    const double cos_yaw = std::cos(q[kYaw]);
    const double sin_yaw = std::sin(q[kYaw]);

    // The drive force acts along the body x axis; the front lateral force acts
    // at the steered wheel.
    StateVec<kN> d;
    d[kVx] = ((c.fx_drive - fy_f * c.sin_delta) - f_resist) / p.mass + vy * r;
    d[kVy] = (fy_f * c.cos_delta + fy_r) / p.mass - vx * r;
    d[kR] = ((p.lf * fy_f) * c.cos_delta - p.lr * fy_r) / p.izz;
    d[kX] = vx * cos_yaw - vy * sin_yaw;
    d[kY] = vx * sin_yaw + vy * cos_yaw;
    d[kYaw] = r;

    f->alpha_f = alpha_f;
    f->alpha_r = alpha_r;
    f->fy_f = fy_f;
    f->fy_r = fy_r;
    f->f_resist = f_resist;
    f->front_saturated = fy_f != fy_f_linear;
    f->rear_saturated = fy_r != fy_r_linear;
    return d;
  }

  VehicleParams params_;
  Integrator integrator_;
};

}  // namespace

std::unique_ptr<VehicleModel> make_l1(const VehicleParams& p, Integrator i) {
  return std::make_unique<BicycleL1>(p, i);
}

}  // namespace vorne::internal
