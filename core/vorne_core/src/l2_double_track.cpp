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
#include <limits>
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

// Fixed by the parameters and formed once when the model is built, each by
// the formula that used to form it in every step or evaluation, so the bits
// are the same. Per wheel entries are in WheelIndex order, laid out for the
// loops over the four wheels.
struct ModelConstants {
  LoadTransferGeometry geometry{};
  std::array<double, kWheelCount> x{};             // contact patch ahead of the CoG [m]
  std::array<double, kWheelCount> y{};             // contact patch left of the CoG [m]
  std::array<double, kWheelCount> relax_length{};  // [m]
  // Magic Formula shape factors, B from the cornering stiffness at fz_nom.
  std::array<double, kWheelCount> shape_b{};
  std::array<double, kWheelCount> shape_c{};
  std::array<double, kWheelCount> shape_e{};
  // The load-independent part of the peak-force law, the exponent 1 - k_mu
  // also scaling the longitudinal stiffness.
  std::array<PeakForceLaw, kWheelCount> peak_law{};
  std::array<double, kWheelCount> fz_nom{};       // static load of the tyre [N]
  std::array<double, kWheelCount> c_kappa_nom{};  // at fz_nom [N per unit slip]
  double roll_force = 0.0;                        // rolling resistance at full speed [N]
};

// Fixed for one step and shared by every evaluation inside it.
struct StepConstants {
  double delta_cmd = 0.0;    // clamped steer command, the servo's target [rad]
  double fx_demand = 0.0;    // drive torque over wheel radius, negative braking [N]
  double front_share = 0.0;  // fraction of fx_demand on the front axle
  double rear_share = 0.0;
  double f_axle_front = 0.0;  // front_share * fx_demand [N]
  double f_axle_rear = 0.0;
  double soc_rate = 0.0;  // [1/s]
};

// The records below are formed in every evaluation and left uninitialised:
// every member is written before it is read.

// The tyre limits of the four wheels at one set of loads: the peak forces by
// the tyre header's law and the load-scaled stiffness.
struct TyreLimits {
  std::array<double, kWheelCount> fx_max;
  std::array<double, kWheelCount> fy_max;
  std::array<double, kWheelCount> c_kappa;  // at the present load; NaN when not asked for
};

// The stiffness costs a pow per wheel, and only a locked or limited-slip axle
// and the wheel speeds at the end of a step read it, so it is formed only
// when asked for.
void tyre_limits_at(const ModelConstants& m, const std::array<double, kWheelCount>& fz,
                    bool with_stiffness, TyreLimits* out) {
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    const PeakForces peaks = peak_forces(m.peak_law[i], fz[i]);
    out->fx_max[i] = peaks.fx_max;
    out->fy_max[i] = peaks.fy_max;
  }
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    // Longitudinal stiffness scales with load like the peak forces.
    out->c_kappa[i] = with_stiffness ? std::pow(fz[i] / m.fz_nom[i], m.peak_law[i].load_exponent) *
                                           m.c_kappa_nom[i]
                                     : std::numeric_limits<double>::quiet_NaN();
  }
}

// What an evaluation knows before the loads: the contact-patch kinematics and
// the tyres' shape at the lagged slip angles. Both passes over the wheels
// share it.
struct Kinematics {
  double cos_delta;
  double sin_delta;
  std::array<double, kWheelCount> alpha;     // kinematic slip angle [rad]
  std::array<double, kWheelCount> vx_wheel;  // contact-patch vx, not floored
  std::array<double, kWheelCount> vx_safe;   // its magnitude floored at v_eps
  std::array<double, kWheelCount> shape;     // Magic Formula shape at the lagged slip
  double resistance;                         // drag plus rolling resistance [N]
};

// Per-wheel quantities known before the longitudinal force is allocated.
struct WheelPre {
  double fy_pure;  // lateral force from the lagged slip angle [N]
  double fx_max;
  double fy_max;
  double c_kappa;  // at the present load
  double vx_safe;  // contact-patch vx with its magnitude floored at v_eps
};

// One pass over the wheels at one set of loads.
struct BodyForces {
  std::array<CombinedForce, kWheelCount> delivered;  // wheel frame [N]
  double ax;  // specific forces, resistances included [m/s^2]
  double ay;
  double mz;  // yaw moment about the CoG [N m], only from the corrector pass
};

// One force evaluation: the kinematics, the predicted loads and the pass at them.
struct Evaluation {
  Kinematics kin;
  WheelLoads loads;
  TyreLimits limits;
  BodyForces body;
};

