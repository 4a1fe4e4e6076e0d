// L2, the double track: a rigid body in the plane on four contact patches
// with MF-lite tyres and slip relaxation, quasi-static load transfer, a
// differential, an ESC with current limits, a sagging battery and a
// second-order steering servo. Thirteen states; the wheel speeds and loads
// are rebuilt at the end state, and pitch, roll and height are left alone.
//
// Determinism: every formula here keeps its written order and grouping. The
// conformance hashes pin each rounding, so an algebraically equal rewrite (a
// factor moved, a sum regrouped, a product hoisted) is a different model.

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>

#include "models_internal.hpp"
#include "vorne/conventions.hpp"
#include "vorne/integrator.hpp"
#include "vorne/load_transfer.hpp"
#include "vorne/math.hpp"
#include "vorne/relaxation.hpp"
#include "vorne/tyre.hpp"

namespace vorne::internal {
namespace {

enum : std::size_t {
  kVx = 0,
  kVy = 1,
  kR = 2,
  kLag0 = 3,  // lagged slip angles, 3 to 6 in WheelIndex order
  kSteerRate = 7,
  kSoc = 8,
  kX = 9,
  kY = 10,
  kYaw = 11,
  kSteer = 12,  // achieved road wheel angle
  kN = 13,
  kNVel = 9,  // entries 0 to 8 are velocity-level for the semi-implicit scheme
};

// Fixed for one step and shared by every evaluation inside it.
struct StepConstants {
  double delta_cmd = 0.0;    // clamped steer command, the servo's target [rad]
  double fx_demand = 0.0;    // drive torque over wheel radius, negative braking [N]
  double front_share = 0.0;  // fraction of fx_demand on the front axle
  double rear_share = 0.0;
  double soc_rate = 0.0;  // [1/s]
  MfLite tyre_front{};
  MfLite tyre_rear{};
  double c_kappa_front = 0.0;  // per tyre, at fz_nom_front [N per unit slip]
  double c_kappa_rear = 0.0;
  double fz_nom_front = 0.0;  // static load of one front tyre [N]
  double fz_nom_rear = 0.0;
  // pow(fz_nom, k_mu) of each axle's tyre. The peak-force law forms it first in
  // every call; it is fixed for the step, so it is formed once here.
  double peak_nominal_front = 0.0;
  double peak_nominal_rear = 0.0;
  // The static distribution the predictor pass of every evaluation starts from.
  WheelLoads statics{};
};

// The tyre quantities of one wheel at one load: the lateral force from the
// lagged slip and both peak forces. Bit for bit what mf_lite_fy,
// peak_longitudinal_force and peak_lateral_force return, with their shared
// powers formed once instead of three times.
struct TyreAtLoad {
  double fy_pure = 0.0;
  double fx_max = 0.0;
  double fy_max = 0.0;
};

TyreAtLoad tyre_at_load(const MfLite& t, double peak_nominal, double slip, double fz) {
  TyreAtLoad out;
  if (fz <= 0.0) {
    out.fx_max = 0.0;
    out.fy_max = 0.0;
  } else {
    const double load_part = std::pow(fz, 1.0 - t.k_mu);
    out.fx_max = (t.mu_x0 * peak_nominal) * load_part;
    out.fy_max = (t.mu_y0 * peak_nominal) * load_part;
  }
  out.fy_pure = (-out.fy_max) * mf_shape(t.b, t.c, t.e, slip);
  return out;
}

// Per-wheel quantities known before the longitudinal force is allocated.
struct WheelPre {
  double fy_pure = 0.0;  // lateral force from the lagged slip angle [N]
  double fx_max = 0.0;
  double fy_max = 0.0;
  double c_kappa = 0.0;  // at the present load
  double vx_safe = 0.0;  // contact-patch vx with its magnitude floored at v_eps
};

// One force evaluation, per wheel in WheelIndex order and for the body.
struct Forces {
  std::array<double, kWheelCount> alpha{};  // kinematic slip angle [rad]
  std::array<double, kWheelCount> kappa{};  // slip ratio the delivered fx implies
  std::array<double, kWheelCount> fx{};     // wheel frame [N]
  std::array<double, kWheelCount> fy{};     // wheel frame [N]
  std::array<double, kWheelCount> fz{};
  std::array<double, kWheelCount> vx_wheel{};  // contact-patch vx, not floored
  std::array<bool, kWheelCount> saturated{};
  double ax = 0.0;  // specific forces, resistances included [m/s^2]
  double ay = 0.0;
  double mz = 0.0;  // yaw moment about the CoG [N m]
  double transfer_long = 0.0;
  double transfer_lat = 0.0;
};

// Rigid body in the plane on four contact patches with MF-lite tyres, slip
// relaxation, quasi-static load transfer, a differential, an ESC with current
// limits, a sagging battery and a second-order steering servo. No wheel
// rotational dynamics, parallel steer, motor braking only.
class DoubleTrackL2 final : public VehicleModel {
 public:
  DoubleTrackL2(const VehicleParams& p, Integrator integ) : params_(p), integrator_(integ) {}

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override;

