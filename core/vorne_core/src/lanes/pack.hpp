#pragma once

// The lane pack: W doubles side by side in vector registers, one car in each
// lane, with the operations of vorne/lane_ops.hpp. Arithmetic is the
// compiler's vector arithmetic, which rounds every lane as the scalar
// instruction rounds one number (the build contracts nothing and keeps IEEE
// semantics); the C maths library is called once per lane, one lane after
// another, so that the calls of different cars overlap in the processor.
//
// Isa is a type declared inside the translation unit that compiles packs for
// one instruction set. Every function instantiated with it then has internal
// linkage, so the linker can never hand code built for a wider instruction set
// to a caller that runs on any machine.
//
// Maths is the library the transcendentals come from. The default, void, is
// the C maths library, one call per lane. Any other is a class whose static
// functions take and return the pack's vector type whole (lanes/
// deterministic_maths.hpp), so that one vector call serves every lane.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "vorne/lane_ops.hpp"

namespace vorne::lanes {

template <int W, class Isa>
struct PackMask;

// The compiler's vector types of W doubles and of W 64-bit lane masks, and
// W doubles anywhere in memory (any alignment of a double, any record).
template <int W>
struct VectorTypes;
template <>
struct VectorTypes<1> {
  typedef double Doubles __attribute__((vector_size(8)));
  typedef long long Bits __attribute__((vector_size(8)));
  typedef double Loose __attribute__((vector_size(8), aligned(8), may_alias));
};
template <>
struct VectorTypes<2> {
  typedef double Doubles __attribute__((vector_size(16)));
  typedef long long Bits __attribute__((vector_size(16)));
  typedef double Loose __attribute__((vector_size(16), aligned(8), may_alias));
};
template <>
struct VectorTypes<4> {
  typedef double Doubles __attribute__((vector_size(32)));
  typedef long long Bits __attribute__((vector_size(32)));
  typedef double Loose __attribute__((vector_size(32), aligned(8), may_alias));
};
template <>
struct VectorTypes<8> {
  typedef double Doubles __attribute__((vector_size(64)));
  typedef long long Bits __attribute__((vector_size(64)));
  typedef double Loose __attribute__((vector_size(64), aligned(8), may_alias));
};
template <>
struct VectorTypes<16> {
  typedef double Doubles __attribute__((vector_size(128)));
  typedef long long Bits __attribute__((vector_size(128)));
  typedef double Loose __attribute__((vector_size(128), aligned(8), may_alias));
};

template <int W, class Isa, class Maths = void>
struct Pack {
  static constexpr int kWidth = W;
  static constexpr bool kLibm = std::is_void_v<Maths>;
  using Vector = typename VectorTypes<W>::Doubles;
  using Bits = typename VectorTypes<W>::Bits;
  using Loose = typename VectorTypes<W>::Loose;

  Vector v;

  Pack() = default;
  // Every lane x: constants and parameters shared by the lanes.
  Pack(double x) {  // NOLINT(google-explicit-constructor): numbers mix with packs
    for (int l = 0; l < W; ++l) v[l] = x;
  }

  static Pack of(Vector x) {
    Pack p;
    p.v = x;
    return p;
  }
  static Pack load(const double* lanes) { return of(*reinterpret_cast<const Loose*>(lanes)); }
  void store(double* lanes) const { *reinterpret_cast<Loose*>(lanes) = v; }
  double lane(int l) const { return v[l]; }

  friend Pack operator+(Pack a, Pack b) { return of(a.v + b.v); }
  friend Pack operator-(Pack a, Pack b) { return of(a.v - b.v); }
  friend Pack operator*(Pack a, Pack b) { return of(a.v * b.v); }
  friend Pack operator/(Pack a, Pack b) { return of(a.v / b.v); }
  friend Pack operator-(Pack a) { return of(-a.v); }

  friend PackMask<W, Isa> operator<(Pack a, Pack b) { return PackMask<W, Isa>::of(a.v < b.v); }
  friend PackMask<W, Isa> operator<=(Pack a, Pack b) { return PackMask<W, Isa>::of(a.v <= b.v); }
  friend PackMask<W, Isa> operator>(Pack a, Pack b) { return PackMask<W, Isa>::of(a.v > b.v); }
  friend PackMask<W, Isa> operator>=(Pack a, Pack b) { return PackMask<W, Isa>::of(a.v >= b.v); }
  friend PackMask<W, Isa> operator==(Pack a, Pack b) { return PackMask<W, Isa>::of(a.v == b.v); }
  // True for NaN, as for one number.
  friend PackMask<W, Isa> operator!=(Pack a, Pack b) { return PackMask<W, Isa>::of(a.v != b.v); }

