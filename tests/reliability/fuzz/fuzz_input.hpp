#pragma once

// Shared helpers of the harnesses: numbers that reach the edges often, and a
// check that aborts (and so reports the input) with a readable message.

#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vorne/params.hpp"
#include "vorne/state.hpp"

#define VORNE_FUZZ_CHECK(cond)                                                      \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace vorne::fuzz {

inline double from_bits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Edges first: NaNs of both signs and another payload, infinities, signed
// zeros, subnormals, the extremes, and a few ordinary magnitudes.
inline double special_double(FuzzedDataProvider& in) {
  static const double kValues[] = {
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      from_bits(0x7FF0000000000001ULL),  // a signalling NaN pattern
      from_bits(0x7FF8DEADBEEF0001ULL),  // a NaN with a payload
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      0.0,
      -0.0,
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      DBL_MIN,
      DBL_MAX,
      -DBL_MAX,
      1e-300,
      1e300,
      -1e300,
      1e-9,
      0.001,
      0.5,
      1.0,
      -1.0,
      1.5707963267948966,
      3.141592653589793,
      20.0,
      1e6,
      -1e6,
  };
  return in.PickValueInArray(kValues);
}

// An edge, an ordinary finite number, or any bit pattern at all.
inline double any_double(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      return special_double(in);
    case 1:
      return in.ConsumeFloatingPoint<double>();
    default:
      return from_bits(in.ConsumeIntegral<std::uint64_t>());
  }
}

// Mostly modest values, so that stepping is also exercised away from the edges.
inline double modest_double(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return any_double(in);
  return in.ConsumeFloatingPointInRange<double>(-50.0, 50.0);
}

// A state starting from the defaults, with some fields overwritten.
inline VehicleState fuzz_state(FuzzedDataProvider& in) {
  VehicleState s;
  double raw[28];
  static_assert(sizeof raw == sizeof s);
  std::memcpy(raw, &s, sizeof s);
  const int edits = in.ConsumeIntegralInRange<int>(0, 8);
  for (int k = 0; k < edits; ++k) raw[in.ConsumeIntegralInRange<int>(0, 27)] = modest_double(in);
  std::memcpy(&s, raw, sizeof s);
  return s;
}

}  // namespace vorne::fuzz
