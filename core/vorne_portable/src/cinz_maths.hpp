#pragma once

// The portable backend's transcendentals: SLEEF's deterministic functions
// (the Sleef_cinz_* family, 1.0-ULP, built without fused multiply-add), which
// give the same bits on every IEEE-754 machine whatever the processor has.
// One car takes the scalar pure-C functions; a pack of W lanes takes the
// W-wide function of its instruction set, one vector call for every lane.
// Each variant gives each lane the scalar function's bits
// (tests/cinz_variants_test.cpp checks every function on random arguments
// over the models' ranges), so a lane still gets the bits one car gets.
//
// The policy is a template on the unit's instruction-set type, so that what
// it instantiates stays inside the unit, as the packs do (lanes/pack.hpp).
// Only the variants the unit's flags allow are declared by sleef.h: a
// unit compiled for the baseline sees the scalar and SSE2 ones.

#include <sleef.h>

#include "lanes/pack.hpp"

namespace vorne::lanes {

// Any width: the scalar function in each lane, lane 0 first. One car takes
// this (W = 1), and so do the packs of a machine without a vector variant.
template <int W, class Isa>
struct CinzMaths {
  using V = typename VectorTypes<W>::Doubles;
  static V sin(V x) { return each(x, &Sleef_cinz_sind1_u10purec); }
  static V cos(V x) { return each(x, &Sleef_cinz_cosd1_u10purec); }
  static V tan(V x) { return each(x, &Sleef_cinz_tand1_u10purec); }
  static V atan(V x) { return each(x, &Sleef_cinz_atand1_u10purec); }
  static V tanh(V x) { return each(x, &Sleef_cinz_tanhd1_u10purec); }
  static V atan2(V y, V x) { return each(y, x, &Sleef_cinz_atan2d1_u10purec); }
  static V hypot(V x, V y) { return each(x, y, &Sleef_cinz_hypotd1_u05purec); }
  static V pow(V x, V y) { return each(x, y, &Sleef_cinz_powd1_u10purec); }
  static void sin_cos(V x, V* s, V* c) { sin_cos_each(x, s, c); }

  template <class Vec>
  static void sin_cos_each(Vec x, Vec* s, Vec* c) {
    constexpr int kLanes = sizeof(Vec) / sizeof(double);
    for (int l = 0; l < kLanes; ++l) {
      const Sleef_double_2 both = Sleef_cinz_sincosd1_u10purec(x[l]);
      (*s)[l] = both.x;
      (*c)[l] = both.y;
    }
  }

 private:
  template <class F>
  static V each(V x, F f) {
    V r;
    for (int l = 0; l < W; ++l) r[l] = f(x[l]);
    return r;
  }
  template <class F>
  static V each(V x, V y, F f) {
    V r;
    for (int l = 0; l < W; ++l) r[l] = f(x[l], y[l]);
    return r;
  }
};

#if defined(__SSE2__)
template <class Isa>
struct CinzMaths<2, Isa> {
  using V = VectorTypes<2>::Doubles;
  static V sin(V x) { return V(Sleef_cinz_sind2_u10sse2(__m128d(x))); }
  static V cos(V x) { return V(Sleef_cinz_cosd2_u10sse2(__m128d(x))); }
  static V tan(V x) { return V(Sleef_cinz_tand2_u10sse2(__m128d(x))); }
  static V atan(V x) { return V(Sleef_cinz_atand2_u10sse2(__m128d(x))); }
  static V tanh(V x) { return V(Sleef_cinz_tanhd2_u10sse2(__m128d(x))); }
  static V atan2(V y, V x) { return V(Sleef_cinz_atan2d2_u10sse2(__m128d(y), __m128d(x))); }
  static V hypot(V x, V y) { return V(Sleef_cinz_hypotd2_u05sse2(__m128d(x), __m128d(y))); }
  static V pow(V x, V y) { return V(Sleef_cinz_powd2_u10sse2(__m128d(x), __m128d(y))); }
  // Not the SSE2 sincos: for an infinite angle its cosine is a NaN of
  // another sign than the scalar function's (the hash tells NaNs apart), so
  // both lanes take the scalar function.
  static void sin_cos(V x, V* s, V* c) { CinzMaths<1, Isa>::sin_cos_each(x, s, c); }
};
#endif

#if defined(__AVX__)
template <class Isa>
struct CinzMaths<4, Isa> {
  using V = VectorTypes<4>::Doubles;
  static V sin(V x) { return V(Sleef_cinz_sind4_u10avx(__m256d(x))); }
  static V cos(V x) { return V(Sleef_cinz_cosd4_u10avx(__m256d(x))); }
  static V tan(V x) { return V(Sleef_cinz_tand4_u10avx(__m256d(x))); }
  static V atan(V x) { return V(Sleef_cinz_atand4_u10avx(__m256d(x))); }
  static V tanh(V x) { return V(Sleef_cinz_tanhd4_u10avx(__m256d(x))); }
  static V atan2(V y, V x) { return V(Sleef_cinz_atan2d4_u10avx(__m256d(y), __m256d(x))); }
  static V hypot(V x, V y) { return V(Sleef_cinz_hypotd4_u05avx(__m256d(x), __m256d(y))); }
  static V pow(V x, V y) { return V(Sleef_cinz_powd4_u10avx(__m256d(x), __m256d(y))); }
  static void sin_cos(V x, V* s, V* c) {
    const Sleef___m256d_2 both = Sleef_cinz_sincosd4_u10avx(__m256d(x));
    *s = V(both.x);
    *c = V(both.y);
  }
};
#endif

#if defined(__AVX512F__)
template <class Isa>
struct CinzMaths<8, Isa> {
  using V = VectorTypes<8>::Doubles;
  static V sin(V x) { return V(Sleef_cinz_sind8_u10avx512fnofma(__m512d(x))); }
  static V cos(V x) { return V(Sleef_cinz_cosd8_u10avx512fnofma(__m512d(x))); }
  static V tan(V x) { return V(Sleef_cinz_tand8_u10avx512fnofma(__m512d(x))); }
  static V atan(V x) { return V(Sleef_cinz_atand8_u10avx512fnofma(__m512d(x))); }
  static V tanh(V x) { return V(Sleef_cinz_tanhd8_u10avx512fnofma(__m512d(x))); }
  static V atan2(V y, V x) { return V(Sleef_cinz_atan2d8_u10avx512fnofma(__m512d(y), __m512d(x))); }
  static V hypot(V x, V y) { return V(Sleef_cinz_hypotd8_u05avx512fnofma(__m512d(x), __m512d(y))); }
  static V pow(V x, V y) { return V(Sleef_cinz_powd8_u10avx512fnofma(__m512d(x), __m512d(y))); }
  static void sin_cos(V x, V* s, V* c) {
    const Sleef___m512d_2 both = Sleef_cinz_sincosd8_u10avx512fnofma(__m512d(x));
    *s = V(both.x);
    *c = V(both.y);
  }
};
#endif

// The pack of W lanes of this unit's instruction set with these maths.
template <int W, class Isa>
using CinzPack = Pack<W, Isa, CinzMaths<W, Isa>>;

}  // namespace vorne::lanes