  friend Pack where(PackMask<W, Isa> m, Pack a, Pack b) { return of(m.m ? a.v : b.v); }

  // Bit operations, as the scalar fabs and copysign are.
  friend Pack fabs(Pack a) { return of(reinterpret_cast<Vector>(bits(a) & ~sign_bit())); }
  friend Pack copysign(Pack magnitude, Pack sign) {
    return of(
        reinterpret_cast<Vector>((bits(magnitude) & ~sign_bit()) | (bits(sign) & sign_bit())));
  }

  // The C library's fmax and fmin (x86-64): when both are numbers, x if it
  // is greater (smaller), else y; a quiet NaN gives way to the other operand;
  // two NaNs, or a signalling one, give x + y. Unlike a vector maximum, which
  // returns y whenever either is NaN.
  friend Pack fmax(Pack x, Pack y) { return min_max(x, y, reinterpret_cast<Bits>(x.v > y.v)); }
  friend Pack fmin(Pack x, Pack y) { return min_max(x, y, reinterpret_cast<Bits>(x.v < y.v)); }

  friend Pack sin(Pack x) {
    if constexpr (kLibm) {
      return lanewise(x, [](double a) { return std::sin(a); });
    } else {
      return of(Maths::sin(x.v));
    }
  }
  friend Pack cos(Pack x) {
    if constexpr (kLibm) {
      return lanewise(x, [](double a) { return std::cos(a); });
    } else {
      return of(Maths::cos(x.v));
    }
  }
  friend Pack tan(Pack x) {
    if constexpr (kLibm) {
      return lanewise(x, [](double a) { return std::tan(a); });
    } else {
      return of(Maths::tan(x.v));
    }
  }
  friend Pack atan(Pack x) {
    if constexpr (kLibm) {
      return lanewise(x, [](double a) { return std::atan(a); });
    } else {
      return of(Maths::atan(x.v));
    }
  }
  friend Pack tanh(Pack x) {
    if constexpr (kLibm) {
      return lanewise(x, [](double a) { return std::tanh(a); });
    } else {
      return of(Maths::tanh(x.v));
    }
  }
  // Correctly rounded by IEEE 754 and the processor's instruction in every
  // library, so both maths backends take it.
  friend Pack sqrt(Pack x) {
    return lanewise(x, [](double a) { return std::sqrt(a); });
  }
  friend Pack atan2(Pack y, Pack x) {
    if constexpr (kLibm) {
      return lanewise(y, x, [](double a, double b) { return std::atan2(a, b); });
    } else {
      return of(Maths::atan2(y.v, x.v));
    }
  }
  friend Pack hypot(Pack x, Pack y) {
    if constexpr (kLibm) {
      return lanewise(x, y, [](double a, double b) { return std::hypot(a, b); });
    } else {
      return of(Maths::hypot(x.v, y.v));
    }
  }
  friend Pack pow(Pack x, Pack y) {
    if constexpr (kLibm) {
      return lanewise(x, y, [](double a, double b) { return std::pow(a, b); });
    } else {
      return of(Maths::pow(x.v, y.v));
    }
  }
  friend void sin_cos(Pack x, Pack* s, Pack* c) {
    if constexpr (kLibm) {
      sin_cos_lanes(x, s, c, std::make_index_sequence<W>());
    } else {
      Maths::sin_cos(x.v, &s->v, &c->v);
    }
  }

 private:
  static Bits bits(Pack a) { return reinterpret_cast<Bits>(a.v); }
  static Bits sign_bit() {
    Bits b;
    for (int l = 0; l < W; ++l) b[l] = static_cast<long long>(0x8000000000000000ULL);
    return b;
  }

  // NaN lanes whose quiet bit is clear.
  static Bits signalling(Pack a) {
    Bits quiet;
    for (int l = 0; l < W; ++l) quiet[l] = 0x0008000000000000LL;
    return reinterpret_cast<Bits>(a.v != a.v) & ((bits(a) & quiet) == 0);
  }

