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

#include "diagnostics_unset.hpp"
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

template <int W, class Isa, class Maths>
struct Records<Pack<W, Isa, Maths>> {
  using State = PackState<Pack<W, Isa, Maths>>;
  using Input = PackInput<Pack<W, Isa, Maths>>;
  using Diagnostics = PackDiagnostics<Pack<W, Isa, Maths>>;
};

// As reset(StepDiagnostics&, Tier) in every lane.
template <class P>
void reset(PackDiagnostics<P>& d, Tier /*tier: written as the records go out*/) {
  internal::set_unwritten(d, P(std::numeric_limits<double>::quiet_NaN()));
}

// Transposes W rows of W doubles in place: afterwards v[f] holds number f of
// every row, lane l from row l (and back again: the transpose is its own
// inverse). Register shuffles only.
template <int W>
struct Transpose;

template <>
struct Transpose<1> {
  template <class V>
  static void run(V*) {}
};

template <>
struct Transpose<2> {
  template <class V>
  static void run(V* v) {
    const V a = __builtin_shufflevector(v[0], v[1], 0, 2);
    const V b = __builtin_shufflevector(v[0], v[1], 1, 3);
    v[0] = a;
    v[1] = b;
  }
};

template <>
struct Transpose<4> {
  template <class V>
  static void run(V* v) {
    const V t0 = __builtin_shufflevector(v[0], v[1], 0, 4, 2, 6);
    const V t1 = __builtin_shufflevector(v[0], v[1], 1, 5, 3, 7);
    const V t2 = __builtin_shufflevector(v[2], v[3], 0, 4, 2, 6);
    const V t3 = __builtin_shufflevector(v[2], v[3], 1, 5, 3, 7);
    v[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    v[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    v[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    v[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  }
};

template <>
struct Transpose<8> {
  template <class V>
  static void run(V* v) {
    V t[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = __builtin_shufflevector(v[i], v[i + 1], 0, 8, 2, 10, 4, 12, 6, 14);
      t[i + 1] = __builtin_shufflevector(v[i], v[i + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
    V u[8];
    for (int i = 0; i < 8; i += 4) {
      for (int j = 0; j < 2; ++j) {
        u[i + j] = __builtin_shufflevector(t[i + j], t[i + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[i + j + 2] = __builtin_shufflevector(t[i + j], t[i + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      }
    }
    for (int j = 0; j < 4; ++j) {
      v[j] = __builtin_shufflevector(u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      v[j + 4] = __builtin_shufflevector(u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  }
};

// Records of doubles only, and their pack records with a pack per number in
// the same order: number f of rows[l] is lane l of pack f. Whole blocks of W
// numbers move through a transpose; a record whose size is not a multiple of
// W ends with a block that overlaps the one before, and one shorter than W
// moves number by number.
template <class P, class Scalar, class Packed>
void gather(const Scalar* const* rows, Packed* out) {
  constexpr std::size_t kFields = sizeof(Scalar) / sizeof(double);
  static_assert(sizeof(Scalar) == kFields * sizeof(double), "numbers only");
  static_assert(sizeof(Packed) == kFields * sizeof(P), "one pack per number");
  static_assert(std::is_trivially_copyable_v<Scalar> && std::is_trivially_copyable_v<Packed>);
  constexpr int kW = P::kWidth;
  using V = typename P::Vector;
  using Loose = typename P::Loose;
  auto* to = reinterpret_cast<double*>(out);
  if constexpr (kFields < static_cast<std::size_t>(kW)) {
    for (std::size_t f = 0; f < kFields; ++f) {
      alignas(sizeof(P)) double lanes[kW];
      for (int l = 0; l < kW; ++l) {
        std::memcpy(&lanes[l], reinterpret_cast<const unsigned char*>(rows[l]) + f * sizeof(double),
                    sizeof(double));
      }
      *reinterpret_cast<Loose*>(to + f * kW) = *reinterpret_cast<const Loose*>(lanes);
    }
  } else {
    for (std::size_t f0 = 0; f0 < kFields; f0 += kW) {
      const std::size_t first = f0 + kW <= kFields ? f0 : kFields - kW;
      V v[kW];
      for (int l = 0; l < kW; ++l) {
        v[l] = *reinterpret_cast<const Loose*>(reinterpret_cast<const double*>(rows[l]) + first);
      }
      Transpose<kW>::run(v);
      for (int k = 0; k < kW; ++k) *reinterpret_cast<Loose*>(to + (first + k) * kW) = v[k];
    }
  }
}

template <class P, class Scalar, class Packed>
void scatter(const Packed& in, Scalar* const* rows) {
  constexpr std::size_t kFields = sizeof(Scalar) / sizeof(double);
  static_assert(sizeof(Scalar) == kFields * sizeof(double), "numbers only");
  static_assert(sizeof(Packed) == kFields * sizeof(P), "one pack per number");
  constexpr int kW = P::kWidth;
  using V = typename P::Vector;
  using Loose = typename P::Loose;
  const auto* from = reinterpret_cast<const double*>(&in);
  if constexpr (kFields < static_cast<std::size_t>(kW)) {
    for (std::size_t f = 0; f < kFields; ++f) {
      alignas(sizeof(P)) double lanes[kW];
      *reinterpret_cast<Loose*>(lanes) = *reinterpret_cast<const Loose*>(from + f * kW);
      for (int l = 0; l < kW; ++l) {
        std::memcpy(reinterpret_cast<unsigned char*>(rows[l]) + f * sizeof(double), &lanes[l],
                    sizeof(double));
      }
    }
  } else {
    for (std::size_t f0 = 0; f0 < kFields; f0 += kW) {
      const std::size_t first = f0 + kW <= kFields ? f0 : kFields - kW;
      V v[kW];
      for (int k = 0; k < kW; ++k) v[k] = *reinterpret_cast<const Loose*>(from + (first + k) * kW);
      Transpose<kW>::run(v);
      for (int l = 0; l < kW; ++l) {
        *reinterpret_cast<Loose*>(reinterpret_cast<double*>(rows[l]) + first) = v[l];
      }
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
