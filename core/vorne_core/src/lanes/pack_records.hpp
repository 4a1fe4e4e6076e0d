#pragma once

// The records of W cars side by side: the fields of VehicleState, DriveInput
// and StepDiagnostics with a lane pack in each, and the moves between the
// cars' own records and the packs (lane l is car l). Moves copy bits: no
// value, NaN payload or signed zero changes on the way in or out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "lanes/pack.hpp"
#include "lanes/records.hpp"
#include "vorne/conventions.hpp"
#include "vorne/state.hpp"

namespace vorne::lanes {

template <class P>
struct PackVec3 {
  P x;
  P y;
  P z;
};

// VehicleState's fields, in its order (see there for their meaning).
template <class P>
struct PackState {
  PackVec3<P> pos;
  P yaw;
  P pitch;
  P roll;
  PackVec3<P> vel_body;
  PackVec3<P> rates;
  std::array<P, kWheelCount> omega_w;
  P steer;
  P steer_rate;
  P soc;
  P pack_v;
  std::array<P, kWheelCount> Fz;
  std::array<P, kWheelCount> alpha_lag;
};

template <class P>
struct PackInput {
  P steer_cmd;
  P accel_cmd;
};

// StepDiagnostics' fields, flags as lane masks; the tier is written as the
// records go out.
template <class P>
struct PackDiagnostics {
  using M = Mask<P>;
  std::array<P, kWheelCount> alpha;
  std::array<P, kWheelCount> kappa;
  std::array<P, kWheelCount> fx;
  std::array<P, kWheelCount> fy;
  std::array<P, kWheelCount> fz;
  std::array<M, kWheelCount> tyre_saturated;
  P alpha_front;
  P alpha_rear;
  P fy_front;
  P fy_rear;
  P fz_front;
  P fz_rear;
  P ax;
  P ay;
  P load_transfer_long;
  P load_transfer_lat;
  P drive_torque;
  P pack_current;
  M steer_saturated;
  M accel_saturated;
  M speed_saturated;
  M esc_saturated;
};

// The pack state mirrors VehicleState field by field, so the two move into
// each other as 28 numbers.
template <class P>
constexpr bool mirrors_vehicle_state() {
  using S = PackState<P>;
  constexpr std::size_t p = sizeof(P);
  constexpr std::size_t d = sizeof(double);
  return sizeof(S) == 28 * p && offsetof(S, yaw) / p == offsetof(VehicleState, yaw) / d &&
         offsetof(S, vel_body) / p == offsetof(VehicleState, vel_body) / d &&
         offsetof(S, rates) / p == offsetof(VehicleState, rates) / d &&
         offsetof(S, omega_w) / p == offsetof(VehicleState, omega_w) / d &&
         offsetof(S, steer) / p == offsetof(VehicleState, steer) / d &&
         offsetof(S, soc) / p == offsetof(VehicleState, soc) / d &&
         offsetof(S, pack_v) / p == offsetof(VehicleState, pack_v) / d &&
         offsetof(S, Fz) / p == offsetof(VehicleState, Fz) / d &&
         offsetof(S, alpha_lag) / p == offsetof(VehicleState, alpha_lag) / d &&
         offsetof(PackInput<P>, accel_cmd) / p == offsetof(DriveInput, accel_cmd) / d;
}

template <int W, class Isa>
struct Records<Pack<W, Isa>> {
  using State = PackState<Pack<W, Isa>>;
  using Input = PackInput<Pack<W, Isa>>;
  using Diagnostics = PackDiagnostics<Pack<W, Isa>>;
};

// As reset(StepDiagnostics&, Tier) in every lane.
template <class P>
void reset(PackDiagnostics<P>& d, Tier /*tier: written as the records go out*/) {
  const P nan = std::numeric_limits<double>::quiet_NaN();
  for (unsigned int i = 0; i < kWheelCount; ++i) {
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

// Records of doubles only, and their pack records with a pack per number in
// the same order: field f of record l is lane l of pack f.
template <class P, class Scalar, class Packed>
void gather(const Scalar* const* rows, Packed* out) {
  constexpr std::size_t kFields = sizeof(Scalar) / sizeof(double);
  static_assert(sizeof(Scalar) == kFields * sizeof(double), "numbers only");
  static_assert(sizeof(Packed) == kFields * sizeof(P), "one pack per number");
  static_assert(std::is_trivially_copyable_v<Scalar> && std::is_trivially_copyable_v<Packed>);
  constexpr int kW = P::kWidth;
  auto* to = reinterpret_cast<unsigned char*>(out);
  for (std::size_t f = 0; f < kFields; ++f) {
    alignas(sizeof(P)) double lanes[kW];
    for (int l = 0; l < kW; ++l) {
      std::memcpy(&lanes[l], reinterpret_cast<const unsigned char*>(rows[l]) + f * sizeof(double),
                  sizeof(double));
    }
    std::memcpy(to + f * sizeof(P), lanes, sizeof(P));
  }
}

template <class P, class Scalar, class Packed>
void scatter(const Packed& in, Scalar* const* rows) {
  constexpr std::size_t kFields = sizeof(Scalar) / sizeof(double);
  static_assert(sizeof(Scalar) == kFields * sizeof(double), "numbers only");
  static_assert(sizeof(Packed) == kFields * sizeof(P), "one pack per number");
  constexpr int kW = P::kWidth;
  const auto* from = reinterpret_cast<const unsigned char*>(&in);
  for (std::size_t f = 0; f < kFields; ++f) {
    alignas(sizeof(P)) double lanes[kW];
    std::memcpy(lanes, from + f * sizeof(P), sizeof(P));
    for (int l = 0; l < kW; ++l) {
      std::memcpy(reinterpret_cast<unsigned char*>(rows[l]) + f * sizeof(double), &lanes[l],
                  sizeof(double));
    }
  }
}

// The diagnostics of lane l to out[l].
template <class P>
void scatter_diagnostics(const PackDiagnostics<P>& d, Tier tier, StepDiagnostics* const* out) {
  constexpr int kW = P::kWidth;
  for (int l = 0; l < kW; ++l) {
    StepDiagnostics& o = *out[l];
    for (unsigned int i = 0; i < kWheelCount; ++i) {
      o.alpha[i] = d.alpha[i].lane(l);
      o.kappa[i] = d.kappa[i].lane(l);
      o.fx[i] = d.fx[i].lane(l);
      o.fy[i] = d.fy[i].lane(l);
      o.fz[i] = d.fz[i].lane(l);
      o.tyre_saturated[i] = d.tyre_saturated[i].lane(l);
    }
    o.alpha_front = d.alpha_front.lane(l);
    o.alpha_rear = d.alpha_rear.lane(l);
    o.fy_front = d.fy_front.lane(l);
    o.fy_rear = d.fy_rear.lane(l);
    o.fz_front = d.fz_front.lane(l);
    o.fz_rear = d.fz_rear.lane(l);
    o.ax = d.ax.lane(l);
    o.ay = d.ay.lane(l);
    o.load_transfer_long = d.load_transfer_long.lane(l);
    o.load_transfer_lat = d.load_transfer_lat.lane(l);
    o.drive_torque = d.drive_torque.lane(l);
    o.pack_current = d.pack_current.lane(l);
    o.steer_saturated = d.steer_saturated.lane(l);
    o.accel_saturated = d.accel_saturated.lane(l);
    o.speed_saturated = d.speed_saturated.lane(l);
    o.esc_saturated = d.esc_saturated.lane(l);
    o.tier = static_cast<std::int32_t>(tier);
  }
}

}  // namespace vorne::lanes
