// Counts the C maths library calls of one step of a moving car, per tier and
// integrator, and writes each tier's calls with their arguments as a table for
// the floor benchmarks. The library's calls are redirected here at link time
// (--wrap), so what is counted is what the compiled step really calls: sin
// and cos of one angle arrive merged as sincos, and a sqrt the compiler turned
// into an instruction does not arrive at all.
//
//   vorne_libm_census                     print the counts
//   vorne_libm_census --write-floor FILE  write the call tables
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "moving_car.hpp"
#include "vorne/integrator.hpp"
#include "vorne/vehicle_model.hpp"

namespace {

enum class Fn {
  kSin,
  kCos,
  kSincos,
  kTan,
  kAtan,
  kAtan2,
  kTanh,
  kHypot,
  kPow,
  kSqrt,
  kLog,
  kExp,
  kFmax,
  kFmin,
};

struct FnInfo {
  const char* name;
  int arity;
};

FnInfo info(Fn fn) {
  switch (fn) {
    case Fn::kSin:
      return {"sin", 1};
    case Fn::kCos:
      return {"cos", 1};
    case Fn::kSincos:
      return {"sincos", 1};
    case Fn::kTan:
      return {"tan", 1};
    case Fn::kAtan:
      return {"atan", 1};
    case Fn::kAtan2:
      return {"atan2", 2};
    case Fn::kTanh:
      return {"tanh", 1};
    case Fn::kHypot:
      return {"hypot", 2};
    case Fn::kPow:
      return {"pow", 2};
    case Fn::kSqrt:
      return {"sqrt", 1};
    case Fn::kLog:
      return {"log", 1};
    case Fn::kExp:
      return {"exp", 1};
    case Fn::kFmax:
      return {"fmax", 2};
    case Fn::kFmin:
      return {"fmin", 2};
  }
  return {"?", 0};
}

struct Call {
  Fn fn;
  double a;
  double b;
};

bool g_recording = false;
std::vector<Call>* g_calls = nullptr;

void record(Fn fn, double a, double b = 0.0) {
  if (g_recording) g_calls->push_back(Call{fn, a, b});
}

}  // namespace

extern "C" {
double __real_sin(double);
double __real_cos(double);
void __real_sincos(double, double*, double*);
double __real_tan(double);
double __real_atan(double);
double __real_atan2(double, double);
double __real_tanh(double);
double __real_hypot(double, double);
double __real_pow(double, double);
double __real_sqrt(double);
double __real_log(double);
double __real_exp(double);
double __real_fmax(double, double);
double __real_fmin(double, double);

double __wrap_sin(double x) {
  record(Fn::kSin, x);
  return __real_sin(x);
}
double __wrap_cos(double x) {
  record(Fn::kCos, x);
  return __real_cos(x);
}
void __wrap_sincos(double x, double* s, double* c) {
  record(Fn::kSincos, x);
  __real_sincos(x, s, c);
}
double __wrap_tan(double x) {
  record(Fn::kTan, x);
  return __real_tan(x);
}
double __wrap_atan(double x) {
  record(Fn::kAtan, x);
  return __real_atan(x);
}
double __wrap_atan2(double y, double x) {
  record(Fn::kAtan2, y, x);
  return __real_atan2(y, x);
}
double __wrap_tanh(double x) {
  record(Fn::kTanh, x);
  return __real_tanh(x);
}
double __wrap_hypot(double x, double y) {
  record(Fn::kHypot, x, y);
  return __real_hypot(x, y);
}
double __wrap_pow(double x, double y) {
  record(Fn::kPow, x, y);
  return __real_pow(x, y);
}
double __wrap_sqrt(double x) {
  record(Fn::kSqrt, x);
  return __real_sqrt(x);
}
double __wrap_log(double x) {
  record(Fn::kLog, x);
  return __real_log(x);
}
double __wrap_exp(double x) {
  record(Fn::kExp, x);
  return __real_exp(x);
}
double __wrap_fmax(double x, double y) {
  record(Fn::kFmax, x, y);
  return __real_fmax(x, y);
}
double __wrap_fmin(double x, double y) {
  record(Fn::kFmin, x, y);
  return __real_fmin(x, y);
}
}

