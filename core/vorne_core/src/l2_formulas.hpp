#pragma once

// L2, the double track: a rigid body in the plane on four contact patches
// with MF-lite tyres and slip relaxation, quasi-static load transfer, a
// differential, an ESC with current limits, a sagging battery and a
// second-order steering servo. Thirteen states; the wheel speeds and loads
// are rebuilt at the end state, and pitch, roll and height are left alone.
//
// Written once for one car and for lanes of cars (vorne/lane_ops.hpp). The
// drive layout and the differential are numbers among the constants, so cars
// of different drivetrains can share lanes; a branch that lanes take
// differently forms both sides and each lane keeps its own.
//
// Determinism: every formula here keeps its written order and grouping. The
// conformance hashes pin each rounding, so an algebraically equal rewrite (a
// factor moved, a sum regrouped, a product hoisted) is a different model.

#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "lanes/records.hpp"
#include "vorne/conventions.hpp"
#include "vorne/integrator.hpp"
#include "vorne/lane_ops.hpp"
#include "vorne/load_transfer.hpp"
#include "vorne/params.hpp"
#include "vorne/relaxation.hpp"
#include "vorne/tyre.hpp"

namespace vorne::lanes {

namespace l2 {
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
}  // namespace l2

template <class T>
using WheelArray = std::array<T, kWheelCount>;

// The tyre limits of the four wheels at one set of loads: the peak forces by
// the tyre header's law and the load-scaled stiffness.
template <class T>
struct TyreLimits {
  WheelArray<T> fx_max;
  WheelArray<T> fy_max;
  WheelArray<T> c_kappa;  // at the present load; NaN when not asked for
};

// What the model forms from its parameters when it is built, each by the
// formula that used to form it in every step or evaluation, so the bits are
// the same. Per wheel entries are in WheelIndex order, laid out for the loops
// over the four wheels. Numbers only, for every number type: lanes gather
// them field by field.
template <class T>
struct L2Shape {
  WheelArray<T> x;             // contact patch ahead of the CoG [m]
  WheelArray<T> y;             // contact patch left of the CoG [m]
  WheelArray<T> relax_length;  // [m]
  // Magic Formula shape factors, B from the cornering stiffness at fz_nom.
  WheelArray<T> shape_b;
  WheelArray<T> shape_c;
  WheelArray<T> shape_e;
  // The load-independent part of the peak-force law, the exponent 1 - k_mu
  // also scaling the longitudinal stiffness.
  WheelArray<PeakForceLaw<T>> peak_law;
  WheelArray<T> fz_nom;       // static load of the tyre [N]
  WheelArray<T> c_kappa_nom;  // at fz_nom [N per unit slip]
  T roll_force;               // rolling resistance at full speed [N]
  LoadTransferGeometry<T> geometry;
  // The tyre limits at the static loads, where the predictor pass of every
  // evaluation starts.
  TyreLimits<T> static_limits;
};

// The parameters the step reads as they are at each step (a parameter set
// assigned through the model's view takes effect at the next step), with the
// drivetrain as numbers: the share of the drive on each axle, and 1 for the
// layout and the differential the car has, 0 for the others, so that cars of
// different drivetrains can share lanes. Numbers only, like L2Shape.
template <class T>
struct L2Live {
  T front_share;
  T rear_share;
  T rear_wheel_drive;
  T front_wheel_drive;
  T all_wheel_drive;
  T open_differential;
  T spool;
  T lsd;
  T v_eps;
  T drag_coeff;
  T mass;
  T izz;
  T wheel_radius;
  T lsd_preload;
  T steer_max;
  T steer_rate_max;
  T steer_bandwidth;
  T steer_damping;
  T decel_max;
  T accel_max;
  T v_max;
  T torque_stall;
  T omega_free;
  T torque_per_amp;
  T current_max;
  T regen_current_max;
  T drive_efficiency;
  T pack_nominal_v;
  T pack_v_full;
  T pack_v_empty;
  T pack_capacity_ah;
  T pack_internal_resistance;
};

// Fixed for one step and shared by every evaluation inside it.
template <class T>
struct L2StepConstants {
  T delta_cmd;    // clamped steer command, the servo's target [rad]
  T front_share;  // fraction of the drive on the front axle
  T rear_share;
  T f_axle_front;  // front_share * the drive force [N]
  T f_axle_rear;
  T soc_rate;  // [1/s]
};

// The records below are formed in every evaluation and left uninitialised:
// every member is written before it is read.

// What an evaluation knows before the loads: the contact-patch kinematics and
// the tyres' shape at the lagged slip angles. Both passes over the wheels
// share it.
template <class T>
struct Kinematics {
  T cos_delta;
  T sin_delta;
  WheelArray<T> alpha;     // kinematic slip angle [rad]
  WheelArray<T> vx_wheel;  // contact-patch vx, not floored
  WheelArray<T> vx_safe;   // its magnitude floored at v_eps
  WheelArray<T> shape;     // Magic Formula shape at the lagged slip
  T resistance;            // drag plus rolling resistance [N]
};

// Per-wheel quantities known before the longitudinal force is allocated.
template <class T>
struct WheelPre {
  T fy_pure;  // lateral force from the lagged slip angle [N]
  T fx_max;
  T fy_max;
  T c_kappa;  // at the present load
  T vx_safe;  // contact-patch vx with its magnitude floored at v_eps
};

// The kinematics of the evaluation at the end of one step, kept for the first
// evaluation of the next, which starts from the same state: a car stepped on
// keeps the bits of all it reads (the entries below, its shape and the model
// that forms the same kinematics from them), so the next step reads them
// back instead of forming the same numbers again. Lanes keep one for every
// car (CarLanes) whose shape stays the same until the car is replaced.
template <class T>
struct L2CarryKey {
  T held;  // 1 once the kinematics are formed; storage starts at 0
  // What the kinematics read besides the shape: the state's vx, vy, r, four
  // lagged slip angles and steer angle, v_eps and the drag coefficient.
  std::array<T, 8> at;
  T v_eps;
  T drag_coeff;
};
template <class T>
struct L2Carry {
  L2CarryKey<T> key;  // what kin was formed from
  Kinematics<T> kin;
};

// The forces an axle's two wheels deliver.
template <class T>
struct AxleForces {
  CombinedForce<T> left;
  CombinedForce<T> right;
};

template <class T>
AxleForces<T> where(Mask<T> m, const AxleForces<T>& a, const AxleForces<T>& b) {
  return AxleForces<T>{where(m, a.left, b.left), where(m, a.right, b.right)};
}

// One pass over the wheels at one set of loads.
template <class T>
struct BodyForces {
  WheelArray<CombinedForce<T>> delivered;  // wheel frame [N]
  T ax;                                    // specific forces, resistances included [m/s^2]
  T ay;
  T mz;  // yaw moment about the CoG [N m], only from the corrector pass
};

// One force evaluation: the kinematics, the predicted loads and the pass at them.
template <class T>
struct Evaluation {
  Kinematics<T> kin;
  WheelLoads<T> loads;
  TyreLimits<T> limits;
  BodyForces<T> body;
};

// The stiffness costs a pow per wheel, and only a locked or limited-slip axle
// and the wheel speeds at the end of a step read it, so it is formed only
// where asked for.
template <class T>
void l2_tyre_limits(const L2Shape<T>& m, const WheelArray<T>& fz, Mask<T> with_stiffness,
                    TyreLimits<T>* out) {
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    const PeakForces<T> peaks = peak_forces(m.peak_law[i], fz[i]);
    out->fx_max[i] = peaks.fx_max;
    out->fy_max[i] = peaks.fy_max;
  }
  const T none = std::numeric_limits<double>::quiet_NaN();
  if (!any(with_stiffness)) {
    for (unsigned int i = 0; i < kWheelCount; ++i) out->c_kappa[i] = none;
    return;
  }
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    // Longitudinal stiffness scales with load like the peak forces.
    const T c_kappa = pow(fz[i] / m.fz_nom[i], m.peak_law[i].load_exponent) * m.c_kappa_nom[i];
    out->c_kappa[i] = where(with_stiffness, c_kappa, none);
  }
}

