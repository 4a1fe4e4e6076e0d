#include "vorne/sim/rng.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace {

using vorne::sim::derive_seed;
using vorne::sim::Rng;

constexpr std::uint64_t kIncrement = 0x9E3779B97F4A7C15ULL;

static_assert(std::is_trivially_copyable_v<Rng>);

// Inverse of the SplitMix64 finaliser, so a test can pick the raw draw a stream
// produces next: a draw of d follows the counter unmix(d).
std::uint64_t inverse_odd(std::uint64_t a) {
  std::uint64_t x = a;  // correct to 3 bits; each Newton step doubles that
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
std::uint64_t unxorshift(std::uint64_t z, unsigned shift) {
  std::uint64_t x = z;
  for (unsigned done = shift; done < 64; done += shift) x = z ^ (x >> shift);
  return x;
}
std::uint64_t unmix(std::uint64_t out) {
  std::uint64_t z = unxorshift(out, 31);
  z = unxorshift(z * inverse_odd(0x94D049BB133111EBULL), 27);
  return unxorshift(z * inverse_odd(0xBF58476D1CE4E5B9ULL), 30);
}
// A stream whose next raw draw is `draw`.
Rng stream_drawing_next(std::uint64_t draw) { return Rng(unmix(draw) - kIncrement); }

TEST(Rng, SeedZeroGivesThePublishedSequence) {
  // First outputs of the published reference generator for seed 0.
  Rng r(0);
  EXPECT_EQ(r.next_u64(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(r.next_u64(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(r.next_u64(), 0x06c45d188009454fULL);
  EXPECT_EQ(r.next_u64(), 0xf88bb8a8724c81ecULL);
  EXPECT_EQ(r.next_u64(), 0x1b39896a51a8749bULL);
}

TEST(Rng, StateAdvancesByTheIncrementAndWraps) {
  for (std::uint64_t seed : {0ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL, 0x8000000000000000ULL}) {
    Rng r(seed);
    EXPECT_EQ(r.state(), seed);
    for (std::uint64_t n = 1; n <= 5; ++n) {
      r.next_u64();
      EXPECT_EQ(r.state(), seed + n * kIncrement) << seed;
    }
  }
}

TEST(Rng, TheInverseFinaliserPicksTheNextDraw) {
  for (std::uint64_t d : {0ULL, 1ULL, 0xFFFFFFFFFFFFFFFFULL, 0x0123456789ABCDEFULL}) {
    EXPECT_EQ(stream_drawing_next(d).next_u64(), d);
  }
}

TEST(DeriveSeed, IsTheMastersStreamNotTheMasterPlusTheIndex) {
  EXPECT_EQ(derive_seed(0, 0), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(derive_seed(0, 2), 0x06c45d188009454fULL);
  for (std::uint64_t master : {0ULL, 7ULL, 0xFFFFFFFFFFFFFFFFULL, 0xDEADBEEFCAFEF00DULL}) {
    Rng r(master);
    for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(derive_seed(master, i), r.next_u64()) << master;
  }
  // The index arithmetic wraps too: index 2^64 - 1 mixes the master seed itself.
  EXPECT_EQ(derive_seed(5, 0xFFFFFFFFFFFFFFFFULL), Rng(5 - kIncrement).next_u64());
}

TEST(Rng, UniformIsTheTop53BitsScaled) {
  Rng r(0);
  EXPECT_EQ(r.uniform(), std::ldexp(static_cast<double>(0xe220a8397b1dcdafULL >> 11), -53));
  Rng a(123), b(123);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(a.uniform(), std::ldexp(static_cast<double>(b.next_u64() >> 11), -53));
  }
  EXPECT_EQ(a.state(), b.state());
}

TEST(Rng, UniformReachesBothEndsOfItsRangeButNotOne) {
  // The largest draw gives the largest double below 1; the low 11 bits are dropped.
  EXPECT_EQ(stream_drawing_next(0xFFFFFFFFFFFFFFFFULL).uniform(), 1.0 - std::ldexp(1.0, -53));
  EXPECT_EQ(stream_drawing_next(0x7FFULL).uniform(), 0.0);
  EXPECT_GT(stream_drawing_next(0x800ULL).uniform(), 0.0);
}

TEST(Rng, RangedUniformIsSubtractProductSum) {
  struct Case {
    double lo, hi;
  };
  const Case cases[] = {{-1.0, 1.0}, {0.1, 0.7},      {5.0, -3.0},
                        {2.5, 2.5},  {-1e300, 1e300}, {1e-3, 1e16}};
  for (const Case& c : cases) {
    Rng a(99), b(99);
    for (int i = 0; i < 50; ++i) {
      const double u = b.uniform();
      volatile double span = c.hi - c.lo;
      volatile double scaled = span * u;
      const double want = c.lo + scaled;
      EXPECT_EQ(a.uniform(c.lo, c.hi), want) << c.lo << " " << c.hi;
    }
  }
  Rng r(1);
  EXPECT_EQ(r.uniform(2.5, 2.5), 2.5);
  EXPECT_TRUE(std::isnan(r.uniform(std::nan(""), 1.0)));
  EXPECT_EQ(r.state(), 1 + 2 * kIncrement);  // NaN arguments draw like any others
}

TEST(Rng, SymmetricUnitRangeEqualsTwiceTheUniformMinusOne) {
  Rng a(2024), b(2024);
  for (int i = 0; i < 1000; ++i) {
    const double w = b.uniform();
    EXPECT_EQ(a.uniform(-1.0, 1.0), (w + w) - 1.0);
  }
}

// The polar method redone from raw draws: u from the first, v from the second.
struct PolarPair {
  double first, second;
  int attempts;
};
PolarPair polar_from(Rng r) {
  PolarPair p{0.0, 0.0, 0};
  for (;;) {
    ++p.attempts;
    const double u = (r.uniform() * 2.0) - 1.0;
    const double v = (r.uniform() * 2.0) - 1.0;
    const double s = u * u + v * v;
    if (s < 1.0 && s != 0.0) {
      const double factor = std::sqrt((-2.0 * std::log(s)) / s);
      p.first = u * factor;
      p.second = v * factor;
      return p;
    }
  }
}

TEST(Rng, NormalReturnsAPolarPairAndCachesTheSecond) {
  for (std::uint64_t seed : {0ULL, 1ULL, 77ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    Rng r(seed);
    const PolarPair want = polar_from(r);
    EXPECT_EQ(r.normal(), want.first);
    const std::uint64_t after_first = r.state();
    EXPECT_EQ(after_first, seed + static_cast<std::uint64_t>(2 * want.attempts) * kIncrement);
    EXPECT_EQ(r.normal(), want.second);
    EXPECT_EQ(r.state(), after_first);  // the spare costs no draw
  }
}

TEST(Rng, RejectedCandidatesCostTwoDrawsEach) {
  // A first draw of 0 gives u = -1 exactly, so s >= 1 and the pair is discarded.
  const Rng start = stream_drawing_next(0);
  Rng r = start;
  const PolarPair want = polar_from(start);
  ASSERT_GE(want.attempts, 2);
  EXPECT_EQ(r.normal(), want.first);
  EXPECT_EQ(r.state(), start.state() + static_cast<std::uint64_t>(2 * want.attempts) * kIncrement);
  EXPECT_TRUE(std::isfinite(r.normal()));
}

TEST(Rng, TheSpareSurvivesOtherDrawsCopiesAndScaling) {
  Rng r(5);
  const double first = r.normal();
  Rng copy = r;
  const double spare = copy.normal();

  // A uniform in between does not discard the spare.
  Rng with_uniform(5);
  with_uniform.normal();
  with_uniform.uniform();
  const std::uint64_t before = with_uniform.state();
  EXPECT_EQ(with_uniform.normal(), spare);
  EXPECT_EQ(with_uniform.state(), before);

  // The scaled form returns the same cached deviate, product first then sum.
  const double mean = 0.3, stddev = 1.7;
  EXPECT_EQ(r.normal(mean, stddev), mean + stddev * spare);

  // And the reverse: a scaled pair leaves its spare for an unscaled call.
  Rng a(5);
  EXPECT_EQ(a.normal(-2.0, 0.5), -2.0 + 0.5 * first);
  EXPECT_EQ(a.normal(), spare);

  // Re-seeding by assignment discards the spare.
  Rng reseeded(5);
  reseeded.normal();
  reseeded = Rng(5);
  EXPECT_EQ(reseeded.normal(), first);
}

TEST(Rng, NormalHasUnitMomentsAndTheScaledFormFollowsTheFormula) {
  Rng r(31337);
  const int n = 200000;
  double sum = 0.0, sum_sq = 0.0;
  for (int i = 0; i < n; ++i) {
    const double x = r.normal();
    sum += x;
    sum_sq += x * x;
  }
  const double mean = sum / n;
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(sum_sq / n - mean * mean, 1.0, 0.02);

  Rng z(8);
  EXPECT_EQ(z.normal(4.0, 0.0), 4.0);
  Rng neg(8), plain(8);
  EXPECT_EQ(neg.normal(1.0, -2.0), 1.0 + -2.0 * plain.normal());
}

}  // namespace
