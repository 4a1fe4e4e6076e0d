#pragma once

// The portable backend's maths over arrays of arguments, at each lane width
// and instruction set the backend uses: each instruction set's in a unit
// compiled with its flags (cinz_variants_*.cpp), so the test can compare
// every variant with the scalar functions one car takes.

#include <cstddef>

#include "cinz_maths.hpp"

namespace vorne::lanes::test {

enum class Fn { kSin, kCos, kTan, kAtan, kTanh, kAtan2, kHypot, kPow, kSinCosSin, kSinCosCos };

// out[i] = fn(x[i]) or fn(x[i], y[i]), W at a time; n is a multiple of 8.
using Apply = void (*)(Fn fn, const double* x, const double* y, double* out, std::size_t n);

void apply_scalar(Fn fn, const double* x, const double* y, double* out, std::size_t n);
void apply_baseline(Fn fn, const double* x, const double* y, double* out, std::size_t n);
void apply_avx2(Fn fn, const double* x, const double* y, double* out, std::size_t n);
void apply_avx512(Fn fn, const double* x, const double* y, double* out, std::size_t n);

template <int W, class Isa>
void apply_with(Fn fn, const double* x, const double* y, double* out, std::size_t n) {
  using M = CinzMaths<W, Isa>;
  using V = typename VectorTypes<W>::Doubles;
  using Loose = typename VectorTypes<W>::Loose;
  for (std::size_t i = 0; i < n; i += W) {
    const V a = *reinterpret_cast<const Loose*>(x + i);
    const V b = *reinterpret_cast<const Loose*>(y + i);
    V r = a;
    V other = a;
    switch (fn) {
      case Fn::kSin:
        r = M::sin(a);
        break;
      case Fn::kCos:
        r = M::cos(a);
        break;
      case Fn::kTan:
        r = M::tan(a);
        break;
      case Fn::kAtan:
        r = M::atan(a);
        break;
      case Fn::kTanh:
        r = M::tanh(a);
        break;
      case Fn::kAtan2:
        r = M::atan2(a, b);
        break;
      case Fn::kHypot:
        r = M::hypot(a, b);
        break;
      case Fn::kPow:
        r = M::pow(a, b);
        break;
      case Fn::kSinCosSin:
        M::sin_cos(a, &r, &other);
        break;
      case Fn::kSinCosCos:
        M::sin_cos(a, &other, &r);
        break;
    }
    *reinterpret_cast<Loose*>(out + i) = r;
  }
}

}  // namespace vorne::lanes::test
