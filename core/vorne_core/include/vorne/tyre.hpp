#pragma once

#include <cmath>

#include "vorne/lane_ops.hpp"

namespace vorne {

// MF-lite coefficients of one tyre as a parameter set states them. The
// stiffness factor B is not among them: it is derived from the cornering
// stiffness whenever a tyre is built.
struct TyreCoefficients {
  double mu_y0 = 1.1;          // peak lateral friction at the nominal load [-]
  double mu_x0 = 1.2;          // peak longitudinal friction at the nominal load [-]
  double k_mu = 0.15;          // load sensitivity exponent, positive [-]
  double relax_length = 0.08;  // relaxation length [m]
  double shape_c = 1.68;       // Magic Formula shape factor C, above 1 [-]
  double curvature_e = 0.42;   // Magic Formula curvature factor E, at most 1 [-]
};

// A built tyre: the coefficients with B derived and the reference load fixed.
// With b = 0 a default-constructed tyre makes no lateral force, so a usable
// one always comes from make_mf_lite.
struct MfLite {
  double b = 0.0;       // stiffness factor, derived from cornering stiffness [-]
  double c = 1.68;      // shape factor [-]
  double e = 0.42;      // curvature factor [-]
  double mu_y0 = 1.1;   // peak lateral friction at fz_nom [-]
  double mu_x0 = 1.2;   // peak longitudinal friction at fz_nom [-]
  double k_mu = 0.15;   // load sensitivity exponent [-]
  double fz_nom = 1.0;  // the static per-tyre load the coefficients are stated at [N]
};

// The tyre's formulas for one car (T = double) or several side by side; the
// functions of namespace vorne below are the one-car forms.
namespace lanes {

// A tyre force pair after the friction budget has been spent.
template <class T>
struct CombinedForce {
  T fx = 0.0;                 // longitudinal, positive forward [N]
  T fy = 0.0;                 // lateral, positive left, ISO 8855 [N]
  Mask<T> saturated = false;  // the demand exceeded the ellipse and was scaled back
};

// Each lane of a and b as m says.
template <class T>
CombinedForce<T> where(Mask<T> m, const CombinedForce<T>& a, const CombinedForce<T>& b) {
  return CombinedForce<T>{where(m, a.fx, b.fx), where(m, a.fy, b.fy),
                          where(m, a.saturated, b.saturated)};
}

// Magic Formula shape in [-1, 1]: rises to 1 at the peak slip, then falls
// towards sin(c * pi / 2) for e < 1.
// The shape is a chain of three calls. A model that forms it for several
// tyres at once takes it in these pieces, one call of every tyre after
// another, so the calls of different tyres overlap; mf_shape is the same
// pieces in a row, so both give the same bits.
template <class T>
T mf_shape_bx(T b, T slip) {
  return b * slip;
}
template <class T>
T mf_shape_inner(T bx, T atan_bx, T e) {
  return atan(bx - (bx - atan_bx) * e);
}
template <class T>
T mf_shape_outer(T inner, T c) {
  return sin(inner * c);
}

template <class T>
T mf_shape(T b, T c, T e, T slip) {
  const T bx = mf_shape_bx(b, slip);
  const T atan_bx = atan(bx);
  return mf_shape_outer(mf_shape_inner(bx, atan_bx, e), c);
}

// The peak-force law mu * fz with mu = mu0 * (fz / fz_nom)^-k_mu, so the
// peak falls short of mu0 * fz above fz_nom. Written as a product of two
// powers, not a power of the ratio: the two differ in rounding. Split at the
// load: what depends only on the tyre is formed by peak_force_law (a model
// forms it once), and peak_forces gives both peaks at a load from one pow.
template <class T>
struct PeakForceLaw {
  T mu_x_nominal = 0.0;   // mu_x0 * fz_nom^k_mu [N^k_mu]
  T mu_y_nominal = 0.0;   // mu_y0 * fz_nom^k_mu [N^k_mu]
  T load_exponent = 1.0;  // 1 - k_mu [-]
};

// The peaks at one load [N]; both zero at a load that is not positive.
template <class T>
struct PeakForces {
  T fx_max = 0.0;  // longitudinal
  T fy_max = 0.0;  // lateral
};

// A NaN load fails the test and gives NaN peaks.
template <class T>
PeakForces<T> peak_forces(const PeakForceLaw<T>& law, T fz) {
  const Mask<T> unloaded = fz <= 0.0;
  if (all(unloaded)) return PeakForces<T>{0.0, 0.0};
  const T load_part = pow(fz, law.load_exponent);
  return PeakForces<T>{where(unloaded, T(0.0), law.mu_x_nominal * load_part),
                       where(unloaded, T(0.0), law.mu_y_nominal * load_part)};
}

// What depends only on the tyre, with the pow of number type T: a model
// forms it once, when it is built, in the maths it steps with.
template <class T>
PeakForceLaw<T> peak_force_law(const MfLite& t) {
  const T nominal_part = pow(T(t.fz_nom), T(t.k_mu));
  PeakForceLaw<T> law;
  law.mu_x_nominal = T(t.mu_x0) * nominal_part;
  law.mu_y_nominal = T(t.mu_y0) * nominal_part;
  law.load_exponent = T(1.0) - T(t.k_mu);
  return law;
}

// Spends one contact patch's budget on two demands: unchanged inside the
// ellipse, scaled back onto it along the same normalised direction outside.
// A NaN budget slips past the no-budget test and a NaN demand past the inside
// test, so NaN in gives NaN forces flagged saturated.
template <class T>
CombinedForce<T> friction_ellipse(T fx, T fy, T fx_max, T fy_max) {
  const Mask<T> no_budget = fx_max <= 0.0 || fy_max <= 0.0;
  const CombinedForce<T> spent{0.0, 0.0, fx != 0.0 || fy != 0.0};
  if (all(no_budget)) return spent;
  const T nx = fx / fx_max;
  const T ny = fy / fy_max;
  const T demand = hypot(nx, ny);
  const Mask<T> inside = demand <= 1.0;
  CombinedForce<T> out{fx, fy, false};
  if (!all(inside)) {
    const T scale = 1.0 / demand;
    out = where(inside, out, CombinedForce<T>{fx * scale, fy * scale, true});
  }
  return where(no_budget, spent, out);
}

}  // namespace lanes

using CombinedForce = lanes::CombinedForce<double>;
using PeakForceLaw = lanes::PeakForceLaw<double>;
using PeakForces = lanes::PeakForces<double>;

// c_alpha is the cornering stiffness of one tyre at fz_nom, the static load
// on that tyre. B follows from the slope B*C*D at the origin with D the peak
// at fz_nom, so the tyre reproduces the linear one at small slip. Nothing is
// guarded: callers keep fz_nom, shape_c and mu_y0 positive.
inline MfLite make_mf_lite(const TyreCoefficients& t, double c_alpha, double fz_nom) {
  MfLite m;
  m.b = c_alpha / ((t.shape_c * t.mu_y0) * fz_nom);
  m.c = t.shape_c;
  m.e = t.curvature_e;
  m.mu_y0 = t.mu_y0;
  m.mu_x0 = t.mu_x0;
  m.k_mu = t.k_mu;
  m.fz_nom = fz_nom;
  return m;
}

inline double mf_shape_bx(double b, double slip) { return lanes::mf_shape_bx(b, slip); }
inline double mf_shape_inner(double bx, double atan_bx, double e) {
  return lanes::mf_shape_inner(bx, atan_bx, e);
}
inline double mf_shape_outer(double inner, double c) { return lanes::mf_shape_outer(inner, c); }
inline double mf_shape(double b, double c, double e, double slip) {
  return lanes::mf_shape(b, c, e, slip);
}

inline PeakForceLaw peak_force_law(const MfLite& t) { return lanes::peak_force_law<double>(t); }

inline PeakForces peak_forces(const PeakForceLaw& law, double fz) {
  return lanes::peak_forces(law, fz);
}

inline double peak_lateral_force(const MfLite& t, double fz) {
  return peak_forces(peak_force_law(t), fz).fy_max;
}

inline double peak_longitudinal_force(const MfLite& t, double fz) {
  return peak_forces(peak_force_law(t), fz).fx_max;
}

// ISO 8855: a positive slip angle gives a negative lateral force. The peak is
// negated before the product, so zero slip at a positive load gives -0.0.
inline double mf_lite_fy(const MfLite& t, double alpha, double fz) {
  return (-peak_lateral_force(t, fz)) * mf_shape(t.b, t.c, t.e, alpha);
}

// Slope of -Fy against alpha at the origin: what a skidpad measures.
inline double cornering_stiffness_at_load(const MfLite& t, double fz) {
  return (t.b * t.c) * peak_lateral_force(t, fz);
}

inline CombinedForce friction_ellipse(double fx, double fy, double fx_max, double fy_max) {
  return lanes::friction_ellipse(fx, fy, fx_max, fy_max);
}

}  // namespace vorne
