#include "vorne/tyre.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using vorne::CombinedForce;
using vorne::MfLite;
using vorne::TyreCoefficients;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kFzNom = 3.5 * 9.80665 / 4.0;

MfLite default_tyre() { return vorne::make_mf_lite(TyreCoefficients{}, 210.0, kFzNom); }

TEST(MfLite, BuildDerivesBFromCorneringStiffness) {
  TyreCoefficients coeffs;
  coeffs.relax_length = 123.0;  // not a tyre-force coefficient
  const MfLite t = vorne::make_mf_lite(coeffs, 210.0, kFzNom);
  EXPECT_EQ(t.b, 210.0 / ((1.68 * 1.1) * kFzNom));
  EXPECT_EQ(t.c, 1.68);
  EXPECT_EQ(t.e, 0.42);
  EXPECT_EQ(t.mu_y0, 1.1);
  EXPECT_EQ(t.mu_x0, 1.2);
  EXPECT_EQ(t.k_mu, 0.15);
  EXPECT_EQ(t.fz_nom, kFzNom);
  EXPECT_EQ(vorne::make_mf_lite(TyreCoefficients{}, 210.0, kFzNom).b, t.b);

  EXPECT_NEAR(vorne::cornering_stiffness_at_load(t, kFzNom), 210.0, 1e-12);
  EXPECT_EQ(vorne::cornering_stiffness_at_load(t, 0.0), 0.0);
  EXPECT_EQ(vorne::cornering_stiffness_at_load(t, -1.0), 0.0);
  // Grows as fz^(1 - k_mu).
  EXPECT_NEAR(vorne::cornering_stiffness_at_load(t, 2.0 * kFzNom), 210.0 * std::pow(2.0, 0.85),
              1e-9);

  // The slope at the origin is the stiffness asked for.
  const double h = 1e-7;
  EXPECT_NEAR(-(vorne::mf_lite_fy(t, h, kFzNom) - vorne::mf_lite_fy(t, -h, kFzNom)) / (2.0 * h),
              210.0, 1e-4);
}

TEST(MfLite, PeakForcesAreLoadSensitive) {
  const MfLite t = default_tyre();
  const double lat = vorne::peak_lateral_force(t, kFzNom);
  const double lon = vorne::peak_longitudinal_force(t, kFzNom);
  EXPECT_NEAR(lat, 1.1 * kFzNom, 1.1 * kFzNom * 4e-16);
  EXPECT_NEAR(lon, 1.2 * kFzNom, 1.2 * kFzNom * 4e-16);

  for (double fz : {0.0, -5.0, -0.0}) {
    EXPECT_EQ(vorne::peak_lateral_force(t, fz), 0.0) << fz;
    EXPECT_EQ(vorne::peak_longitudinal_force(t, fz), 0.0) << fz;
  }
  EXPECT_LT(vorne::peak_lateral_force(t, 2.0 * kFzNom), 2.0 * lat);
  EXPECT_GT(vorne::peak_lateral_force(t, 2.0 * kFzNom), lat);

  // A product of two powers, the nominal one first; not a power of the ratio.
  const double fz = 11.3;
  EXPECT_EQ(vorne::peak_lateral_force(t, fz),
            (1.1 * std::pow(kFzNom, 0.15)) * std::pow(fz, 1.0 - 0.15));
  EXPECT_EQ(vorne::peak_longitudinal_force(t, fz),
            (1.2 * std::pow(kFzNom, 0.15)) * std::pow(fz, 1.0 - 0.15));

  // Without load sensitivity the peak is proportional to the load.
  MfLite linear = t;
  linear.k_mu = 0.0;
  for (double fz2 : {0.5, 3.0, 8.58, 40.0}) {
    EXPECT_NEAR(vorne::peak_lateral_force(linear, fz2), 1.1 * fz2, 1e-14 * fz2) << fz2;
  }
}