  Tier tier() const override { return Tier::L2_DoubleTrack; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return kN; }

 private:
  void wheel_offset(unsigned int i, double* x, double* y) const;
  void split_axle(unsigned int l, unsigned int r, double f_axle,
                  const std::array<WheelPre, kWheelCount>& pre,
                  std::array<CombinedForce, kWheelCount>* delivered) const;
  void evaluate_forces(const StateVec<kN>& q, const StepConstants& c, const WheelLoads& loads,
                       Forces* f) const;
  StateVec<kN> derivative(const StateVec<kN>& q, const StepConstants& c, Forces* f) const;

  VehicleParams params_;
  Integrator integrator_;
};

void DoubleTrackL2::wheel_offset(unsigned int i, double* x, double* y) const {
  const bool front = i < 2;
  const bool left = i == kFrontLeft || i == kRearLeft;
  *x = front ? params_.lf : -params_.lr;
  const double track = front ? params_.track_front : params_.track_rear;
  *y = left ? 0.5 * track : -0.5 * track;
}

void DoubleTrackL2::split_axle(unsigned int l, unsigned int r, double f_axle,
                               const std::array<WheelPre, kWheelCount>& pre,
                               std::array<CombinedForce, kWheelCount>* delivered) const {
  auto ellipse = [&pre](double fx, unsigned int i) {
    return friction_ellipse(fx, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max);
  };
  // A locked axle: both wheels share one surface speed omega_r, and the two
  // linear slip forces add up to f_axle. The faster contact patch gets less.
  auto spool_forces = [&](double* fl, double* fr) {
    const double al = pre[l].c_kappa / pre[l].vx_safe;
    const double ar = pre[r].c_kappa / pre[r].vx_safe;
    const double denom = al + ar;
    if (denom <= 0.0) {  // e.g. both contact patches moving backwards
      *fl = 0.0;
      *fr = 0.0;
      return;
    }
    const double omega_r = ((pre[l].c_kappa + pre[r].c_kappa) + f_axle) / denom;
    *fl = al * omega_r - pre[l].c_kappa;
    *fr = ar * omega_r - pre[r].c_kappa;
  };

  switch (params_.differential) {
    case Differential::kOpen: {
      // Equal torque: the wheel that can deliver less caps the other.
      const double half = 0.5 * f_axle;
      CombinedForce dl = ellipse(half, l);
      CombinedForce dr = ellipse(half, r);
      const double mag_l = std::fabs(dl.fx);
      const double mag_r = std::fabs(dr.fx);
      if (mag_r > mag_l) {
        dr = ellipse(dl.fx, r);
      } else if (mag_l > mag_r) {
        dl = ellipse(dr.fx, l);
      }
      (*delivered)[l] = dl;
      (*delivered)[r] = dr;
      break;
    }
    case Differential::kSpool: {
      double fl = 0.0;
      double fr = 0.0;
      spool_forces(&fl, &fr);
      (*delivered)[l] = ellipse(fl, l);
      (*delivered)[r] = ellipse(fr, r);
      break;
    }
    case Differential::kLsd: {
      double fl = 0.0;
      double fr = 0.0;
      spool_forces(&fl, &fr);
      if (!(std::fabs(fl - fr) * params_.wheel_radius <= params_.lsd_preload)) {
        // Slipping: the preload torque acts across the axle, and the slower
        // contact patch gets the larger force whether driving or braking.
        const double half = 0.5 * f_axle;
        const double bias = (0.5 * params_.lsd_preload) / params_.wheel_radius;
        if (pre[l].vx_safe < pre[r].vx_safe) {
          fl = half + bias;
          fr = half - bias;
        } else if (pre[l].vx_safe > pre[r].vx_safe) {
          fl = half - bias;
          fr = half + bias;
        } else {
          fl = half;
          fr = half;
        }
      }
      (*delivered)[l] = ellipse(fl, l);
      (*delivered)[r] = ellipse(fr, r);
      break;
    }
  }
  // Any other value is refused by the factory; it would deliver nothing here.
}

void DoubleTrackL2::evaluate_forces(const StateVec<kN>& q, const StepConstants& c,
                                    const WheelLoads& loads, Forces* f) const {
  const VehicleParams& p = params_;
  const double vx = q[kVx];
  const double vy = q[kVy];
  const double r = q[kR];
  const double delta = q[kSteer];  // achieved angle, not the command
  const double cos_delta = std::cos(delta);
  const double sin_delta = std::sin(delta);

  std::array<WheelPre, kWheelCount> pre{};
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    double xw = 0.0;
    double yw = 0.0;
    wheel_offset(i, &xw, &yw);
    const bool front = i < 2;

    const double vxw = vx - r * yw;
    const double vyw = vy + r * xw;
    // A contact patch at rest counts as moving forward at v_eps; NaN fails
    // the test and lands on -v_eps.
    const double vx_safe = vxw >= 0.0 ? std::fmax(vxw, p.v_eps) : std::fmin(vxw, -p.v_eps);
    // Parallel steer: both front wheels turn by the same angle.
    const double steer_i = front ? delta : 0.0;
    const double alpha = std::atan2(vyw, vx_safe) - steer_i;

    const MfLite& tyre = front ? c.tyre_front : c.tyre_rear;
    const double fz = loads.fz[i];
    // The tyre force follows the lagged slip angle, never the kinematic one.
    const double peak_nominal = front ? c.peak_nominal_front : c.peak_nominal_rear;
    const TyreAtLoad at_load = tyre_at_load(tyre, peak_nominal, q[kLag0 + i], fz);
    pre[i].fy_pure = at_load.fy_pure;
    pre[i].fx_max = at_load.fx_max;
    pre[i].fy_max = at_load.fy_max;
    pre[i].vx_safe = vx_safe;
    // Longitudinal stiffness scales with load like the peak forces.
    const double c_kappa_nom = front ? c.c_kappa_front : c.c_kappa_rear;
    const double fz_nom = front ? c.fz_nom_front : c.fz_nom_rear;
    pre[i].c_kappa = std::pow(fz / fz_nom, 1.0 - tyre.k_mu) * c_kappa_nom;

    f->alpha[i] = alpha;
    f->fz[i] = fz;
    f->vx_wheel[i] = vxw;
  }