// The same numbers as another record of them: an L2 record of one number
// type as a record of another whose numbers have the same size.
template <class To, class From>
To same_numbers(const From& from) {
  static_assert(sizeof(To) == sizeof(From), "one number for each");
  To to;
  std::memcpy(static_cast<void*>(&to), static_cast<const void*>(&from), sizeof to);
  return to;
}

// Formed with the transcendentals of number type S, one car's (double for
// the C library; a one-lane pack for another maths backend).
template <class S = double>
L2Shape<double> l2_shape(const VehicleParams& p) {
  L2Shape<double> m;
  m.geometry = load_transfer_geometry(p);
  const WheelLoads<double> statics = static_loads(p);
  // Each tyre takes half the axle stiffness at its static load, so at small
  // slip it reproduces the linear tyre.
  const MfLite tyre_front = make_mf_lite(p.tyre_front, 0.5 * p.c_alpha_f, statics.fz[kFrontLeft]);
  const MfLite tyre_rear = make_mf_lite(p.tyre_rear, 0.5 * p.c_alpha_r, statics.fz[kRearLeft]);
  const auto peak_law_front =
      lanes::same_numbers<PeakForceLaw<double>>(peak_force_law<S>(tyre_front));
  const auto peak_law_rear =
      lanes::same_numbers<PeakForceLaw<double>>(peak_force_law<S>(tyre_rear));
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
  if constexpr (std::is_same_v<S, double>) {
    l2_tyre_limits(m, statics.fz, true, &m.static_limits);
  } else {
    TyreLimits<S> limits;
    l2_tyre_limits(lanes::same_numbers<L2Shape<S>>(m),
                   lanes::same_numbers<WheelArray<S>>(statics.fz), Mask<S>(true), &limits);
    m.static_limits = lanes::same_numbers<TyreLimits<double>>(limits);
  }
  return m;
}

