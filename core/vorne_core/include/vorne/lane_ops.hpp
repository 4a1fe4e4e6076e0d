#pragma once

#include <cmath>

// The models' formulas are written once, as templates on their number type T,
// in namespace vorne::lanes: with T = double they step one car, and with a
// lane pack (W doubles side by side in vector registers, internal to the
// library) they step W cars at once, each lane doing the arithmetic one car
// does, in the same order, so every lane gets the single car's bits.
//
// What a formula needs beyond + - * / and the comparisons is declared here for
// one car; a lane pack gives the same names, found by argument-dependent
// lookup. A comparison gives Mask<T>: bool for one car, a lane mask for a pack.
//
// Where one car would branch, a formula either forms both sides and selects
// per lane (`where`), which cannot change the bits of the side a lane keeps,
// since lanes never mix; or it guards work with `any` and `all`, which for one
// car are the branch itself, so one car never forms a side it does not take.
namespace vorne::lanes {

template <class T>
struct MaskOf {
  using type = bool;
};
template <class T>
using Mask = typename MaskOf<T>::type;

inline double where(bool m, double a, double b) { return m ? a : b; }
inline bool where(bool m, bool a, bool b) { return m ? a : b; }
inline bool any(bool m) { return m; }
inline bool all(bool m) { return m; }

// The C maths library, one call per car: a pack makes one call per lane, one
// lane after another, so the calls of different cars overlap.
inline double sin(double x) { return std::sin(x); }
inline double cos(double x) { return std::cos(x); }
inline double tan(double x) { return std::tan(x); }
inline double atan(double x) { return std::atan(x); }
inline double atan2(double y, double x) { return std::atan2(y, x); }
inline double tanh(double x) { return std::tanh(x); }
inline double hypot(double x, double y) { return std::hypot(x, y); }
inline double pow(double x, double y) { return std::pow(x, y); }
inline double sqrt(double x) { return std::sqrt(x); }
// fmax and fmin ignore a NaN operand, unlike a vector maximum; a pack keeps
// the library's semantics in every lane.
inline double fmax(double x, double y) { return std::fmax(x, y); }
inline double fmin(double x, double y) { return std::fmin(x, y); }
inline double fabs(double x) { return std::fabs(x); }
inline double copysign(double magnitude, double sign) { return std::copysign(magnitude, sign); }
// Both of one angle. One car's sin and cos of one angle are one library call
// (the compiler pairs them); a pack pairs them lane by lane the same way.
inline void sin_cos(double x, double* s, double* c) {
  *s = std::sin(x);
  *c = std::cos(x);
}

// What each lane's side of a branch gives. When every lane takes the same
// side only that side is formed (for one car: the branch itself); otherwise
// both are, and each lane keeps its own. The sides are callables returning a
// record `where` can select.
template <class M, class A, class B>
auto branch(M take_first, A&& first, B&& second) -> decltype(first()) {
  if (all(take_first)) return first();
  if (!any(take_first)) return second();
  return where(take_first, first(), second());
}

// NaN passes through: neither comparison holds for it.
template <class T>
T clamp(T v, T lo, T hi) {
  return where(v < lo, lo, where(hi < v, hi, v));
}

// Deliberately the atan2(sin, cos) round trip, also for angles already in
// range: every tier stores this result, so stored yaws agree bit for bit.
template <class T>
T wrap_to_pi(T angle) {
  T s;
  T c;
  sin_cos(angle, &s, &c);
  return atan2(s, c);
}

}  // namespace vorne::lanes