// Rigid body in the plane on four contact patches with MF-lite tyres, slip
// relaxation, quasi-static load transfer, a differential, an ESC with current
// limits, a sagging battery and a second-order steering servo. No wheel
// rotational dynamics, parallel steer, motor braking only.
class DoubleTrackL2 final : public VehicleModel {
 public:
  DoubleTrackL2(const VehicleParams& p, Integrator integ);

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override;

  Tier tier() const override { return Tier::L2_DoubleTrack; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return kN; }

 private:
  void split_axle(unsigned int l, unsigned int r, double f_axle,
                  const std::array<WheelPre, kWheelCount>& pre,
                  std::array<CombinedForce, kWheelCount>* delivered) const;
  void kinematics(const StateVec<kN>& q, Kinematics* out) const;
  template <bool kWithMoment>
  void body_forces(const Kinematics& kin, const TyreLimits& limits, const StepConstants& c,
                   BodyForces* out) const;
  void evaluate(const StateVec<kN>& q, const StepConstants& c, bool with_stiffness,
                Evaluation* ev) const;
  void position_rates(const StateVec<kN>& q, StateVec<kN>* d) const;
  StateVec<kN> derivative(const StateVec<kN>& q, const StepConstants& c) const;

  VehicleParams params_;
  Integrator integrator_;
  ModelConstants m_{};
  // The static distribution the predictor pass of every evaluation starts
  // from, and the tyre limits at it.
  WheelLoads statics_{};
  TyreLimits static_limits_{};
};

DoubleTrackL2::DoubleTrackL2(const VehicleParams& p, Integrator integ)
    : params_(p), integrator_(integ) {
  ModelConstants& m = m_;
  m.geometry = load_transfer_geometry(p);
  statics_ = static_loads(p);
  // Each tyre takes half the axle stiffness at its static load, so at small
  // slip it reproduces the linear tyre.
  const MfLite tyre_front = make_mf_lite(p.tyre_front, 0.5 * p.c_alpha_f, statics_.fz[kFrontLeft]);
  const MfLite tyre_rear = make_mf_lite(p.tyre_rear, 0.5 * p.c_alpha_r, statics_.fz[kRearLeft]);
  const PeakForceLaw peak_law_front = peak_force_law(tyre_front);
  const PeakForceLaw peak_law_rear = peak_force_law(tyre_rear);
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    const bool front = i < 2;
    const bool left = i == kFrontLeft || i == kRearLeft;
    const MfLite& t = front ? tyre_front : tyre_rear;
    m.x[i] = front ? p.lf : -p.lr;
    const double track = front ? p.track_front : p.track_rear;
    m.y[i] = left ? 0.5 * track : -0.5 * track;
    m.relax_length[i] = front ? p.tyre_front.relax_length : p.tyre_rear.relax_length;
    m.shape_b[i] = t.b;
    m.shape_c[i] = t.c;
    m.shape_e[i] = t.e;
    m.peak_law[i] = front ? peak_law_front : peak_law_rear;
    m.fz_nom[i] = t.fz_nom;
    m.c_kappa_nom[i] = p.c_kappa;
  }
  m.roll_force = (p.roll_resist * p.mass) * kGravity;
  tyre_limits_at(m, statics_.fz, true, &static_limits_);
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
    default:  // refused by the factory; it would deliver nothing
      (*delivered)[l] = CombinedForce{};
      (*delivered)[r] = CombinedForce{};
      break;
  }
}

void DoubleTrackL2::kinematics(const StateVec<kN>& q, Kinematics* out) const {
  const VehicleParams& p = params_;
  const ModelConstants& m = m_;
  const double vx = q[kVx];
  const double vy = q[kVy];
  const double r = q[kR];
  const double delta = q[kSteer];  // achieved angle, not the command
  Kinematics& k = *out;
  k.cos_delta = std::cos(delta);
  k.sin_delta = std::sin(delta);
  // Call by call over the four wheels rather than wheel by wheel: each
  // wheel's shape is a chain of three dependent calls, and the chains of
  // different wheels can then overlap.
  std::array<double, kWheelCount> bx;
  std::array<double, kWheelCount> atan_bx;
  std::array<double, kWheelCount> inner;
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    // The tyre force follows the lagged slip angle, never the kinematic one.
    bx[i] = mf_shape_bx(m.shape_b[i], q[kLag0 + i]);
  }
  for (unsigned int i = 0; i < kWheelCount; ++i) atan_bx[i] = std::atan(bx[i]);
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    const double vxw = vx - r * m.y[i];
    const double vyw = vy + r * m.x[i];
    // A contact patch at rest counts as moving forward at v_eps; NaN fails
    // the test and lands on -v_eps.
    const double vx_safe = vxw >= 0.0 ? std::fmax(vxw, p.v_eps) : std::fmin(vxw, -p.v_eps);
    // Parallel steer: both front wheels turn by the same angle.
    const double steer_i = i < 2 ? delta : 0.0;
    k.alpha[i] = std::atan2(vyw, vx_safe) - steer_i;
    k.vx_wheel[i] = vxw;
    k.vx_safe[i] = vx_safe;
  }
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    inner[i] = mf_shape_inner(bx[i], atan_bx[i], m.shape_e[i]);
  }
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    k.shape[i] = mf_shape_outer(inner[i], m.shape_c[i]);
  }
  // tanh is a smooth sign of vx that passes through zero at rest.
  const double f_drag = (p.drag_coeff * vx) * std::fabs(vx);
  const double f_roll = m.roll_force * std::tanh(vx / p.v_eps);
  k.resistance = f_drag + f_roll;
}