inline L2Live<double> l2_live(const VehicleParams& p) {
  L2Live<double> k;
  // A layout or differential outside the enumerators (refused by the
  // factory) drives nothing.
  const auto flag = [](bool b) { return b ? 1.0 : 0.0; };
  k.rear_wheel_drive = flag(p.layout == DriveLayout::kRearWheelDrive);
  k.front_wheel_drive = flag(p.layout == DriveLayout::kFrontWheelDrive);
  k.all_wheel_drive = flag(p.layout == DriveLayout::kAllWheelDrive);
  k.front_share = 0.0;
  k.rear_share = 0.0;
  if (p.layout == DriveLayout::kRearWheelDrive) k.rear_share = 1.0;
  if (p.layout == DriveLayout::kFrontWheelDrive) k.front_share = 1.0;
  if (p.layout == DriveLayout::kAllWheelDrive) {  // locked centre, 50/50
    k.front_share = 0.5;
    k.rear_share = 0.5;
  }
  k.open_differential = flag(p.differential == Differential::kOpen);
  k.spool = flag(p.differential == Differential::kSpool);
  k.lsd = flag(p.differential == Differential::kLsd);
  k.v_eps = p.v_eps;
  k.drag_coeff = p.drag_coeff;
  k.mass = p.mass;
  k.izz = p.izz;
  k.wheel_radius = p.wheel_radius;
  k.lsd_preload = p.lsd_preload;
  k.steer_max = p.steer_max;
  k.steer_rate_max = p.steer_rate_max;
  k.steer_bandwidth = p.steer_bandwidth;
  k.steer_damping = p.steer_damping;
  k.decel_max = p.decel_max;
  k.accel_max = p.accel_max;
  k.v_max = p.v_max;
  k.torque_stall = p.torque_stall;
  k.omega_free = p.omega_free;
  k.torque_per_amp = p.torque_per_amp;
  k.current_max = p.current_max;
  k.regen_current_max = p.regen_current_max;
  k.drive_efficiency = p.drive_efficiency;
  k.pack_nominal_v = p.pack_nominal_v;
  k.pack_v_full = p.pack_v_full;
  k.pack_v_empty = p.pack_v_empty;
  k.pack_capacity_ah = p.pack_capacity_ah;
  k.pack_internal_resistance = p.pack_internal_resistance;
  return k;
}