TEST(MfLite, LateralForceShape) {
  const MfLite t = default_tyre();
  const double y0 = vorne::mf_lite_fy(t, 0.0, kFzNom);
  EXPECT_EQ(y0, 0.0);
  EXPECT_TRUE(std::signbit(y0));
  // A non-positive load gives a signed zero.
  EXPECT_EQ(vorne::mf_lite_fy(t, 0.1, 0.0), 0.0);
  EXPECT_EQ(vorne::mf_lite_fy(t, 0.1, -3.0), 0.0);

  for (double a : {0.001, 0.05, 0.12, 0.3, 1.0}) {
    const double fy = vorne::mf_lite_fy(t, a, kFzNom);
    EXPECT_LT(fy, 0.0) << a;
    EXPECT_EQ(vorne::mf_lite_fy(t, -a, kFzNom), -fy) << a;
  }

  // The formula, grouped as written.
  const double a = 0.07;
  const double bx = t.b * a;
  const double shape = std::sin(std::atan(bx - (bx - std::atan(bx)) * t.e) * t.c);
  EXPECT_EQ(vorne::mf_shape(t.b, t.c, t.e, a), shape);
  EXPECT_EQ(vorne::mf_lite_fy(t, a, kFzNom), (-vorne::peak_lateral_force(t, kFzNom)) * shape);

  // A real peak near 0.12 rad, a falling branch beyond it, and the asymptote
  // sin(c pi / 2) of the shape for large slip.
  double best_alpha = 0.0;
  double best = 0.0;
  for (int k = 1; k <= 1000; ++k) {
    const double alpha = 0.0005 * k;
    const double mag = -vorne::mf_lite_fy(t, alpha, kFzNom);
    if (mag > best) {
      best = mag;
      best_alpha = alpha;
    }
  }
  EXPECT_NEAR(best_alpha, 0.12, 0.01);
  EXPECT_NEAR(best, vorne::peak_lateral_force(t, kFzNom), 1e-6);
  EXPECT_LT(-vorne::mf_lite_fy(t, 0.4, kFzNom), 0.9 * best);
  EXPECT_NEAR(vorne::mf_shape(t.b, t.c, t.e, 1e9), std::sin(1.68 * M_PI / 2.0), 1e-6);
  EXPECT_NEAR(std::sin(1.68 * M_PI / 2.0), 0.48, 0.01);

  // A default-constructed tyre (b = 0) makes no lateral force.
  const MfLite unbuilt;
  for (double alpha : {-1.0, 0.0, 0.2, 1.5}) {
    EXPECT_EQ(vorne::mf_lite_fy(unbuilt, alpha, 10.0), 0.0) << alpha;
  }
}

// Same bits, or NaN on both sides whatever the payload.
::testing::AssertionResult same_value(const char* got_expr, const char* /*want_expr*/, double got,
                                      double want) {
  if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
  if (std::memcmp(&got, &want, sizeof got) == 0) return ::testing::AssertionSuccess();
  char text[128];
  std::snprintf(text, sizeof text, " is %a, expected %a", got, want);
  return ::testing::AssertionFailure() << got_expr << text;
}

// The two ways to the tyre's force: the one-call helpers (peak_*_force,
// mf_shape, mf_lite_fy) and the split a model takes when it evaluates many
// tyres (the law formed once, one pow for both peaks, the shape call by call).
// Both must give the law as written, bit for bit, at every load and slip a
// step can produce, the odd ones included.
TEST(MfLite, SplitPathsAgreeBitForBitWithTheWrittenLaw) {
  const double subnormal = std::numeric_limits<double>::denorm_min();
  const double inf = std::numeric_limits<double>::infinity();
  TyreCoefficients other;
  other.mu_y0 = 0.93;
  other.mu_x0 = 1.31;
  other.k_mu = 0.0;  // no load sensitivity: exponent 1
  other.shape_c = 1.3;
  other.curvature_e = -0.5;
  const std::vector<MfLite> tyres = {default_tyre(), vorne::make_mf_lite(other, 150.0, 7.3)};
  const std::vector<double> loads = {0.0,          -0.0,  subnormal, 1e-310, 1.0,  kFzNom,
                                     2.0 * kFzNom, 1e300, inf,       -1.0,   -inf, kNaN};
  const std::vector<double> slips = {0.0,  -0.0, subnormal, -1e-310, 1e-9, 0.07,
                                     -0.3, 1.5,  1e300,     -inf,    kNaN};

  for (const MfLite& t : tyres) {
    const vorne::PeakForceLaw law = vorne::peak_force_law(t);
    for (double fz : loads) {
      SCOPED_TRACE(::testing::Message() << "mu_y0 " << t.mu_y0 << ", fz " << fz);
      // Not a power of the ratio: the nominal power and the load's power,
      // each friction coefficient times the first.
      double want_x = 0.0;
      double want_y = 0.0;
      if (!(fz <= 0.0)) {
        want_x = (t.mu_x0 * std::pow(t.fz_nom, t.k_mu)) * std::pow(fz, 1.0 - t.k_mu);
        want_y = (t.mu_y0 * std::pow(t.fz_nom, t.k_mu)) * std::pow(fz, 1.0 - t.k_mu);
      }
      const vorne::PeakForces peaks = vorne::peak_forces(law, fz);
      EXPECT_PRED_FORMAT2(same_value, peaks.fx_max, want_x);
      EXPECT_PRED_FORMAT2(same_value, peaks.fy_max, want_y);
      EXPECT_PRED_FORMAT2(same_value, vorne::peak_longitudinal_force(t, fz), want_x);
      EXPECT_PRED_FORMAT2(same_value, vorne::peak_lateral_force(t, fz), want_y);

      for (double slip : slips) {
        SCOPED_TRACE(::testing::Message() << "slip " << slip);
        const double bx = t.b * slip;
        const double want_shape = std::sin(std::atan(bx - (bx - std::atan(bx)) * t.e) * t.c);
        const double split_bx = vorne::mf_shape_bx(t.b, slip);
        const double split_shape =
            vorne::mf_shape_outer(vorne::mf_shape_inner(split_bx, std::atan(split_bx), t.e), t.c);
        EXPECT_PRED_FORMAT2(same_value, split_shape, want_shape);
        EXPECT_PRED_FORMAT2(same_value, vorne::mf_shape(t.b, t.c, t.e, slip), want_shape);
        // The peak negated before the product, as a model forms it.
        EXPECT_PRED_FORMAT2(same_value, vorne::mf_lite_fy(t, slip, fz),
                            (-peaks.fy_max) * split_shape);
      }
    }
  }
}

