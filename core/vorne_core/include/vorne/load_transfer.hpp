#pragma once

#include <array>

#include "vorne/conventions.hpp"
#include "vorne/lane_ops.hpp"
#include "vorne/params.hpp"

namespace vorne {

// The load formulas for one car (T = double) or several side by side; the
// functions of namespace vorne below are the one-car forms.
namespace lanes {

// Vertical loads of the four contact patches of a rigid car (no suspension):
// the moment balance of the horizontal inertial force acting at h_cog.
template <class T>
struct WheelLoads {
  std::array<T, kWheelCount> fz{};  // by WheelIndex [N], never negative
  T fz_front = 0.0;                 // [N]
  T fz_rear = 0.0;                  // [N]
  // Static front axle load minus the front axle load [N]; positive under
  // forward acceleration.
  T transfer_long = 0.0;
  // Half the sum over both axles of (right minus left) [N]; positive when
  // load moves to the right wheels, under a leftward specific force.
  T transfer_lat = 0.0;
  // An axle or a wheel would have gone negative and was clamped.
  Mask<T> wheel_lifted = false;
};

// The parameter-only terms of quasi_static_loads, formed once by a model
// that evaluates loads many times per step; the loads come out bit for bit
// the same as from the parameters.
template <class T>
struct LoadTransferGeometry {
  T mass = 0.0;           // [kg]
  T weight = 0.0;         // [N]
  T inv_wheelbase = 0.0;  // [1/m]
  T static_front = 0.0;   // static axle loads [N]
  T static_rear = 0.0;
  T mass_front = 0.0;  // static mass share of each axle [kg]
  T mass_rear = 0.0;
  T h_cog = 0.0;        // [m]
  T track_front = 0.0;  // [m]
  T track_rear = 0.0;
};

// Loads under the body-frame specific forces ax (forward) and ay (left)
// [m/s^2]. When an axle would go light the other carries the whole weight;
// when a wheel would go light its partner carries the whole axle load. Every
// clamp test is strict, so NaN accelerations give NaN loads, unclamped.
template <class T>
WheelLoads<T> quasi_static_loads(const LoadTransferGeometry<T>& g, T ax, T ay) {
  const T weight = g.weight;
  const T inv_wheelbase = g.inv_wheelbase;
  const T static_front = g.static_front;
  const T static_rear = g.static_rear;

  WheelLoads<T> w{};
  const T dfz_long = ((g.mass * ax) * g.h_cog) * inv_wheelbase;
  T fz_front = static_front - dfz_long;
  T fz_rear = static_rear + dfz_long;
  const Mask<T> front_light = fz_front < 0.0;
  const Mask<T> rear_light = !front_light && fz_rear < 0.0;
  fz_rear = where(front_light, weight, where(rear_light, T(0.0), fz_rear));
  fz_front = where(front_light, T(0.0), where(rear_light, weight, fz_front));
  w.wheel_lifted = front_light || rear_light;

  // Lateral transfer from each axle's static mass share, not its load after
  // the axle clamp.
  const T dfz_lat_front = ((g.mass_front * ay) * g.h_cog) / g.track_front;
  const T dfz_lat_rear = ((g.mass_rear * ay) * g.h_cog) / g.track_rear;

  T fz_fl = 0.5 * fz_front - dfz_lat_front;
  T fz_fr = 0.5 * fz_front + dfz_lat_front;
  T fz_rl = 0.5 * fz_rear - dfz_lat_rear;
  T fz_rr = 0.5 * fz_rear + dfz_lat_rear;
  // When a wheel would go light its partner takes the axle load.
  const auto balance = [&w](T& left, T& right, T axle) {
    const Mask<T> left_light = left < 0.0;
    const Mask<T> right_light = !left_light && right < 0.0;
    right = where(left_light, axle, where(right_light, T(0.0), right));
    left = where(left_light, T(0.0), where(right_light, axle, left));
    w.wheel_lifted = w.wheel_lifted || left_light || right_light;
  };
  balance(fz_fl, fz_fr, fz_front);
  balance(fz_rl, fz_rr, fz_rear);

  w.fz = {fz_fl, fz_fr, fz_rl, fz_rr};
  w.fz_front = fz_front;
  w.fz_rear = fz_rear;
  w.transfer_long = static_front - fz_front;
  w.transfer_lat = 0.5 * ((fz_fr - fz_fl) + (fz_rr - fz_rl));
  return w;
}

}  // namespace lanes

using WheelLoads = lanes::WheelLoads<double>;
using LoadTransferGeometry = lanes::LoadTransferGeometry<double>;

// Weight split by the axle lever arms, each axle load halved, no transfer.
inline WheelLoads static_loads(const VehicleParams& p) {
  const double weight = p.mass * kGravity;
  const double inv_wheelbase = 1.0 / p.wheelbase();
  WheelLoads w{};
  w.fz_front = (weight * p.lr) * inv_wheelbase;
  w.fz_rear = (weight * p.lf) * inv_wheelbase;
  w.fz[kFrontLeft] = 0.5 * w.fz_front;
  w.fz[kFrontRight] = 0.5 * w.fz_front;
  w.fz[kRearLeft] = 0.5 * w.fz_rear;
  w.fz[kRearRight] = 0.5 * w.fz_rear;
  w.transfer_long = 0.0;
  w.transfer_lat = 0.0;
  w.wheel_lifted = false;
  return w;
}

inline LoadTransferGeometry load_transfer_geometry(const VehicleParams& p) {
  LoadTransferGeometry g;
  g.mass = p.mass;
  g.weight = p.mass * kGravity;
  g.inv_wheelbase = 1.0 / p.wheelbase();
  g.static_front = (g.weight * p.lr) * g.inv_wheelbase;
  g.static_rear = (g.weight * p.lf) * g.inv_wheelbase;
  g.mass_front = (p.mass * p.lr) * g.inv_wheelbase;
  g.mass_rear = (p.mass * p.lf) * g.inv_wheelbase;
  g.h_cog = p.h_cog;
  g.track_front = p.track_front;
  g.track_rear = p.track_rear;
  return g;
}

inline WheelLoads quasi_static_loads(const LoadTransferGeometry& g, double ax, double ay) {
  return lanes::quasi_static_loads(g, ax, ay);
}

inline WheelLoads quasi_static_loads(const VehicleParams& p, double ax, double ay) {
  return quasi_static_loads(load_transfer_geometry(p), ax, ay);
}

}  // namespace vorne
