#pragma once

#include <cstdint>

namespace vorne {

// Index of every per-wheel array in the core.
enum WheelIndex : std::uint32_t {
  kFrontLeft = 0,
  kFrontRight = 1,
  kRearLeft = 2,
  kRearRight = 3,
  kWheelCount = 4,
};

// Standard gravity; the one value used wherever weight enters a tier.
inline constexpr double kGravity = 9.80665;

}  // namespace vorne