  // An undriven axle carries no longitudinal force at all: no rolling or
  // brake force at its wheels.
  std::array<CombinedForce, kWheelCount> delivered{};
  if (c.front_share != 0.0) {
    split_axle(kFrontLeft, kFrontRight, c.front_share * c.fx_demand, pre, &delivered);
  } else {
    for (unsigned int i : {kFrontLeft, kFrontRight}) {
      delivered[i] = friction_ellipse(0.0, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max);
    }
  }
  if (c.rear_share != 0.0) {
    split_axle(kRearLeft, kRearRight, c.rear_share * c.fx_demand, pre, &delivered);
  } else {
    for (unsigned int i : {kRearLeft, kRearRight}) {
      delivered[i] = friction_ellipse(0.0, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max);
    }
  }

  std::array<double, kWheelCount> fx_b{};
  std::array<double, kWheelCount> fy_b{};
  std::array<double, kWheelCount> mz_w{};
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    double xw = 0.0;
    double yw = 0.0;
    wheel_offset(i, &xw, &yw);
    const bool front = i < 2;
    // The rear products with 1 and 0 are still formed, for the signed zeros.
    const double cos_i = front ? cos_delta : 1.0;
    const double sin_i = front ? sin_delta : 0.0;
    fx_b[i] = delivered[i].fx * cos_i - delivered[i].fy * sin_i;
    fy_b[i] = delivered[i].fx * sin_i + delivered[i].fy * cos_i;
    mz_w[i] = xw * fy_b[i] - yw * fx_b[i];

