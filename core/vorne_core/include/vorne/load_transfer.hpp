#pragma once

#include <array>

#include "vorne/conventions.hpp"
#include "vorne/params.hpp"

namespace vorne {

// Vertical loads of the four contact patches of a rigid car (no suspension):
// the moment balance of the horizontal inertial force acting at h_cog.
struct WheelLoads {
  std::array<double, kWheelCount> fz{};  // by WheelIndex [N], never negative
  double fz_front = 0.0;                 // [N]
  double fz_rear = 0.0;                  // [N]
  // Static front axle load minus the front axle load [N]; positive under
  // forward acceleration.
  double transfer_long = 0.0;
  // Half the sum over both axles of (right minus left) [N]; positive when
  // load moves to the right wheels, under a leftward specific force.
  double transfer_lat = 0.0;
  // An axle or a wheel would have gone negative and was clamped.
  bool wheel_lifted = false;
};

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

// The parameter-only terms of quasi_static_loads, formed once by a model
// that evaluates loads many times per step; the loads come out bit for bit
// the same as from the parameters.
struct LoadTransferGeometry {
  double mass = 0.0;           // [kg]
  double weight = 0.0;         // [N]
  double inv_wheelbase = 0.0;  // [1/m]
  double static_front = 0.0;   // static axle loads [N]
  double static_rear = 0.0;
  double mass_front = 0.0;  // static mass share of each axle [kg]
  double mass_rear = 0.0;
  double h_cog = 0.0;        // [m]
  double track_front = 0.0;  // [m]
  double track_rear = 0.0;
};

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

// Loads under the body-frame specific forces ax (forward) and ay (left)
// [m/s^2]. When an axle would go light the other carries the whole weight;
// when a wheel would go light its partner carries the whole axle load. Every
// clamp test is strict, so NaN accelerations give NaN loads, unclamped.
inline WheelLoads quasi_static_loads(const LoadTransferGeometry& g, double ax, double ay) {
  const double weight = g.weight;
  const double inv_wheelbase = g.inv_wheelbase;
  const double static_front = g.static_front;
  const double static_rear = g.static_rear;

  WheelLoads w{};
  const double dfz_long = ((g.mass * ax) * g.h_cog) * inv_wheelbase;
  double fz_front = static_front - dfz_long;
  double fz_rear = static_rear + dfz_long;
  if (fz_front < 0.0) {
    fz_front = 0.0;
    fz_rear = weight;
    w.wheel_lifted = true;
  } else if (fz_rear < 0.0) {
    fz_rear = 0.0;
    fz_front = weight;
    w.wheel_lifted = true;
  }

  // Lateral transfer from each axle's static mass share, not its load after
  // the axle clamp.
  const double dfz_lat_front = ((g.mass_front * ay) * g.h_cog) / g.track_front;
  const double dfz_lat_rear = ((g.mass_rear * ay) * g.h_cog) / g.track_rear;

  double fz_fl = 0.5 * fz_front - dfz_lat_front;
  double fz_fr = 0.5 * fz_front + dfz_lat_front;
  double fz_rl = 0.5 * fz_rear - dfz_lat_rear;
  double fz_rr = 0.5 * fz_rear + dfz_lat_rear;
  if (fz_fl < 0.0) {
    fz_fl = 0.0;
    fz_fr = fz_front;
    w.wheel_lifted = true;
  } else if (fz_fr < 0.0) {
    fz_fr = 0.0;
    fz_fl = fz_front;
    w.wheel_lifted = true;
  }
  if (fz_rl < 0.0) {
    fz_rl = 0.0;
    fz_rr = fz_rear;
    w.wheel_lifted = true;
  } else if (fz_rr < 0.0) {
    fz_rr = 0.0;
    fz_rl = fz_rear;
    w.wheel_lifted = true;
  }

  w.fz = {fz_fl, fz_fr, fz_rl, fz_rr};
  w.fz_front = fz_front;
  w.fz_rear = fz_rear;
  w.transfer_long = static_front - fz_front;
  w.transfer_lat = 0.5 * ((fz_fr - fz_fl) + (fz_rr - fz_rl));
  return w;
}

inline WheelLoads quasi_static_loads(const VehicleParams& p, double ax, double ay) {
  return quasi_static_loads(load_transfer_geometry(p), ax, ay);
}

}  // namespace vorne
