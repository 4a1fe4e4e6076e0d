// L0, the kinematic single track: the car follows Ackermann geometry at the
// commanded steer, with the CoG's slip angle from the wheelbase split and the
// speed integrating the clamped acceleration command. Four states (speed,
// x, y, yaw); mass, CoG height, tyres and drivetrain do not enter, and every
// tyre and load diagnostic is NaN.
//
// Determinism: every formula here keeps its written order and grouping. The
// conformance hashes pin each rounding, so an algebraically equal rewrite (a
// factor moved, a sum regrouped, a product hoisted) is a different model.

#include <cmath>
#include <cstddef>
#include <memory>

#include "models_internal.hpp"
#include "vorne/integrator.hpp"
#include "vorne/math.hpp"

namespace vorne::internal {
namespace {

enum : std::size_t {
  kV = 0,  // signed speed of the CoG along its velocity direction
  kX = 1,
  kY = 2,
  kYaw = 3,
  kN = 4,
  kNVel = 1,
};

// Kinematic single track: Ackermann geometry only. Mass, CoG height, tyres
// and drivetrain do not enter the trajectory.
class KinematicL0 final : public VehicleModel {
 public:
  KinematicL0(const VehicleParams& p, Integrator i) : params_(p), integrator_(i) {}

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override {
    const VehicleParams& p = params_;

    const double delta = clamp(u.steer_cmd, -p.steer_max, p.steer_max);
    const bool steer_sat = u.steer_cmd != delta;  // also true for NaN

    // Lateral velocity is not a state here: its magnitude enters the speed and
    // its direction is rebuilt from beta.
    const double v_in = std::copysign(s.vel_body.xy().norm(), s.vel_body.x);

    double accel = clamp(u.accel_cmd, -p.decel_max, p.accel_max);
    const bool accel_sat = u.accel_cmd != accel;

    // The limit acts on the acceleration only, so the speed may pass v_max by
    // at most one step's increment.
    bool speed_sat = false;
    if (v_in >= p.v_max && accel > 0.0) {
      accel = 0.0;
      speed_sat = true;
    } else if (v_in <= -p.v_max && accel < 0.0) {
      accel = 0.0;
      speed_sat = true;
    }

    const double wheelbase = p.wheelbase();
    const double tan_delta = std::tan(delta);
    const double beta = std::atan2(p.lr * tan_delta, wheelbase);
    const double cos_beta = std::cos(beta);
    const double sin_beta = std::sin(beta);
    const double inv_wheelbase = 1.0 / wheelbase;

    StateVec<kN> y{v_in, s.pos.x, s.pos.y, s.yaw};
    auto deriv = [&](const StateVec<kN>& q) {
      StateVec<kN> d;
      d[kV] = accel;
      d[kX] = q[kV] * std::cos(q[kYaw] + beta);
      d[kY] = q[kV] * std::sin(q[kYaw] + beta);
      d[kYaw] = ((q[kV] * cos_beta) * tan_delta) * inv_wheelbase;
      return d;
    };
    integrate(integrator_, y, dt, kNVel, deriv);

    const double v = y[kV];
    const double yaw_rate = ((v * cos_beta) * tan_delta) * inv_wheelbase;

    s.pos.x = y[kX];
    s.pos.y = y[kY];
    s.yaw = wrap_to_pi(y[kYaw]);
    s.vel_body = Vec3{v * cos_beta, v * sin_beta, 0.0};
    s.rates = Vec3{0.0, 0.0, yaw_rate};
    s.steer = delta;
    s.steer_rate = 0.0;

    // Formed after the trajectory from the same numbers, so out cannot change it.
    if (out != nullptr) {
      reset_diagnostics(*out, Tier::L0_Kinematic);
      out->ax = accel;
      out->ay = yaw_rate * v;
      out->steer_saturated = steer_sat;
      out->accel_saturated = accel_sat;
      out->speed_saturated = speed_sat;
    }
  }

  Tier tier() const override { return Tier::L0_Kinematic; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return kN; }

 private:
  VehicleParams params_;
  Integrator integrator_;
};

}  // namespace

std::unique_ptr<VehicleModel> make_l0(const VehicleParams& p, Integrator i) {
  return std::make_unique<KinematicL0>(p, i);
}

}  // namespace vorne::internal