    f->fx[i] = delivered[i].fx;
    f->fy[i] = delivered[i].fy;
    f->saturated[i] = delivered[i].saturated;
    // Without wheel dynamics the slip ratio is what the linear stiffness at
    // this load needs for the delivered force; it only feeds wheel speeds.
    f->kappa[i] = pre[i].c_kappa > 0.0 ? delivered[i].fx / pre[i].c_kappa : 0.0;
  }

  double fx_body = (fx_b[kFrontLeft] + fx_b[kFrontRight]) + (fx_b[kRearLeft] + fx_b[kRearRight]);
  const double fy_body =
      (fy_b[kFrontLeft] + fy_b[kFrontRight]) + (fy_b[kRearLeft] + fy_b[kRearRight]);
  const double mz = (mz_w[kFrontLeft] + mz_w[kFrontRight]) + (mz_w[kRearLeft] + mz_w[kRearRight]);

  // tanh is a smooth sign of vx that passes through zero at rest.
  const double f_drag = (p.drag_coeff * vx) * std::fabs(vx);
  const double f_roll = ((p.roll_resist * p.mass) * kGravity) * std::tanh(vx / p.v_eps);
  fx_body = fx_body - (f_drag + f_roll);

  f->ax = fx_body / p.mass;
  f->ay = fy_body / p.mass;
  f->mz = mz;
  f->transfer_long = loads.transfer_long;
  f->transfer_lat = loads.transfer_lat;
}

StateVec<kN> DoubleTrackL2::derivative(const StateVec<kN>& q, const StepConstants& c,
                                       Forces* f) const {
  const VehicleParams& p = params_;

  // Loads are quasi-static: predicted once from the forces at static loads,
  // not iterated, and nothing is carried between evaluations.
  Forces first{};
  evaluate_forces(q, c, c.statics, &first);
  const WheelLoads loads = quasi_static_loads(p, first.ax, first.ay);
  evaluate_forces(q, c, loads, f);

  StateVec<kN> d;
  const double vx = q[kVx];
  const double vy = q[kVy];
  const double r = q[kR];
  d[kVx] = f->ax + vy * r;
  d[kVy] = f->ay - r * vx;
  d[kR] = f->mz / p.izz;

  // Driven by the unfloored contact-patch speed, so at rest the lag holds.
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    const bool front = i < 2;
    const double sigma = front ? p.tyre_front.relax_length : p.tyre_rear.relax_length;
    d[kLag0 + i] = relaxation_rate(f->alpha[i], q[kLag0 + i], f->vx_wheel[i], sigma);
  }

  // The slew limit acts on how fast the angle moves; the damping term sees
  // the unclamped rate. The angle limit is applied after the step.
  const double wn = p.steer_bandwidth;
  d[kSteer] = clamp(q[kSteerRate], -p.steer_rate_max, p.steer_rate_max);
  d[kSteerRate] =
      (wn * wn) * (c.delta_cmd - q[kSteer]) - ((2.0 * p.steer_damping) * wn) * q[kSteerRate];

  d[kSoc] = c.soc_rate;

  const double cos_yaw = std::cos(q[kYaw]);
  const double sin_yaw = std::sin(q[kYaw]);
  d[kX] = vx * cos_yaw - vy * sin_yaw;
  d[kY] = vx * sin_yaw + vy * cos_yaw;
  d[kYaw] = r;
  return d;
}

