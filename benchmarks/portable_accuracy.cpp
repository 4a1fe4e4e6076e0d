// The portable backend's functions against correctly rounded results: for
// each transcendental the models call (and exp and log), 10^7 random
// arguments over the ranges the models use, the largest distance in ULP of
// SLEEF's deterministic scalar function (Sleef_cinz_*_u10purec, hypot's
// u05) from the correctly rounded value, and how many arguments are not
// correctly rounded. The reference is LLVM's libc (libllvmlibc.a, whose
// double functions here are correctly rounded), linked ahead of the C
// library so its names win; tanh, which it lacks, is the x87 extended
// tanhl rounded to double (within 2^-11 ULP of the true value, so correctly
// rounded but for arguments within that of a tie). The vector variants the
// lanes use give these same bits (core/vorne_portable/tests).
//
//   build/native/benchmarks/vorne_portable_accuracy [arguments per function]
//
// Prints a Markdown table (docs/reliability.md).
#include <sleef.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

extern "C" {
double sin(double);
double cos(double);
double tan(double);
double atan(double);
double atan2(double, double);
double hypot(double, double);
double pow(double, double);
double exp(double);
double log(double);
}

namespace {

// Doubles as integers in the order of their values, so that a difference
// counts the doubles between two values.
std::int64_t ordered(double x) {
  std::int64_t i;
  std::memcpy(&i, &x, sizeof i);
  return i < 0 ? std::int64_t(0x8000000000000000ULL) - i : i;
}

std::uint64_t ulps(double got, double want) {
  if (std::isnan(got) && std::isnan(want)) return 0;
  if (std::isnan(got) || std::isnan(want)) return UINT64_MAX;
  const std::int64_t d = ordered(got) - ordered(want);
  return static_cast<std::uint64_t>(d < 0 ? -d : d);
}

double tanh_reference(double x) { return static_cast<double>(tanhl(static_cast<long double>(x))); }

struct Case {
  const char* name;
  const char* range;
  double x_lo, x_hi, y_lo, y_hi;
  double (*mine)(double, double);
  double (*reference)(double, double);
};

const Case kCases[] = {
    {"sin", "[-400, 400]", -400, 400, 0, 0,
     [](double x, double) { return Sleef_cinz_sind1_u10purec(x); },
     [](double x, double) { return sin(x); }},
    {"cos", "[-400, 400]", -400, 400, 0, 0,
     [](double x, double) { return Sleef_cinz_cosd1_u10purec(x); },
     [](double x, double) { return cos(x); }},
    {"sincos (sin)", "[-400, 400]", -400, 400, 0, 0,
     [](double x, double) { return Sleef_cinz_sincosd1_u10purec(x).x; },
     [](double x, double) { return sin(x); }},
    {"sincos (cos)", "[-400, 400]", -400, 400, 0, 0,
     [](double x, double) { return Sleef_cinz_sincosd1_u10purec(x).y; },
     [](double x, double) { return cos(x); }},
    {"tan", "[-1.6, 1.6]", -1.6, 1.6, 0, 0,
     [](double x, double) { return Sleef_cinz_tand1_u10purec(x); },
     [](double x, double) { return tan(x); }},
    {"atan", "[-200, 200]", -200, 200, 0, 0,
     [](double x, double) { return Sleef_cinz_atand1_u10purec(x); },
     [](double x, double) { return atan(x); }},
    {"atan2", "y, x in [-60, 60]", -60, 60, -60, 60,
     [](double y, double x) { return Sleef_cinz_atan2d1_u10purec(y, x); },
     [](double y, double x) { return atan2(y, x); }},
    {"tanh", "[-40, 40]", -40, 40, 0, 0,
     [](double x, double) { return Sleef_cinz_tanhd1_u10purec(x); },
     [](double x, double) { return tanh_reference(x); }},
    {"hypot", "x, y in [-300, 300]", -300, 300, -300, 300,
     [](double x, double y) { return Sleef_cinz_hypotd1_u05purec(x, y); },
     [](double x, double y) { return hypot(x, y); }},
    {"pow", "x in (0, 300], y in [0, 1.5]", 0, 300, 0, 1.5,
     [](double x, double y) { return Sleef_cinz_powd1_u10purec(x, y); },
     [](double x, double y) { return pow(x, y); }},
    {"exp", "[-50, 50]", -50, 50, 0, 0,
     [](double x, double) { return Sleef_cinz_expd1_u10purec(x); },
     [](double x, double) { return exp(x); }},
    {"log", "(0, 1000]", 0, 1000, 0, 0,
     [](double x, double) { return Sleef_cinz_logd1_u10purec(x); },
     [](double x, double) { return log(x); }},
};

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000000L;
  if (n <= 0) {
    std::fprintf(stderr, "vorne_portable_accuracy: the argument count must be positive, got %s\n",
                 argv[1]);
    return 2;
  }
  std::printf(
      "| function | arguments | largest error [ULP from correctly rounded] | not correctly rounded "
      "|\n");
  std::printf("| --- | --- | --- | --- |\n");
  unsigned seed = 11;
  for (const Case& c : kCases) {
    std::mt19937_64 rng(seed++);
    std::uniform_real_distribution<double> ux(c.x_lo, c.x_hi);
    std::uniform_real_distribution<double> uy(c.y_lo, c.y_hi);
    std::uint64_t worst = 0;
    long off = 0;
    for (long i = 0; i < n; ++i) {
      double x = ux(rng);
      const double y = uy(rng);
      if (x == 0.0 && c.x_lo == 0.0) x = 1e-300;  // the open end of (0, hi]
      const std::uint64_t e = ulps(c.mine(x, y), c.reference(x, y));
      if (e > worst) worst = e;
      if (e != 0) ++off;
    }
    std::printf("| %s | %ld in %s | %llu | %.4f %% |\n", c.name, n, c.range,
                static_cast<unsigned long long>(worst), 100.0 * static_cast<double>(off) / n);
  }
  return 0;
}
