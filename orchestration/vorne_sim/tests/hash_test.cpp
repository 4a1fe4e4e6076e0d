/*
 * Pins down the trajectory hash byte by byte: its start value, known text results, the byte order
 * of integers, the treatment of zeros and NaNs, and the order of state fields. The expected values
 * are constants or come from simpler updates on a second hash, so a state is checked against
 * doubles, doubles against integers, and integers against texts. A change that breaks one of these
 * tests also makes hashes from earlier runs incomparable.
 */
#include "vorne/sim/hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "vorne/state.hpp"

namespace {

using vorne::VehicleState;
using vorne::sim::hash_text;
using vorne::sim::TrajectoryHash;

// Lets a hash be copied as plain bytes, with no hidden state shared between copies.
static_assert(std::is_trivially_copyable_v<TrajectoryHash>);

// Copies the bits instead of converting the number, the way to reach chosen NaN payloads and
// subnormals: from_bits(1) is the smallest subnormal, not 1.0.
double from_bits(std::uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

std::uint64_t hash_of_u64(std::uint64_t bits) {
  TrajectoryHash h;
  h.update_u64(bits);
  return h.value();
}

std::uint64_t hash_of_double(double v) {
  TrajectoryHash h;
  h.update(v);
  return h.value();
}

TEST(TrajectoryHash, StartsAtTheOffsetBasis) {
  const TrajectoryHash h;
  EXPECT_EQ(h.value(), 0xCBF29CE484222325ULL);
  // The same number as the hexadecimal constant above, written in decimal, so a slip in either
  // spelling would show.
  EXPECT_EQ(TrajectoryHash::kOffsetBasis, 14695981039346656037ULL);
  EXPECT_EQ(TrajectoryHash::kPrime, 1099511628211ULL);
  EXPECT_EQ(h.hex(), "cbf29ce484222325");
}

TEST(TrajectoryHash, TextsGiveThePublishedVectors) {
  struct Case {
    const char* text;
    const char* hex;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"", "cbf29ce484222325", 0xcbf29ce484222325ULL},
      {"a", "af63dc4c8601ec8c", 0xaf63dc4c8601ec8cULL},
      {"foobar", "85944171f73967e8", 0x85944171f73967e8ULL},
      {"abc", "e71fa2190541574b", 0xe71fa2190541574bULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hash_text(c.text), c.hex) << c.text;
    TrajectoryHash from_pointer;
    from_pointer.update(c.text);
    EXPECT_EQ(from_pointer.value(), c.value) << c.text;
  }
  // Updates chain: no length and no terminator is hashed between pieces.
  TrajectoryHash pieces;
  pieces.update("foo");
  pieces.update(std::string());
  pieces.update(std::string("bar"));
  EXPECT_EQ(pieces.value(), 0x85944171f73967e8ULL);
}

TEST(TrajectoryHash, BytesAboveSevenBitsAreUnsignedOctets) {
  // One byte step from the basis with b = 0xE9, done by hand; a sign-extended
  // char would xor in 0xFFFFFFFFFFFFFFE9 instead.
  TrajectoryHash h;
  h.update("\xE9");
  EXPECT_EQ(h.value(), (0xCBF29CE484222325ULL ^ 0xE9ULL) * 0x100000001B3ULL);
}

TEST(TrajectoryHash, EmbeddedNulEndsTheText) {
  // The explicit length of 5 keeps the NUL and the letters after it in the string; built from the
  // literal alone it would stop at "ab" and test nothing.
  const std::string with_nul("ab\0cd", 5);
  EXPECT_EQ(hash_text(with_nul), hash_text("ab"));
  TrajectoryHash h;
  h.update(with_nul);
  EXPECT_EQ(h.hex(), hash_text("ab"));
}

TEST(TrajectoryHash, NullTextIsTheEmptyText) {
  TrajectoryHash h;
  // The cast picks the text overload. The call must leave the hash unchanged, both at the start
  // and, further down, in the middle of a chain.
  h.update(static_cast<const char*>(nullptr));
  EXPECT_EQ(h.value(), TrajectoryHash::kOffsetBasis);
  h.update("a");
  h.update(static_cast<const char*>(nullptr));
  EXPECT_EQ(h.hex(), vorne::sim::hash_text("a"));
}

TEST(TrajectoryHash, IntegersGoLeastSignificantByteFirst) {
  // The bytes of 0x6162636465666768 from the low end are the letters h g f e d c b a.
  TrajectoryHash low_first, high_first;
  low_first.update("hgfedcba");
  high_first.update("abcdefgh");
  // The lowest byte is 0x68, the letter h, so the integer must match the text that starts with h.
  // The second check rules out the opposite byte order.
  EXPECT_EQ(hash_of_u64(0x6162636465666768ULL), low_first.value());
  EXPECT_NE(hash_of_u64(0x6162636465666768ULL), high_first.value());
}

TEST(TrajectoryHash, DoublesHashTheirPatternWithZeroCanonicalised) {
  const std::uint64_t zero = hash_of_u64(0);
  EXPECT_EQ(hash_of_double(0.0), zero);
  // The two zeros compare equal but differ in the sign bit, so equal hashes here require the sign
  // to be dropped before hashing.
  EXPECT_EQ(hash_of_double(-0.0), zero);
  EXPECT_EQ(hash_of_double(1.0), hash_of_u64(0x3FF0000000000000ULL));
  EXPECT_EQ(hash_of_double(-1.0), hash_of_u64(0xBFF0000000000000ULL));
  EXPECT_EQ(hash_of_double(std::numeric_limits<double>::infinity()),
            hash_of_u64(0x7FF0000000000000ULL));
  // The smallest subnormal keeps its pattern; it is not zero.
  EXPECT_EQ(hash_of_double(from_bits(1)), hash_of_u64(1));
  EXPECT_NE(hash_of_double(from_bits(1)), zero);
  // Only zero loses its sign: the smallest negative subnormal must not hash like the positive one.
  EXPECT_NE(hash_of_double(from_bits(0x8000000000000001ULL)), hash_of_double(from_bits(1)));
}

TEST(TrajectoryHash, NaNsAreHashedAsTheyAre) {
  const std::uint64_t patterns[] = {0x7FF8000000000000ULL, 0xFFF8000000000000ULL,
                                    0x7FF8000000000001ULL, 0x7FF0000000000001ULL};
  for (std::uint64_t a : patterns) {
    // Ties each NaN to its raw bits, so folding all NaNs into one pattern would fail. The inner
    // loop then checks that sign and payload each make a difference.
    EXPECT_EQ(hash_of_double(from_bits(a)), hash_of_u64(a));
    for (std::uint64_t b : patterns) {
      if (a != b) {
        EXPECT_NE(hash_of_double(from_bits(a)), hash_of_double(from_bits(b)));
      }
    }
  }
}

TEST(TrajectoryHash, StateFieldsGoInDeclarationOrder) {
  // Every field distinct, so a swapped pair changes the result.
  VehicleState s;
  double* fields[] = {
      &s.pos.x,        &s.pos.y,        &s.pos.z,        &s.yaw,         &s.pitch,   &s.roll,
      &s.vel_body.x,   &s.vel_body.y,   &s.vel_body.z,   &s.rates.x,     &s.rates.y, &s.rates.z,
      &s.omega_w[0],   &s.omega_w[1],   &s.omega_w[2],   &s.omega_w[3],  &s.steer,   &s.steer_rate,
      &s.soc,          &s.pack_v,       &s.Fz[0],        &s.Fz[1],       &s.Fz[2],   &s.Fz[3],
      &s.alpha_lag[0], &s.alpha_lag[1], &s.alpha_lag[2], &s.alpha_lag[3]};
  // Gives 1.0, 1.25 and so on up to 7.75, all exact in binary, so each value is distinct and the
  // second loop reproduces it exactly.
  for (int i = 0; i < 28; ++i) *fields[i] = 1.0 + i * 0.25;
  TrajectoryHash by_hand;
  for (int i = 0; i < 28; ++i) by_hand.update(1.0 + i * 0.25);
  TrajectoryHash whole;
  whole.update(s);
  EXPECT_EQ(whole.value(), by_hand.value());

  // The default state: zeros, then soc 1.0 and pack_v 11.1 at positions 19 and 20.
  TrajectoryHash fresh;
  fresh.update(VehicleState{});
  TrajectoryHash fresh_by_hand;
  // Positions count from 1 here, unlike the loops above: soc is entry 18 of the pointer list and
  // so position 19.
  for (int i = 1; i <= 28; ++i) fresh_by_hand.update(i == 19 ? 1.0 : i == 20 ? 11.1 : 0.0);
  EXPECT_EQ(fresh.value(), fresh_by_hand.value());

  // A negative zero anywhere in the state changes nothing.
  VehicleState negative_zero;
  // Both fields are zero by default, so only their sign bits differ from the fresh state.
  negative_zero.vel_body.y = -0.0;
  negative_zero.alpha_lag[3] = -0.0;
  TrajectoryHash nz;
  nz.update(negative_zero);
  EXPECT_EQ(nz.value(), fresh.value());
}

TEST(TrajectoryHash, OrderOfUpdatesMattersAndCopiesContinueIndependently) {
  TrajectoryHash ab, ba;
  ab.update(1.0);
  ab.update(2.0);
  ba.update(2.0);
  ba.update(1.0);
  EXPECT_NE(ab.value(), ba.value());

  // The copy is taken in the middle of the chain. Updating it must not disturb the original, which
  // then reaches the same value from the same input.
  TrajectoryHash copy = ab;
  copy.update(3.0);
  EXPECT_NE(copy.value(), ab.value());
  ab.update(3.0);
  EXPECT_EQ(copy.value(), ab.value());
}

TEST(TrajectoryHash, HexIsSixteenDigitsWithLeadingZeros) {
  // Search for values below 2^60 and 2^56 (about 1 in 16 and 1 in 256).
  int found_60 = 0, found_56 = 0;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    TrajectoryHash h;
    // The multiplier is odd, so different i give different inputs modulo 2^64 and no try is
    // repeated.
    h.update_u64(i * 0x9E3779B97F4A7C15ULL);
    // Sixteen digits and the terminating NUL.
    char want[17];
    std::snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(h.value()));
    const std::string text = h.hex();
    ASSERT_EQ(text.size(), 16u);
    EXPECT_EQ(text, want);
    if (h.value() < (1ULL << 60)) {
      ++found_60;
      // Below 2^60 the top four bits are zero, so the first digit must be 0; below 2^56 the first
      // two must be. A writer that drops leading zeros fails here.
      EXPECT_EQ(text[0], '0');
    }
    if (h.value() < (1ULL << 56)) {
      ++found_56;
      EXPECT_EQ(text.substr(0, 2), "00");
    }
  }
  // Without these two checks the test would still pass if no small value ever turned up and the
  // leading zeros were never examined.
  EXPECT_GT(found_60, 0);
  EXPECT_GT(found_56, 0);
}

}  // namespace