struct EllipseCase {
  double fx, fy, fx_max, fy_max;
  double out_fx, out_fy;
  bool saturated;
};

TEST(FrictionEllipse, SpendsTheBudget) {
  const std::vector<EllipseCase> cases = {
      {3, 4, 5, 5, 3, 4, false},   // demand exactly on the ellipse
      {6, 8, 5, 5, 3, 4, true},    // twice the budget: halved
      {-6, 8, 5, 5, -3, 4, true},  // direction kept
      {0.5, -0.2, 2, 1, 0.5, -0.2, false},
      {1, 0, 0, 5, 0, 0, true},   // no longitudinal budget
      {0, 1, 5, 0, 0, 0, true},   // no lateral budget
      {0, 0, 0, 5, 0, 0, false},  // nothing asked of nothing
      {1, 0, 5, -2, 0, 0, true},  // a negative budget is no budget
      {0, 0, 5, -2, 0, 0, false},
  };
  for (const EllipseCase& c : cases) {
    const CombinedForce f = vorne::friction_ellipse(c.fx, c.fy, c.fx_max, c.fy_max);
    EXPECT_EQ(f.fx, c.out_fx) << c.fx << " " << c.fy << " " << c.fx_max << " " << c.fy_max;
    EXPECT_EQ(f.fy, c.out_fy) << c.fx << " " << c.fy << " " << c.fx_max << " " << c.fy_max;
    EXPECT_EQ(f.saturated, c.saturated) << c.fx << " " << c.fy << " " << c.fx_max;
  }

  // Scaled back on an elongated ellipse: lands on it, same factor for both.
  const CombinedForce f = vorne::friction_ellipse(10.0, -7.0, 4.0, 3.0);
  EXPECT_TRUE(f.saturated);
  EXPECT_NEAR(std::hypot(f.fx / 4.0, f.fy / 3.0), 1.0, 1e-15);
  EXPECT_DOUBLE_EQ(f.fx / 10.0, f.fy / -7.0);
}

TEST(FrictionEllipse, NaNPropagatesAsSaturated) {
  // A NaN demand with no budget counts as non-zero.
  CombinedForce f = vorne::friction_ellipse(kNaN, 0.0, 0.0, 5.0);
  EXPECT_EQ(f.fx, 0.0);
  EXPECT_TRUE(f.saturated);
  // A NaN demand within a budget passes to the scaling branch.
  f = vorne::friction_ellipse(kNaN, 1.0, 5.0, 5.0);
  EXPECT_TRUE(std::isnan(f.fx));
  EXPECT_TRUE(std::isnan(f.fy));
  EXPECT_TRUE(f.saturated);
  // A NaN budget is not caught by the no-budget test.
  f = vorne::friction_ellipse(1.0, 1.0, kNaN, 5.0);
  EXPECT_TRUE(std::isnan(f.fx));
  EXPECT_TRUE(f.saturated);
}

}  // namespace