  static Pack min_max(Pack x, Pack y, Bits x_wins) {
    const Bits x_nan = reinterpret_cast<Bits>(x.v != x.v);
    const Bits y_nan = reinterpret_cast<Bits>(y.v != y.v);
    const Bits sum = (x_nan & y_nan) | signalling(x) | signalling(y);
    Vector r = x_wins ? x.v : y.v;
    r = y_nan ? x.v : r;
    return of(sum ? x.v + y.v : r);
  }

  // The library function of each lane in turn, lane 0 first. The results are
  // put together in registers: read back from memory as one vector they
  // would wait for every lane's store to land.
  template <class F, std::size_t... L>
  static Pack lanewise(Pack x, F f, std::index_sequence<L...>) {
    alignas(sizeof(Vector)) double in[W];
    x.store(in);
    return of(Vector{f(in[L])...});
  }
  template <class F, std::size_t... L>
  static Pack lanewise(Pack x, Pack y, F f, std::index_sequence<L...>) {
    alignas(sizeof(Vector)) double in_x[W];
    alignas(sizeof(Vector)) double in_y[W];
    x.store(in_x);
    y.store(in_y);
    return of(Vector{f(in_x[L], in_y[L])...});
  }
  template <class F>
  static Pack lanewise(Pack x, F f) {
    return lanewise(x, f, std::make_index_sequence<W>());
  }
  template <class F>
  static Pack lanewise(Pack x, Pack y, F f) {
    return lanewise(x, y, f, std::make_index_sequence<W>());
  }
  template <std::size_t... L>
  static void sin_cos_lanes(Pack x, Pack* s, Pack* c, std::index_sequence<L...>) {
    alignas(sizeof(Vector)) double in[W];
    x.store(in);
    struct Both {
      double s;
      double c;
    };
    const Both both[W] = {Both{std::sin(in[L]), std::cos(in[L])}...};
    *s = of(Vector{both[L].s...});
    *c = of(Vector{both[L].c...});
  }
};

// A lane is true when all its bits are set.
template <int W, class Isa>
struct PackMask {
  using Bits = typename Pack<W, Isa>::Bits;
  Bits m;

  PackMask() = default;
  // Every lane b.
  PackMask(bool b) {  // NOLINT(google-explicit-constructor): flags mix with masks
    for (int l = 0; l < W; ++l) m[l] = b ? -1 : 0;
  }
  template <class B>
  static PackMask of(B bits) {
    PackMask p;
    p.m = reinterpret_cast<Bits>(bits);
    return p;
  }
  bool lane(int l) const { return m[l] != 0; }

  friend PackMask operator!(PackMask a) { return of(a.m == 0); }
  // Both sides are formed, as every lane of a pack is.
  friend PackMask operator&&(PackMask a, PackMask b) { return of(a.m & b.m); }
  friend PackMask operator||(PackMask a, PackMask b) { return of(a.m | b.m); }
  friend PackMask where(PackMask c, PackMask a, PackMask b) {
    return of((c.m & a.m) | (~c.m & b.m));
  }
  friend bool any(PackMask a) { return lanes_set(a) != 0; }
  friend bool all(PackMask a) { return lanes_set(a) == (1u << W) - 1; }

 private:
  // Bit l set when lane l is. Every mask holds all ones or all zeros in each
  // lane, so a lane's sign bit tells. Where the unit's instruction set has
  // it, one test into a mask register (AVX-512) or one move of the sign bits
  // (SSE2, AVX): the guards of every formula ask this, and a reduction
  // across the lanes would take the vector units from the maths calls
  // beside it.
  static unsigned lanes_set(PackMask a) {
#if defined(__AVX512F__)
    if constexpr (W == 8) return _mm512_test_epi64_mask(__m512i(a.m), __m512i(a.m));
#endif
#if defined(__AVX512VL__)
    if constexpr (W == 4) return _mm256_test_epi64_mask(__m256i(a.m), __m256i(a.m));
#endif
#if defined(__AVX__)
    if constexpr (W == 4) return static_cast<unsigned>(_mm256_movemask_pd(__m256d(a.m)));
#endif
#if defined(__SSE2__)
    if constexpr (W == 2) return static_cast<unsigned>(_mm_movemask_pd(__m128d(a.m)));
#endif
    unsigned set = 0;
    for (int l = 0; l < W; ++l) set |= a.m[l] != 0 ? 1u << l : 0u;
    return set;
  }
};

template <int W, class Isa, class Maths>
struct MaskOf<Pack<W, Isa, Maths>> {
  using type = PackMask<W, Isa>;
};

}  // namespace vorne::lanes
