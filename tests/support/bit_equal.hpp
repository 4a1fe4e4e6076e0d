#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vorne::testing {

inline std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Equal bit patterns, so -0.0 differs from 0.0 and a NaN payload counts. A
// failure names the field and prints both values exactly, in %a.
inline ::testing::AssertionResult same_bits(const char* got_expr, const char* /*want_expr*/,
                                            double got, double want) {
  if (bits_of(got) == bits_of(want)) return ::testing::AssertionSuccess();
  char text[128];
  std::snprintf(text, sizeof text, " is %a, expected %a", got, want);
  return ::testing::AssertionFailure() << got_expr << text;
}

}  // namespace vorne::testing

#define EXPECT_SAME_BITS(got, want) EXPECT_PRED_FORMAT2(::vorne::testing::same_bits, got, want)