// The yaw moment is left out of the predictor pass, which only feeds the
// load transfer.
template <bool kWithMoment>
void DoubleTrackL2::body_forces(const Kinematics& kin, const TyreLimits& limits,
                                const StepConstants& c, BodyForces* out) const {
  const VehicleParams& p = params_;
  const ModelConstants& m = m_;
  std::array<WheelPre, kWheelCount> pre;
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    // What mf_lite_fy gives: the peak negated before the product, so zero
    // slip at a positive load gives -0.0.
    pre[i].fy_pure = (-limits.fy_max[i]) * kin.shape[i];
    pre[i].fx_max = limits.fx_max[i];
    pre[i].fy_max = limits.fy_max[i];
    pre[i].c_kappa = limits.c_kappa[i];
    pre[i].vx_safe = kin.vx_safe[i];
  }

  // An undriven axle carries no longitudinal force at all: no rolling or
  // brake force at its wheels.
  std::array<CombinedForce, kWheelCount>& delivered = out->delivered;
  if (c.front_share != 0.0) {
    split_axle(kFrontLeft, kFrontRight, c.f_axle_front, pre, &delivered);
  } else {
    for (unsigned int i : {kFrontLeft, kFrontRight}) {
      delivered[i] = friction_ellipse(0.0, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max);
    }
  }
  if (c.rear_share != 0.0) {
    split_axle(kRearLeft, kRearRight, c.f_axle_rear, pre, &delivered);
  } else {
    for (unsigned int i : {kRearLeft, kRearRight}) {
      delivered[i] = friction_ellipse(0.0, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max);
    }
  }

  std::array<double, kWheelCount> fx_b;
  std::array<double, kWheelCount> fy_b;
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    const bool front = i < 2;
    // The rear products with 1 and 0 are still formed, for the signed zeros.
    const double cos_i = front ? kin.cos_delta : 1.0;
    const double sin_i = front ? kin.sin_delta : 0.0;
    fx_b[i] = delivered[i].fx * cos_i - delivered[i].fy * sin_i;
    fy_b[i] = delivered[i].fx * sin_i + delivered[i].fy * cos_i;
  }

  double fx_body = (fx_b[kFrontLeft] + fx_b[kFrontRight]) + (fx_b[kRearLeft] + fx_b[kRearRight]);
  const double fy_body =
      (fy_b[kFrontLeft] + fy_b[kFrontRight]) + (fy_b[kRearLeft] + fy_b[kRearRight]);
  fx_body = fx_body - kin.resistance;
  out->ax = fx_body / p.mass;
  out->ay = fy_body / p.mass;

  if (kWithMoment) {
    std::array<double, kWheelCount> mz_w;
    for (unsigned int i = 0; i < kWheelCount; ++i) mz_w[i] = m.x[i] * fy_b[i] - m.y[i] * fx_b[i];
    out->mz = (mz_w[kFrontLeft] + mz_w[kFrontRight]) + (mz_w[kRearLeft] + mz_w[kRearRight]);
  }
}

// Loads are quasi-static: predicted once from the forces at static loads,
// not iterated, and nothing is carried between evaluations.
void DoubleTrackL2::evaluate(const StateVec<kN>& q, const StepConstants& c, bool with_stiffness,
                             Evaluation* ev) const {
  kinematics(q, &ev->kin);
  BodyForces first;
  body_forces<false>(ev->kin, static_limits_, c, &first);
  ev->loads = quasi_static_loads(m_.geometry, first.ax, first.ay);
  tyre_limits_at(m_, ev->loads.fz, with_stiffness, &ev->limits);
  body_forces<true>(ev->kin, ev->limits, c, &ev->body);
}