// One axle's longitudinal force split by its differential, each wheel's
// force then spent in its friction ellipse.
template <class T>
AxleForces<T> l2_split_axle(const L2Live<T>& k, unsigned int l, unsigned int r, T f_axle,
                            const WheelArray<WheelPre<T>>& pre) {
  auto ellipse = [&pre](T fx, unsigned int i) {
    return friction_ellipse(fx, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max);
  };
  // A locked axle: both wheels share one surface speed omega_r, and the two
  // linear slip forces add up to f_axle. The faster contact patch gets less.
  auto spool_forces = [&](T* fl, T* fr) {
    const T al = pre[l].c_kappa / pre[l].vx_safe;
    const T ar = pre[r].c_kappa / pre[r].vx_safe;
    const T denom = al + ar;
    const Mask<T> stuck = denom <= 0.0;  // e.g. both contact patches moving backwards
    const T omega_r = ((pre[l].c_kappa + pre[r].c_kappa) + f_axle) / denom;
    *fl = where(stuck, T(0.0), al * omega_r - pre[l].c_kappa);
    *fr = where(stuck, T(0.0), ar * omega_r - pre[r].c_kappa);
  };

  // Equal torque: the wheel that can deliver less caps the other.
  auto open = [&] {
    const T half = 0.5 * f_axle;
    AxleForces<T> d{ellipse(half, l), ellipse(half, r)};
    const T mag_l = fabs(d.left.fx);
    const T mag_r = fabs(d.right.fx);
    const Mask<T> right_capped = mag_r > mag_l;
    const Mask<T> left_capped = mag_l > mag_r;
    if (any(right_capped)) d.right = where(right_capped, ellipse(d.left.fx, r), d.right);
    if (any(left_capped)) d.left = where(left_capped, ellipse(d.right.fx, l), d.left);
    return d;
  };
  auto locked = [&] {
    T fl;
    T fr;
    spool_forces(&fl, &fr);
    return AxleForces<T>{ellipse(fl, l), ellipse(fr, r)};
  };
  auto limited_slip = [&] {
    T fl;
    T fr;
    spool_forces(&fl, &fr);
    const Mask<T> slipping = !(fabs(fl - fr) * k.wheel_radius <= k.lsd_preload);
    if (any(slipping)) {
      // Slipping: the preload torque acts across the axle, and the slower
      // contact patch gets the larger force whether driving or braking.
      const T half = 0.5 * f_axle;
      const T bias = (0.5 * k.lsd_preload) / k.wheel_radius;
      const Mask<T> left_slower = pre[l].vx_safe < pre[r].vx_safe;
      const Mask<T> left_faster = pre[l].vx_safe > pre[r].vx_safe;
      fl = where(slipping, where(left_slower, half + bias, where(left_faster, half - bias, half)),
                 fl);
      fr = where(slipping, where(left_slower, half - bias, where(left_faster, half + bias, half)),
                 fr);
    }
    return AxleForces<T>{ellipse(fl, l), ellipse(fr, r)};
  };
  // Refused by the factory; it would deliver nothing.
  auto unknown = [] { return AxleForces<T>{}; };

  return branch(k.open_differential != 0.0, open, [&] {
    return branch(k.spool != 0.0, locked,
                  [&] { return branch(k.lsd != 0.0, limited_slip, unknown); });
  });
}

