// The pack's operations give every lane the bits the one-car operation gives,
// where vector instructions and the C library differ most: fmax and fmin with
// NaN operands and signed zeros, comparisons with NaN, clamp, selection, and
// the sign operations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "lanes/pack.hpp"
#include "support/bit_equal.hpp"

namespace vorne::lanes {
namespace {

struct TestIsa {};
constexpr int kW = 4;
using P = Pack<kW, TestIsa>;

double from_bits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

const std::vector<double> kValues = {
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.5,
    std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(),
    from_bits(0x7ff8000000000123ULL),  // quiet, with a payload
    from_bits(0xfff8000000000007ULL),  // negative quiet
    from_bits(0x7ff0000000000001ULL),  // signalling
    from_bits(0xfff0000000000009ULL),  // negative signalling
};

// Which of two NaN operands an addition or a division passes on is not fixed:
// IEEE 754 leaves it open and the compiler may swap the operands of either
// form (it does in unoptimised builds). Only there a NaN of either sign and
// payload is the answer.
enum class TwoNaNs { kExact, kAnyNaN };

// Every pair of values, kW pairs to a pack: lane l of a call is pair k + l.
template <class Lanes, class One>
void expect_pairwise(const char* what, Lanes lanes, One one, TwoNaNs two_nans = TwoNaNs::kExact) {
  std::vector<double> xs;
  std::vector<double> ys;
  for (double x : kValues) {
    for (double y : kValues) {
      xs.push_back(x);
      ys.push_back(y);
    }
  }
  while (xs.size() % kW != 0) {
    xs.push_back(1.0);
    ys.push_back(2.0);
  }
  for (std::size_t k = 0; k < xs.size(); k += kW) {
    const P got = lanes(P::load(&xs[k]), P::load(&ys[k]));
    for (int l = 0; l < kW; ++l) {
      if (two_nans == TwoNaNs::kAnyNaN && std::isnan(xs[k + l]) && std::isnan(ys[k + l])) {
        EXPECT_TRUE(std::isnan(got.lane(l)))
            << what << "(" << xs[k + l] << ", " << ys[k + l] << ")";
        continue;
      }
      EXPECT_SAME_BITS(got.lane(l), one(xs[k + l], ys[k + l]))
          << what << "(" << xs[k + l] << ", " << ys[k + l] << ")";
    }
  }
}

// Where the C standard leaves fmax and fmin open, the compiler may swap their
// operands (it takes them as commutative): for +0 against -0, and for two
// NaNs. The models never ask for either, their second operand being a
// positive parameter; everything else must match, the quiet NaN operand
// giving way and the signalling one coming out quieted.
TEST(LanePack, LibraryMinMaxKeepTheirNaNRules) {
  const auto open = [](double x, double y) {
    return (x == 0.0 && y == 0.0) || (std::isnan(x) && std::isnan(y));
  };
  const auto fixed = [&](auto f) {
    return [=](double x, double y) { return open(x, y) ? std::nan("") : f(x, y); };
  };
  const auto lanes_fixed = [&](auto f) {
    return [=](P x, P y) {
      const P r = f(x, y);
      double lanes[kW];
      double xs[kW];
      double ys[kW];
      r.store(lanes);
      x.store(xs);
      y.store(ys);
      for (int l = 0; l < kW; ++l) {
        if (open(xs[l], ys[l])) lanes[l] = std::nan("");
      }
      return P::load(lanes);
    };
  };
  expect_pairwise("fmax", lanes_fixed([](P x, P y) { return fmax(x, y); }),
                  fixed([](double x, double y) { return std::fmax(x, y); }));
  expect_pairwise("fmin", lanes_fixed([](P x, P y) { return fmin(x, y); }),
                  fixed([](double x, double y) { return std::fmin(x, y); }));
}

TEST(LanePack, ArithmeticSelectionAndSignsMatchOneNumber) {
  expect_pairwise(
      "+", [](P x, P y) { return x + y; }, [](double x, double y) { return x + y; },
      TwoNaNs::kAnyNaN);
  expect_pairwise(
      "/", [](P x, P y) { return x / y; }, [](double x, double y) { return x / y; },
      TwoNaNs::kAnyNaN);
  expect_pairwise(
      "copysign", [](P x, P y) { return copysign(x, y); },
      [](double x, double y) { return std::copysign(x, y); });
  expect_pairwise(
      "fabs, negation", [](P x, P) { return -fabs(x); },
      [](double x, double) { return -std::fabs(x); });
  // Comparisons through where: NaN fails every test but !=.
  expect_pairwise(
      "where(<)", [](P x, P y) { return where(x < y, x, y); },
      [](double x, double y) { return x < y ? x : y; });
  expect_pairwise(
      "where(>=)", [](P x, P y) { return where(x >= y, x, y); },
      [](double x, double y) { return x >= y ? x : y; });
  expect_pairwise(
      "where(!=)", [](P x, P y) { return where(x != y, x, y); },
      [](double x, double y) { return x != y ? x : y; });
  expect_pairwise(
      "where(!(<=) || ==)", [](P x, P y) { return where(!(x <= y) || x == y, x, y); },
      [](double x, double y) { return !(x <= y) || x == y ? x : y; });
  expect_pairwise(
      "clamp", [](P x, P y) { return clamp(x, -fabs(y), fabs(y)); },
      [](double x, double y) { return clamp(x, -std::fabs(y), std::fabs(y)); });
  expect_pairwise(
      "atan2", [](P x, P y) { return atan2(x, y); },
      [](double x, double y) { return std::atan2(x, y); });
  expect_pairwise(
      "sin_cos",
      [](P x, P) {
        P s;
        P c;
        sin_cos(x, &s, &c);
        return s - c;
      },
      [](double x, double) { return std::sin(x) - std::cos(x); });
}

TEST(LanePack, AnyAndAllLookAtEveryLane) {
  const double one_nan[kW] = {1.0, 1.0, std::numeric_limits<double>::quiet_NaN(), 1.0};
  const P x = P::load(one_nan);
  EXPECT_TRUE(any(x != x));
  EXPECT_FALSE(all(x != x));
  EXPECT_TRUE(all(x != 2.0));
  EXPECT_FALSE(any(x > 1.0));
  EXPECT_TRUE(all(PackMask<kW, TestIsa>(true)));
  EXPECT_FALSE(any(PackMask<kW, TestIsa>(false)));
}

}  // namespace
}  // namespace vorne::lanes
