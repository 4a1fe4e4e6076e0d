#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "vorne/conventions.hpp"
#include "vorne/state.hpp"

namespace vorne::sim {

namespace detail {
struct HashValueAccess;
}

// FNV-1a 64 over the bit patterns of the state doubles. Chosen for being
// trivial to reimplement correctly elsewhere: the byte order, the treatment of
// zero and NaN, the order of the state fields and the text form are an
// interchange format every binding must match digit for digit. It detects
// divergence; it does not resist forgery.
class TrajectoryHash {
 public:
  static constexpr std::uint64_t kOffsetBasis = 0xCBF29CE484222325ULL;
  static constexpr std::uint64_t kPrime = 0x100000001B3ULL;

  TrajectoryHash() = default;

  // Least significant byte first, whatever the host's byte order.
  void update_u64(std::uint64_t bits) {
    for (unsigned k = 0; k < 8; ++k) byte(static_cast<unsigned char>((bits >> (8 * k)) & 0xFFu));
  }

  // +0.0 and -0.0 hash alike; NaNs are hashed by their pattern, sign and
  // payload included, so differently made NaNs stay distinguishable.
  void update(double v) {
    std::uint64_t bits = 0;
    if (!(v == 0.0)) std::memcpy(&bits, &v, sizeof bits);
    update_u64(bits);
  }

  // Up to the first NUL; neither a length nor a terminator is hashed. A null
  // pointer is the empty text: it changes nothing.
  void update(const char* text) {
    if (text == nullptr) return;
    for (const char* c = text; *c != '\0'; ++c) byte(static_cast<unsigned char>(*c));
  }

  // Through the C string, so an embedded NUL ends the text here too.
  void update(const std::string& text) { update(text.c_str()); }

  // All 28 doubles in declaration order, also the fields a tier never writes.
  void update(const VehicleState& s) {
    update(s.pos.x);
    update(s.pos.y);
    update(s.pos.z);
    update(s.yaw);
    update(s.pitch);
    update(s.roll);
    update(s.vel_body.x);
    update(s.vel_body.y);
    update(s.vel_body.z);
    update(s.rates.x);
    update(s.rates.y);
    update(s.rates.z);
    for (unsigned i = 0; i < kWheelCount; ++i) update(s.omega_w[i]);
    update(s.steer);
    update(s.steer_rate);
    update(s.soc);
    update(s.pack_v);
    for (unsigned i = 0; i < kWheelCount; ++i) update(s.Fz[i]);
    for (unsigned i = 0; i < kWheelCount; ++i) update(s.alpha_lag[i]);
  }

  std::uint64_t value() const { return state_; }

  // Sixteen lower-case digits, most significant nibble first, leading zeros kept.
  std::string hex() const {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (unsigned i = 0; i < 16; ++i) text[i] = kDigits[(state_ >> (60 - 4 * i)) & 0xFu];
    return text;
  }

 private:
  // The batch kernels of hash_batch.hpp advance many hashes side by side.
  friend struct detail::HashValueAccess;

  void byte(unsigned char b) { state_ = (state_ ^ b) * kPrime; }

  std::uint64_t state_ = kOffsetBasis;
};

inline std::string hash_text(const std::string& text) {
  TrajectoryHash h;
  h.update(text);
  return h.hex();
}

}  // namespace vorne::sim