template <class T>
void l2_kinematics(const L2Shape<T>& m, const L2Live<T>& k, const std::array<T, l2::kN>& q,
                   Kinematics<T>* out) {
  using namespace l2;  // NOLINT(google-build-using-namespace): the state indices
  const T vx = q[kVx];
  const T vy = q[kVy];
  const T r = q[kR];
  const T delta = q[kSteer];  // achieved angle, not the command
  Kinematics<T>& kin = *out;
  sin_cos(delta, &kin.sin_delta, &kin.cos_delta);
  // Call by call over the four wheels rather than wheel by wheel: each
  // wheel's shape is a chain of three dependent calls, and the chains of
  // different wheels can then overlap. Calls of different functions that do
  // not wait on each other alternate (each wheel's first arctangent with its
  // slip angle, one wheel's second arctangent with the sine of the wheel
  // before): a run of one function keeps fewer of the processor's units busy.
  WheelArray<T> bx;
  WheelArray<T> atan_bx;
  WheelArray<T> inner;
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    // The tyre force follows the lagged slip angle, never the kinematic one.
    bx[i] = mf_shape_bx(m.shape_b[i], q[kLag0 + i]);
  }
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    atan_bx[i] = atan(bx[i]);
    const T vxw = vx - r * m.y[i];
    const T vyw = vy + r * m.x[i];
    // A contact patch at rest counts as moving forward at v_eps; NaN fails
    // the test and lands on -v_eps.
    const T vx_safe = where(vxw >= 0.0, fmax(vxw, k.v_eps), fmin(vxw, -k.v_eps));
    // Parallel steer: both front wheels turn by the same angle.
    const T steer_i = i < 2 ? delta : T(0.0);
    kin.alpha[i] = atan2(vyw, vx_safe) - steer_i;
    kin.vx_wheel[i] = vxw;
    kin.vx_safe[i] = vx_safe;
  }
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    inner[i] = mf_shape_inner(bx[i], atan_bx[i], m.shape_e[i]);
    if (i > 0) kin.shape[i - 1] = mf_shape_outer(inner[i - 1], m.shape_c[i - 1]);
  }
  kin.shape[kWheelCount - 1] = mf_shape_outer(inner[kWheelCount - 1], m.shape_c[kWheelCount - 1]);
  // tanh is a smooth sign of vx that passes through zero at rest.
  const T f_drag = (k.drag_coeff * vx) * fabs(vx);
  const T f_roll = m.roll_force * tanh(vx / k.v_eps);
  kin.resistance = f_drag + f_roll;
}

// The yaw moment is left out of the predictor pass, which only feeds the
// load transfer.
template <bool kWithMoment, class T>
void l2_body_forces(const L2Shape<T>& m, const L2Live<T>& k, const Kinematics<T>& kin,
                    const TyreLimits<T>& limits, const L2StepConstants<T>& c, BodyForces<T>* out) {
  WheelArray<WheelPre<T>> pre;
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
  WheelArray<CombinedForce<T>>& delivered = out->delivered;
  auto axle = [&](unsigned int l, unsigned int r, T share, T f_axle) {
    const AxleForces<T> d = branch(
        share != 0.0, [&] { return l2_split_axle(k, l, r, f_axle, pre); },
        [&] {
          return AxleForces<T>{
              friction_ellipse(T(0.0), pre[l].fy_pure, pre[l].fx_max, pre[l].fy_max),
              friction_ellipse(T(0.0), pre[r].fy_pure, pre[r].fx_max, pre[r].fy_max)};
        });
    delivered[l] = d.left;
    delivered[r] = d.right;
  };
  axle(kFrontLeft, kFrontRight, c.front_share, c.f_axle_front);
  axle(kRearLeft, kRearRight, c.rear_share, c.f_axle_rear);

  WheelArray<T> fx_b;
  WheelArray<T> fy_b;
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    const bool front = i < 2;
    // The rear products with 1 and 0 are still formed, for the signed zeros.
    const T cos_i = front ? kin.cos_delta : T(1.0);
    const T sin_i = front ? kin.sin_delta : T(0.0);
    fx_b[i] = delivered[i].fx * cos_i - delivered[i].fy * sin_i;
    fy_b[i] = delivered[i].fx * sin_i + delivered[i].fy * cos_i;
  }

  T fx_body = (fx_b[kFrontLeft] + fx_b[kFrontRight]) + (fx_b[kRearLeft] + fx_b[kRearRight]);
  const T fy_body = (fy_b[kFrontLeft] + fy_b[kFrontRight]) + (fy_b[kRearLeft] + fy_b[kRearRight]);
  fx_body = fx_body - kin.resistance;
  out->ax = fx_body / k.mass;
  out->ay = fy_body / k.mass;

  if (kWithMoment) {
    WheelArray<T> mz_w;
    for (unsigned int i = 0; i < kWheelCount; ++i) mz_w[i] = m.x[i] * fy_b[i] - m.y[i] * fx_b[i];
    out->mz = (mz_w[kFrontLeft] + mz_w[kFrontRight]) + (mz_w[kRearLeft] + mz_w[kRearRight]);
  }
}

