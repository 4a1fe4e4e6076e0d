// Every vector variant of SLEEF's deterministic functions that the portable
// lanes call gives each lane the scalar function's bits, the bits one car
// gets: for every function the models call, on random arguments over the
// ranges the models use and beyond, on each instruction set this machine
// has. The lanes rely on it; a variant that failed here would have to give
// way to the scalar function in every lane.
#include "cinz_variants.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vorne::lanes::test {
namespace {

constexpr std::size_t kArguments = std::size_t{1} << 20;

struct Case {
  const char* name;
  Fn fn;
  double x_lo, x_hi;  // first argument
  double y_lo, y_hi;  // second argument, where there is one
};

// Steering, yaw and slip angles, Magic Formula arguments, speeds over the
// smoothing speed, load ratios and exponents, and wider, so that the
// functions' range reductions are crossed too.
const Case kCases[] = {
    {"sin", Fn::kSin, -400.0, 400.0, 0.0, 0.0},
    {"cos", Fn::kCos, -400.0, 400.0, 0.0, 0.0},
    {"sincos (sin)", Fn::kSinCosSin, -400.0, 400.0, 0.0, 0.0},
    {"sincos (cos)", Fn::kSinCosCos, -400.0, 400.0, 0.0, 0.0},
    {"tan", Fn::kTan, -1.6, 1.6, 0.0, 0.0},
    {"atan", Fn::kAtan, -200.0, 200.0, 0.0, 0.0},
    {"tanh", Fn::kTanh, -40.0, 40.0, 0.0, 0.0},
    {"atan2", Fn::kAtan2, -60.0, 60.0, -60.0, 60.0},
    {"hypot", Fn::kHypot, -300.0, 300.0, -300.0, 300.0},
    {"pow", Fn::kPow, 0.0, 300.0, 0.0, 1.5},
};

// Each case's arguments, with the numbers a step can meet at its edges
// mixed in: zeros of both signs, subnormals, infinities, NaN.
void arguments(const Case& c, unsigned seed, std::vector<double>* x, std::vector<double>* y) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> ux(c.x_lo, c.x_hi);
  std::uniform_real_distribution<double> uy(c.y_lo, c.y_hi);
  const double odd[] = {0.0,
                        -0.0,
                        4.9e-324,
                        -1e-310,
                        1e-300,
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN()};
  x->resize(kArguments);
  y->resize(kArguments);
  for (std::size_t i = 0; i < kArguments; ++i) {
    (*x)[i] = ux(rng);
    (*y)[i] = uy(rng);
    if (i % 997 == 0) (*x)[i] = odd[(i / 997) % std::size(odd)];
    if (i % 1009 == 0) (*y)[i] = odd[(i / 1009) % std::size(odd)];
  }
}

struct Variant {
  const char* name;
  Apply apply;
  bool available;
};

std::vector<Variant> variants() {
  std::vector<Variant> out{{"sse2 (2 lanes)", &apply_baseline, true}};
#if defined(VORNE_LANE_KERNELS_X86)
  out.push_back({"avx (4 lanes)", &apply_avx2, __builtin_cpu_supports("avx2") != 0});
  out.push_back(
      {"avx512f no-FMA (8 lanes)", &apply_avx512, __builtin_cpu_supports("avx512f") != 0});
#endif
  return out;
}

TEST(CinzVariants, EveryVariantGivesEachLaneTheScalarBits) {
  unsigned seed = 7;
  for (const Case& c : kCases) {
    std::vector<double> x;
    std::vector<double> y;
    arguments(c, seed++, &x, &y);
    std::vector<double> want(kArguments);
    apply_scalar(c.fn, x.data(), y.data(), want.data(), kArguments);
    for (const Variant& v : variants()) {
      if (!v.available) {
        std::printf("[ skipped  ] %s: this processor lacks %s\n", c.name, v.name);
        continue;
      }
      std::vector<double> got(kArguments);
      v.apply(c.fn, x.data(), y.data(), got.data(), kArguments);
      std::size_t differ = 0;
      std::size_t first = kArguments;
      for (std::size_t i = 0; i < kArguments; ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(double)) != 0) {
          if (differ++ == 0) first = i;
        }
      }
      EXPECT_EQ(differ, 0u) << c.name << " " << v.name << ": " << differ << " of " << kArguments
                            << " differ, first at x=" << (first < kArguments ? x[first] : 0.0)
                            << " y=" << (first < kArguments ? y[first] : 0.0);
    }
  }
}

// A variant that broke every lane alike would pass the comparison: the
// scalar functions themselves give the values they are for.
TEST(CinzVariants, TheScalarFunctionsAreTheFunctions) {
  const double x[8] = {0.5, -1.25, 2.0, 0.0, 3.0, -0.75, 10.0, 1e-3};
  const double y[8] = {0.3, 0.85, 1.5, 2.0, 0.5, -4.0, 0.25, 7.0};
  double out[8];
  const struct {
    Fn fn;
    double (*reference)(double, double);
  } kChecks[] = {
      {Fn::kSin, [](double a, double) { return std::sin(a); }},
      {Fn::kSinCosCos, [](double a, double) { return std::cos(a); }},
      {Fn::kAtan2, [](double a, double b) { return std::atan2(a, b); }},
      {Fn::kTanh, [](double a, double) { return std::tanh(a); }},
      {Fn::kHypot, [](double a, double b) { return std::hypot(a, b); }},
  };
  for (const auto& check : kChecks) {
    apply_scalar(check.fn, x, y, out, 8);
    for (int i = 0; i < 8; ++i) {
      EXPECT_NEAR(out[i], check.reference(x[i], y[i]), 4e-16 * (1.0 + std::fabs(out[i])));
    }
  }
  const double base[8] = {0.5, 1.25, 2.0, 9.0, 3.0, 0.75, 10.0, 1e-3};
  apply_scalar(Fn::kPow, base, y, out, 8);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(out[i], std::pow(base[i], y[i]), 1e-15 * out[i]);
}

}  // namespace
}  // namespace vorne::lanes::test