namespace {

using vorne::Integrator;
using vorne::Tier;

// The calls of one step of a moving car, with or without diagnostics.
std::vector<Call> census(Tier tier, Integrator integrator, bool diagnostics) {
  vorne::bench::MovingCar car = vorne::bench::moving_car(tier, integrator);
  vorne::StepDiagnostics d;
  std::vector<Call> calls;
  calls.reserve(4096);
  g_calls = &calls;
  g_recording = true;
  car.model->step(car.state, car.input, 0.001, diagnostics ? &d : nullptr);
  g_recording = false;
  g_calls = nullptr;
  return calls;
}

std::string summary(const std::vector<Call>& calls) {
  std::map<std::string, int> counts;
  for (const Call& c : calls) ++counts[info(c.fn).name];
  std::string out;
  for (const auto& [name, n] : counts) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + name;
  }
  return out;
}

void print_counts() {
  std::printf("C maths library calls in one step of a moving car (dt 0.001 s)\n");
  for (Tier tier : vorne::bench::kAllTiers) {
    if (!vorne::bench::tier_built(tier)) continue;
    for (Integrator integ : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
      const std::vector<Call> plain = census(tier, integ, false);
      const std::vector<Call> diag = census(tier, integ, true);
      std::printf("%-15s %-20s %4zu calls: %s\n", vorne::to_string(tier), vorne::to_string(integ),
                  plain.size(), summary(plain).c_str());
      if (diag.size() != plain.size()) {
        std::printf("%-15s %-20s %4zu calls with diagnostics: %s\n", "", "", diag.size(),
                    summary(diag).c_str());
      }
    }
  }
}

// One function per tier and integrator that makes the recorded calls in
// order, each result kept live, arguments read from a table the compiler
// cannot see into. Named l<tier>_libm_calls_<integrator>, with the table
// kL<tier>Args_<integrator>.
bool write_floor(const char* path) {
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return false;
  std::fprintf(f,
               "// Generated by vorne_libm_census from one step of a moving car per tier: the C\n"
               "// maths library calls of the step, in order, with their arguments. Do not edit.\n"
               "// Expects sink(double) and <cmath> to be in scope.\n\n");
  const std::pair<Tier, const char*> tiers[] = {
      {Tier::L0_Kinematic, "0"}, {Tier::L1_Bicycle, "1"}, {Tier::L2_DoubleTrack, "2"}};
  for (const auto& [tier, digit] : tiers) {
    for (Integrator integ : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
      const std::vector<Call> calls = census(tier, integ, false);
      const std::string id =
          std::string(digit) + (integ == Integrator::kRK4 ? "_rk4" : "_semi_implicit_euler");
      std::vector<double> args;
      std::string body;
      char line[160];
      for (const Call& c : calls) {
        const FnInfo fi = info(c.fn);
        const std::size_t i = args.size();
        args.push_back(c.a);
        if (fi.arity == 2) args.push_back(c.b);
        if (c.fn == Fn::kSincos) {
          std::snprintf(line, sizeof line,
                        "  { double s, c; ::sincos(a[%zu], &s, &c); sink(s); sink(c); }\n", i);
        } else if (fi.arity == 2) {
          std::snprintf(line, sizeof line, "  sink(std::%s(a[%zu], a[%zu]));\n", fi.name, i, i + 1);
        } else {
          std::snprintf(line, sizeof line, "  sink(std::%s(a[%zu]));\n", fi.name, i);
        }
        body += line;
      }
      std::fprintf(f, "// %s %s, %zu calls: %s\n", vorne::to_string(tier), vorne::to_string(integ),
                   calls.size(), summary(calls).c_str());
      std::fprintf(f, "constexpr double kL%sArgs%s[] = {\n", digit, id.c_str() + 1);
      for (double v : args) {
        if (!std::isfinite(v)) {
          std::fclose(f);
          std::fprintf(stderr, "vorne_libm_census: non-finite argument recorded\n");
          return false;
        }
        std::fprintf(f, "    %a,\n", v);
      }
      std::fprintf(f, "};\n");
      std::fprintf(f, "inline void l%s_libm_calls%s(const double* a) {\n%s}\n\n", digit,
                   id.c_str() + 1, body.c_str());
    }
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-floor") == 0) {
    for (Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
      if (!vorne::bench::tier_built(tier)) {
        std::fprintf(stderr, "vorne_libm_census: this build has no %s tier\n",
                     vorne::to_string(tier));
        return 1;
      }
    }
    if (!write_floor(argv[2])) {
      std::fprintf(stderr, "vorne_libm_census: cannot write %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--write-floor FILE]\n", argv[0]);
    return 2;
  }
  print_counts();
  return 0;
}