// Loads are quasi-static: predicted once from the forces at static loads,
// not iterated, and nothing is carried between evaluations.
// The kinematics are formed unless known (the same bits, formed before at q).
template <class T>
void l2_evaluate(const L2Shape<T>& m, const L2Live<T>& k, const std::array<T, l2::kN>& q,
                 const L2StepConstants<T>& c, Mask<T> with_stiffness, Evaluation<T>* ev,
                 const Kinematics<T>* known = nullptr) {
  if (known != nullptr) {
    ev->kin = *known;
  } else {
    l2_kinematics(m, k, q, &ev->kin);
  }
  BodyForces<T> first;
  l2_body_forces<false>(m, k, ev->kin, m.static_limits, c, &first);
  ev->loads = quasi_static_loads(m.geometry, first.ax, first.ay);
  l2_tyre_limits(m, ev->loads.fz, with_stiffness, &ev->limits);
  l2_body_forces<true>(m, k, ev->kin, ev->limits, c, &ev->body);
}

// The rates of the position-level entries; they need no forces.
template <class T>
void l2_position_rates(const L2Live<T>& k, const std::array<T, l2::kN>& q,
                       std::array<T, l2::kN>* d) {
  using namespace l2;  // NOLINT(google-build-using-namespace): the state indices
  const T vx = q[kVx];
  const T vy = q[kVy];
  // The slew limit acts on how fast the angle moves. The angle limit is
  // applied after the step.
  (*d)[kSteer] = clamp(q[kSteerRate], -k.steer_rate_max, k.steer_rate_max);
  T sin_yaw;
  T cos_yaw;
  sin_cos(q[kYaw], &sin_yaw, &cos_yaw);
  (*d)[kX] = vx * cos_yaw - vy * sin_yaw;
  (*d)[kY] = vx * sin_yaw + vy * cos_yaw;
  (*d)[kYaw] = q[kR];
}

template <class T>
std::array<T, l2::kN> l2_derivative(const L2Shape<T>& m, const L2Live<T>& k,
                                    const L2StepConstants<T>& c, const std::array<T, l2::kN>& q,
                                    const Kinematics<T>* known = nullptr) {
  using namespace l2;  // NOLINT(google-build-using-namespace): the state indices
  Evaluation<T> ev;
  // An open differential spends no force by stiffness.
  l2_evaluate(m, k, q, c, !(k.open_differential != 0.0), &ev, known);

  std::array<T, kN> d;
  const T vx = q[kVx];
  const T vy = q[kVy];
  const T r = q[kR];
  d[kVx] = ev.body.ax + vy * r;
  d[kVy] = ev.body.ay - r * vx;
  d[kR] = ev.body.mz / k.izz;

  // Driven by the unfloored contact-patch speed, so at rest the lag holds.
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    d[kLag0 + i] =
        relaxation_rate(ev.kin.alpha[i], q[kLag0 + i], ev.kin.vx_wheel[i], m.relax_length[i]);
  }

  // The damping term sees the unclamped steer rate.
  const T wn = k.steer_bandwidth;
  d[kSteerRate] =
      (wn * wn) * (c.delta_cmd - q[kSteer]) - ((2.0 * k.steer_damping) * wn) * q[kSteerRate];

  d[kSoc] = c.soc_rate;
  l2_position_rates(k, q, &d);
  return d;
}

// The key of the kinematics at q with these parameters.
template <class T>
L2CarryKey<T> l2_carry_key(const L2Live<T>& k, const std::array<T, l2::kN>& q) {
  using namespace l2;  // NOLINT(google-build-using-namespace): the state indices
  L2CarryKey<T> key;
  key.held = 1.0;
  key.at = {q[kVx], q[kVy], q[kR], q[kLag0], q[kLag0 + 1], q[kLag0 + 2], q[kLag0 + 3], q[kSteer]};
  key.v_eps = k.v_eps;
  key.drag_coeff = k.drag_coeff;
  return key;
}

