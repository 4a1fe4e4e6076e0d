#pragma once

#include <cmath>
#include <cstdint>

namespace vorne::sim {

namespace rng_detail {

inline constexpr std::uint64_t kIncrement = 0x9E3779B97F4A7C15ULL;

// The SplitMix64 finaliser: two xor-shift-multiply rounds and a last xor-shift.
inline std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace rng_detail

// SplitMix64, written out rather than taken from <random>: the standard
// library's distributions are not specified to agree across implementations,
// and every binding must reproduce this stream bit for bit from the same seed.
// Trivially copyable; a copy continues where the original stands, cached
// normal deviate included.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next_u64() {
    // The counter is stored before the value is mixed.
    state_ += rng_detail::kIncrement;
    return rng_detail::mix(state_);
  }

  // k * 2^-53 for the top 53 bits k of one raw draw: exact, never 1.0.
  double uniform() {
    const double unit = 1.0 / 9007199254740992.0;  // 2^-53, exact
    return static_cast<double>(next_u64() >> 11) * unit;
  }

  // Three separate roundings (subtraction, product, sum). No argument checks:
  // lo > hi or lo == hi go through the same formula.
  double uniform(double lo, double hi) {
    const double u = uniform();
    const double span = hi - lo;
    const double scaled = span * u;
    return lo + scaled;
  }

  // Marsaglia's polar method. Each accepted pair yields two deviates; the
  // second is kept for the next call, scaled or not.
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u = 0.0;
    double v = 0.0;
    double s = 0.0;
    do {
      u = uniform(-1.0, 1.0);
      v = uniform(-1.0, 1.0);
      const double uu = u * u;
      const double vv = v * v;
      s = uu + vv;
    } while (!(s < 1.0) || s == 0.0);  // s == 0 would take log(0)
    const double numerator = -2.0 * std::log(s);
    const double factor = std::sqrt(numerator / s);
    spare_ = v * factor;
    has_spare_ = true;
    return u * factor;
  }

  double normal(double mean, double stddev) {
    const double scaled = stddev * normal();
    return mean + scaled;
  }

  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// One agent's stream seed: the (stream_index + 1)-th raw draw of Rng(master_seed).
// Mixed rather than added, so adjacent agents do not get correlated streams.
inline std::uint64_t derive_seed(std::uint64_t master_seed, std::uint64_t stream_index) {
  return rng_detail::mix(master_seed + (stream_index + 1) * rng_detail::kIncrement);
}

}  // namespace vorne::sim