void DoubleTrackL2::step(VehicleState& s, const DriveInput& u, double dt,
                         StepDiagnostics* out) const {
  const VehicleParams& p = params_;

  const double delta_cmd = clamp(u.steer_cmd, -p.steer_max, p.steer_max);
  const bool steer_sat = u.steer_cmd != delta_cmd;  // also true for NaN
  double accel = clamp(u.accel_cmd, -p.decel_max, p.accel_max);
  const bool accel_sat = u.accel_cmd != accel;  // judged before the speed limit
  // Only forward speed is limited; braking always passes.
  bool speed_sat = false;
  if (s.vel_body.x >= p.v_max) {
    speed_sat = accel > 0.0;
    if (accel > 0.0) accel = 0.0;
  }

  StepConstants c{};
  c.delta_cmd = delta_cmd;
  // The ESC sees the driven wheels' speeds the previous step reported.
  double omega_mean = 0.0;
  switch (p.layout) {
    case DriveLayout::kRearWheelDrive:
      c.rear_share = 1.0;
      omega_mean = (s.omega_w[kRearLeft] + s.omega_w[kRearRight]) * 0.5;
      break;
    case DriveLayout::kFrontWheelDrive:
      c.front_share = 1.0;
      omega_mean = (s.omega_w[kFrontLeft] + s.omega_w[kFrontRight]) * 0.5;
      break;
    case DriveLayout::kAllWheelDrive:  // locked centre, 50/50
      c.front_share = 0.5;
      c.rear_share = 0.5;
      omega_mean = ((s.omega_w[kFrontLeft] + s.omega_w[kFrontRight]) * 0.5 +
                    (s.omega_w[kRearLeft] + s.omega_w[kRearRight]) * 0.5) *
                   0.5;
      break;
  }

  const double t_cmd = (p.mass * accel) * p.wheel_radius;
  const double soc_entry = clamp(s.soc, 0.0, 1.0);
  const double ocv = (p.pack_v_full - p.pack_v_empty) * soc_entry + p.pack_v_empty;

  // The motor's straight torque-speed line scales with pack voltage and
  // limits drive only; braking is limited by the regen current alone.
  auto esc_budget = [&](double v_pack) {
    const double scale = v_pack / p.pack_nominal_v;
    double curve = (scale * p.torque_stall) * (1.0 - omega_mean / (scale * p.omega_free));
    if (curve < 0.0) curve = 0.0;
    const double drive_cap = p.torque_per_amp * p.current_max;
    const double regen_cap = p.regen_current_max * p.torque_per_amp;
    return clamp(t_cmd, -regen_cap, std::fmin(drive_cap, curve));
  };
  // Battery-terminal power, with the drive losses in both directions.
  auto electrical_power = [&](double torque) {
    const double p_mech = torque * omega_mean;
    return p_mech >= 0.0 ? p_mech / p.drive_efficiency : p_mech * p.drive_efficiency;
  };

  const double p1 = electrical_power(esc_budget(ocv));
  // Upper root of v^2 - ocv v + p1 R = 0, solved once from the load at the
  // open-circuit voltage. Past the pack's maximum power the terminal voltage
  // is taken at that point, half the open-circuit voltage.
  double v_pack = ocv;
  const double rp = p1 * p.pack_internal_resistance;
  if (rp != 0.0) {
    const double disc = ocv * ocv - rp * 4.0;
    v_pack = disc >= 0.0 ? (ocv + std::sqrt(disc)) * 0.5 : ocv * 0.5;
  }
  const double t_budget = esc_budget(v_pack);
  const double p2 = electrical_power(t_budget);
  const double pack_current = p2 / v_pack;  // positive discharging
  const bool esc_sat = t_budget != t_cmd;
  c.fx_demand = t_budget / p.wheel_radius;
  c.soc_rate = (-pack_current) / (p.pack_capacity_ah * 3600.0);

  // Each tyre takes half the axle stiffness at its static load, so at small
  // slip it reproduces the linear tyre.
  c.statics = static_loads(p);
  c.fz_nom_front = c.statics.fz[kFrontLeft];
  c.fz_nom_rear = c.statics.fz[kRearLeft];
  c.tyre_front = make_mf_lite(p.tyre_front, 0.5 * p.c_alpha_f, c.statics.fz[kFrontLeft]);
  c.tyre_rear = make_mf_lite(p.tyre_rear, 0.5 * p.c_alpha_r, c.statics.fz[kRearLeft]);
  c.peak_nominal_front = std::pow(c.tyre_front.fz_nom, c.tyre_front.k_mu);
  c.peak_nominal_rear = std::pow(c.tyre_rear.fz_nom, c.tyre_rear.k_mu);
  c.c_kappa_front = p.c_kappa;
  c.c_kappa_rear = p.c_kappa;

  StateVec<kN> y;
  y[kVx] = s.vel_body.x;
  y[kVy] = s.vel_body.y;
  y[kR] = s.rates.z;
  for (unsigned int i = 0; i < kWheelCount; ++i) y[kLag0 + i] = s.alpha_lag[i];
  y[kSteerRate] = s.steer_rate;
  y[kSoc] = soc_entry;
  y[kX] = s.pos.x;
  y[kY] = s.pos.y;
  y[kYaw] = s.yaw;
  y[kSteer] = s.steer;

  auto deriv = [this, &c](const StateVec<kN>& q) {
    Forces stage{};
    return derivative(q, c, &stage);
  };
  integrate(integrator_, y, dt, kNVel, deriv);

  // A servo overshoot ends at the stop, at rest.
  if (y[kSteer] > p.steer_max) {
    y[kSteer] = p.steer_max;
    y[kSteerRate] = 0.0;
  } else if (y[kSteer] < -p.steer_max) {
    y[kSteer] = -p.steer_max;
    y[kSteerRate] = 0.0;
  }
  y[kSoc] = clamp(y[kSoc], 0.0, 1.0);

  s.pos.x = y[kX];
  s.pos.y = y[kY];
  s.vel_body = Vec3{y[kVx], y[kVy], 0.0};
  s.rates = Vec3{0.0, 0.0, y[kR]};
  for (unsigned int i = 0; i < kWheelCount; ++i) s.alpha_lag[i] = y[kLag0 + i];
  s.yaw = wrap_to_pi(y[kYaw]);
  s.soc = y[kSoc];
  s.pack_v = v_pack;
  s.steer = y[kSteer];
  s.steer_rate = y[kSteerRate];

  // One more evaluation at the end state (heading unwrapped) for the stored
  // loads and wheel speeds, whether or not diagnostics are wanted.
  Forces f{};
  const StateVec<kN> d = derivative(y, c, &f);
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    s.omega_w[i] = ((f.kappa[i] + 1.0) * f.vx_wheel[i]) / p.wheel_radius;
    s.Fz[i] = f.fz[i];
  }

  if (out == nullptr) return;
  reset_diagnostics(*out, Tier::L2_DoubleTrack);
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    out->alpha[i] = f.alpha[i];  // kinematic, not lagged
    out->kappa[i] = f.kappa[i];
    out->fx[i] = f.fx[i];
    out->fy[i] = f.fy[i];
    out->fz[i] = f.fz[i];
    out->tyre_saturated[i] = f.saturated[i];
  }
  out->alpha_front = (f.alpha[kFrontLeft] + f.alpha[kFrontRight]) * 0.5;
  out->alpha_rear = (f.alpha[kRearLeft] + f.alpha[kRearRight]) * 0.5;
  // Axle lateral forces are sums of wheel-frame forces.
  out->fy_front = f.fy[kFrontLeft] + f.fy[kFrontRight];
  out->fy_rear = f.fy[kRearLeft] + f.fy[kRearRight];
  out->fz_front = f.fz[kFrontLeft] + f.fz[kFrontRight];
  out->fz_rear = f.fz[kRearLeft] + f.fz[kRearRight];
  out->ax = d[kVx] - y[kVy] * y[kR];
  out->ay = d[kVy] + y[kVx] * y[kR];
  out->load_transfer_long = f.transfer_long;
  out->load_transfer_lat = f.transfer_lat;
  out->drive_torque = t_budget;
  out->pack_current = pack_current;
  out->steer_saturated = steer_sat;
  out->accel_saturated = accel_sat;
  out->speed_saturated = speed_sat;
  out->esc_saturated = esc_sat;
}

}  // namespace

std::unique_ptr<VehicleModel> make_l2(const VehicleParams& p, Integrator i) {
  return std::make_unique<DoubleTrackL2>(p, i);
}

}  // namespace vorne::internal