// The same bits in every lane: -0 is not 0, and NaNs differ by payload, so
// the key's object representations are compared (it has no padding).
template <class T>
bool l2_carry_holds(const L2Carry<T>& carry, const L2CarryKey<T>& key) {
  static_assert(sizeof(L2CarryKey<T>) == 11 * sizeof(T), "the key is eleven numbers, no padding");
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): bits, not values, are meant
  return std::memcmp(&carry.key, &key, sizeof key) == 0;
}

// Rigid body in the plane on four contact patches with MF-lite tyres, slip
// relaxation, quasi-static load transfer, a differential, an ESC with current
// limits, a sagging battery and a second-order steering servo. No wheel
// rotational dynamics, parallel steer, motor braking only.
//
// With a carry, the first evaluation takes the kinematics it holds when they
// were formed at the step's start state, and the carry is left holding the
// end state's.
template <class T>
void l2_step(const L2Shape<T>& m, const L2Live<T>& k, Integrator integrator, StateOf<T>& s,
             const InputOf<T>& u, double dt, DiagnosticsOf<T>* out, L2Carry<T>* carry = nullptr) {
  using namespace l2;  // NOLINT(google-build-using-namespace): the state indices
  using Vec = std::array<T, kN>;

  const T delta_cmd = clamp(u.steer_cmd, -k.steer_max, k.steer_max);
  const Mask<T> steer_sat = u.steer_cmd != delta_cmd;  // also true for NaN
  T accel = clamp(u.accel_cmd, -k.decel_max, k.accel_max);
  const Mask<T> accel_sat = u.accel_cmd != accel;  // judged before the speed limit
  // Only forward speed is limited; braking always passes.
  const Mask<T> speed_sat = s.vel_body.x >= k.v_max && accel > 0.0;
  accel = where(speed_sat, T(0.0), accel);

  L2StepConstants<T> c;
  c.delta_cmd = delta_cmd;
  c.front_share = k.front_share;
  c.rear_share = k.rear_share;
  // The ESC sees the driven wheels' speeds the previous step reported.
  const T front_mean = (s.omega_w[kFrontLeft] + s.omega_w[kFrontRight]) * 0.5;
  const T rear_mean = (s.omega_w[kRearLeft] + s.omega_w[kRearRight]) * 0.5;
  const T omega_mean =
      where(k.rear_wheel_drive != 0.0, rear_mean,
            where(k.front_wheel_drive != 0.0, front_mean,
                  where(k.all_wheel_drive != 0.0, (front_mean + rear_mean) * 0.5, T(0.0))));

  const T t_cmd = (k.mass * accel) * k.wheel_radius;
  const T soc_entry = clamp(s.soc, T(0.0), T(1.0));
  const T ocv = (k.pack_v_full - k.pack_v_empty) * soc_entry + k.pack_v_empty;

  // The motor's straight torque-speed line scales with pack voltage and
  // limits drive only; braking is limited by the regen current alone.
  auto esc_budget = [&](T v_pack) {
    const T scale = v_pack / k.pack_nominal_v;
    T curve = (scale * k.torque_stall) * (1.0 - omega_mean / (scale * k.omega_free));
    curve = where(curve < 0.0, T(0.0), curve);
    const T drive_cap = k.torque_per_amp * k.current_max;
    const T regen_cap = k.regen_current_max * k.torque_per_amp;
    return clamp(t_cmd, -regen_cap, fmin(drive_cap, curve));
  };
  // Battery-terminal power, with the drive losses in both directions.
  auto electrical_power = [&](T torque) {
    const T p_mech = torque * omega_mean;
    return where(p_mech >= 0.0, p_mech / k.drive_efficiency, p_mech * k.drive_efficiency);
  };

  const T p1 = electrical_power(esc_budget(ocv));
  // Upper root of v^2 - ocv v + p1 R = 0, solved once from the load at the
  // open-circuit voltage. Past the pack's maximum power the terminal voltage
  // is taken at that point, half the open-circuit voltage.
  const T rp = p1 * k.pack_internal_resistance;
  const T v_pack = branch(
      rp != 0.0,
      [&] {
        const T disc = ocv * ocv - rp * 4.0;
        return branch(
            disc >= 0.0, [&] { return (ocv + sqrt(disc)) * 0.5; }, [&] { return ocv * 0.5; });
      },
      [&] { return ocv; });
  const T t_budget = esc_budget(v_pack);
  const T p2 = electrical_power(t_budget);
  const T pack_current = p2 / v_pack;  // positive discharging
  const Mask<T> esc_sat = t_budget != t_cmd;
  const T fx_demand = t_budget / k.wheel_radius;
  c.soc_rate = (-pack_current) / (k.pack_capacity_ah * 3600.0);

  c.f_axle_front = c.front_share * fx_demand;
  c.f_axle_rear = c.rear_share * fx_demand;

  Vec y;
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

  const Kinematics<T>* known = nullptr;
  if (carry != nullptr && l2_carry_holds(*carry, l2_carry_key(k, y))) known = &carry->kin;
  // Only the scheme's first evaluation is at the start state.
  auto deriv = [&](const Vec& q) {
    const Kinematics<T>* at_start = known;
    known = nullptr;
    return l2_derivative(m, k, c, q, at_start);
  };
  // The semi-implicit scheme reads only the position rates of its second
  // derivative, and those need no forces.
  auto deriv_positions = [&k](const Vec& q) {
    Vec d{};
    l2_position_rates(k, q, &d);
    return d;
  };
  integrate(integrator, y, dt, kNVel, deriv, deriv_positions);

  // A servo overshoot ends at the stop, at rest.
  const Mask<T> above = y[kSteer] > k.steer_max;
  const Mask<T> below = !above && y[kSteer] < -k.steer_max;
  y[kSteer] = where(above, k.steer_max, where(below, -k.steer_max, y[kSteer]));
  y[kSteerRate] = where(above || below, T(0.0), y[kSteerRate]);
  y[kSoc] = clamp(y[kSoc], T(0.0), T(1.0));

  s.pos.x = y[kX];
  s.pos.y = y[kY];
  s.vel_body.x = y[kVx];
  s.vel_body.y = y[kVy];
  s.vel_body.z = 0.0;
  s.rates.x = 0.0;
  s.rates.y = 0.0;
  s.rates.z = y[kR];
  for (unsigned int i = 0; i < kWheelCount; ++i) s.alpha_lag[i] = y[kLag0 + i];
  s.yaw = wrap_to_pi(y[kYaw]);
  s.soc = y[kSoc];
  s.pack_v = v_pack;
  s.steer = y[kSteer];
  s.steer_rate = y[kSteerRate];

  // One more evaluation at the end state (heading unwrapped) for the stored
  // loads and wheel speeds, whether or not diagnostics are wanted. Its rates
  // are not needed, only its forces.
  Evaluation<T> ev;
  l2_evaluate(m, k, y, c, Mask<T>(true), &ev);
  if (carry != nullptr) {
    carry->key = l2_carry_key(k, y);
    carry->kin = ev.kin;
  }
  const BodyForces<T>& f = ev.body;
  WheelArray<T> kappa;
  for (unsigned int i = 0; i < kWheelCount; ++i) {
    // Without wheel dynamics the slip ratio is what the linear stiffness at
    // this load needs for the delivered force; it only feeds wheel speeds.
    const T c_kappa = ev.limits.c_kappa[i];
    kappa[i] = where(c_kappa > 0.0, f.delivered[i].fx / c_kappa, T(0.0));
    s.omega_w[i] = ((kappa[i] + 1.0) * ev.kin.vx_wheel[i]) / k.wheel_radius;
    s.Fz[i] = ev.loads.fz[i];
  }

  if (out == nullptr) return;
  reset(*out, Tier::L2_DoubleTrack);
  const WheelArray<T>& alpha = ev.kin.alpha;
  const WheelArray<T>& fz = ev.loads.fz;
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
  const T d_vx = f.ax + y[kVy] * y[kR];
  const T d_vy = f.ay - y[kR] * y[kVx];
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

}  // namespace vorne::lanes