// The rates of the position-level entries; they need no forces.
void DoubleTrackL2::position_rates(const StateVec<kN>& q, StateVec<kN>* d) const {
  const VehicleParams& p = params_;
  const double vx = q[kVx];
  const double vy = q[kVy];
  // The slew limit acts on how fast the angle moves. The angle limit is
  // applied after the step.
  (*d)[kSteer] = clamp(q[kSteerRate], -p.steer_rate_max, p.steer_rate_max);
  const double cos_yaw = std::cos(q[kYaw]);
  const double sin_yaw = std::sin(q[kYaw]);
  (*d)[kX] = vx * cos_yaw - vy * sin_yaw;
  (*d)[kY] = vx * sin_yaw + vy * cos_yaw;
  (*d)[kYaw] = q[kR];
}

StateVec<kN> DoubleTrackL2::derivative(const StateVec<kN>& q, const StepConstants& c) const {
  const VehicleParams& p = params_;
  Evaluation ev;
  // An open differential spends no force by stiffness.
  evaluate(q, c, params_.differential != Differential::kOpen, &ev);

  StateVec<kN> d;
  const double vx = q[kVx];
  const double vy = q[kVy];
  const double r = q[kR];
  d[kVx] = ev.body.ax + vy * r;
  d[kVy] = ev.body.ay - r * vx;
  d[kR] = ev.body.mz / p.izz;

  // Driven by the unfloored contact-patch speed, so at rest the lag holds.
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    d[kLag0 + i] =
        relaxation_rate(ev.kin.alpha[i], q[kLag0 + i], ev.kin.vx_wheel[i], m_.relax_length[i]);
  }

  // The damping term sees the unclamped steer rate.
  const double wn = p.steer_bandwidth;
  d[kSteerRate] =
      (wn * wn) * (c.delta_cmd - q[kSteer]) - ((2.0 * p.steer_damping) * wn) * q[kSteerRate];

  d[kSoc] = c.soc_rate;
  position_rates(q, &d);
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

  c.f_axle_front = c.front_share * c.fx_demand;
  c.f_axle_rear = c.rear_share * c.fx_demand;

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

  auto deriv = [this, &c](const StateVec<kN>& q) { return derivative(q, c); };
  // The semi-implicit scheme reads only the position rates of its second
  // derivative, and those need no forces.
  auto deriv_positions = [this](const StateVec<kN>& q) {
    StateVec<kN> d{};
    position_rates(q, &d);
    return d;
  };
  integrate(integrator_, y, dt, kNVel, deriv, deriv_positions);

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
  // loads and wheel speeds, whether or not diagnostics are wanted. Its rates
  // are not needed, only its forces.
  Evaluation ev;
  evaluate(y, c, true, &ev);
  const BodyForces& f = ev.body;
  std::array<double, kWheelCount> kappa;
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    // Without wheel dynamics the slip ratio is what the linear stiffness at
    // this load needs for the delivered force; it only feeds wheel speeds.
    const double c_kappa = ev.limits.c_kappa[i];
    kappa[i] = c_kappa > 0.0 ? f.delivered[i].fx / c_kappa : 0.0;
    s.omega_w[i] = ((kappa[i] + 1.0) * ev.kin.vx_wheel[i]) / p.wheel_radius;
    s.Fz[i] = ev.loads.fz[i];
  }

  if (out == nullptr) return;
  reset_diagnostics(*out, Tier::L2_DoubleTrack);
  const std::array<double, kWheelCount>& alpha = ev.kin.alpha;
  const std::array<double, kWheelCount>& fz = ev.loads.fz;
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    out->alpha[i] = alpha[i];  // kinematic, not lagged
    out->kappa[i] = kappa[i];
    out->fx[i] = f.delivered[i].fx;
    out->fy[i] = f.delivered[i].fy;
    out->fz[i] = fz[i];
    out->tyre_saturated[i] = f.delivered[i].saturated;
  }
  out->alpha_front = (alpha[kFrontLeft] + alpha[kFrontRight]) * 0.5;
  out->alpha_rear = (alpha[kRearLeft] + alpha[kRearRight]) * 0.5;
  // Axle lateral forces are sums of wheel-frame forces.
  out->fy_front = f.delivered[kFrontLeft].fy + f.delivered[kFrontRight].fy;
  out->fy_rear = f.delivered[kRearLeft].fy + f.delivered[kRearRight].fy;
  out->fz_front = fz[kFrontLeft] + fz[kFrontRight];
  out->fz_rear = fz[kRearLeft] + fz[kRearRight];
  // The derivative's vx and vy rates with the frame terms taken out again.
  const double d_vx = f.ax + y[kVy] * y[kR];
  const double d_vy = f.ay - y[kR] * y[kVx];
  out->ax = d_vx - y[kVy] * y[kR];
  out->ay = d_vy + y[kVx] * y[kR];
  out->load_transfer_long = ev.loads.transfer_long;
  out->load_transfer_lat = ev.loads.transfer_lat;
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
