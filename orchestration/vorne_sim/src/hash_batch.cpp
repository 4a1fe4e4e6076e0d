#include "vorne/sim/hash_batch.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorne::sim {
namespace detail {
namespace {

constexpr std::uint64_t kPrime = TrajectoryHash::kPrime;
constexpr std::size_t kWords = sizeof(VehicleState) / sizeof(std::uint64_t);

// The byte stream of TrajectoryHash::update(state) is the state's 28 doubles
// in memory order, each least significant byte first, with -0.0 as +0.0.
std::uint64_t hashed_word(const VehicleState* s, std::size_t j) {
  std::uint64_t bits;
  std::memcpy(&bits, reinterpret_cast<const unsigned char*>(s) + j * sizeof bits, sizeof bits);
  // Only +0.0 and -0.0 compare equal to zero: all bits but the sign clear.
  return (bits << 1) == 0 ? 0 : bits;
}

// G chains, one byte of each in turn, so the multiplies of different chains
// overlap instead of waiting on each other.
template <std::size_t G>
void fold_group(std::uint64_t* values, const VehicleState* const* states) {
  std::uint64_t h[G];
  std::uint64_t w[G];
  for (std::size_t g = 0; g < G; ++g) h[g] = values[g];
  for (std::size_t j = 0; j < kWords; ++j) {
    for (std::size_t g = 0; g < G; ++g) w[g] = hashed_word(states[g], j);
    for (unsigned k = 0; k < 8; ++k) {
      for (std::size_t g = 0; g < G; ++g) h[g] = (h[g] ^ ((w[g] >> (8 * k)) & 0xFFu)) * kPrime;
    }
  }
  for (std::size_t g = 0; g < G; ++g) values[g] = h[g];
}

}  // namespace

void fold_states_portable(std::uint64_t* values, const VehicleState* const* states, std::size_t n) {
  constexpr std::size_t kGroup = 8;
  std::size_t i = 0;
  for (; i + kGroup <= n; i += kGroup) fold_group<kGroup>(values + i, states + i);
  switch (n - i) {
    case 7:
      fold_group<7>(values + i, states + i);
      break;
    case 6:
      fold_group<6>(values + i, states + i);
      break;
    case 5:
      fold_group<5>(values + i, states + i);
      break;
    case 4:
      fold_group<4>(values + i, states + i);
      break;
    case 3:
      fold_group<3>(values + i, states + i);
      break;
    case 2:
      fold_group<2>(values + i, states + i);
      break;
    case 1:
      fold_group<1>(values + i, states + i);
      break;
    default:
      break;
  }
}

}  // namespace detail

namespace {

using Kernel = void (*)(std::uint64_t*, const VehicleState* const*, std::size_t);

Kernel kernel_function(HashKernel kernel) {
  switch (kernel) {
    case HashKernel::kPortable:
      return &detail::fold_states_portable;
    case HashKernel::kAvx2:
      return &detail::fold_states_avx2;
    case HashKernel::kAvx512:
      return &detail::fold_states_avx512;
  }
  return nullptr;
}

// VORNE_HASH_KERNEL=portable, avx2 or avx512 picks a kernel the machine has,
// e.g. to compare them; any other value is ignored.
HashKernel detect_best_kernel() {
  if (const char* forced = std::getenv("VORNE_HASH_KERNEL")) {
    for (HashKernel k : {HashKernel::kPortable, HashKernel::kAvx2, HashKernel::kAvx512}) {
      if (std::strcmp(forced, to_string(k)) == 0 && hash_kernel_available(k)) return k;
    }
  }
  if (detail::cpu_has_avx512()) return HashKernel::kAvx512;
  if (detail::cpu_has_avx2()) return HashKernel::kAvx2;
  return HashKernel::kPortable;
}

// The values are copied out and back in blocks, so the kernels see them
// contiguous and nothing is allocated.
void run(Kernel fold, TrajectoryHash* const* hashes, const VehicleState* const* states,
         std::size_t n) {
  constexpr std::size_t kBlock = 64;
  std::uint64_t values[kBlock];
  for (std::size_t first = 0; first < n; first += kBlock) {
    const std::size_t count = n - first < kBlock ? n - first : kBlock;
    for (std::size_t i = 0; i < count; ++i) {
      values[i] = detail::HashValueAccess::get(*hashes[first + i]);
    }
    fold(values, states + first, count);
    for (std::size_t i = 0; i < count; ++i) {
      detail::HashValueAccess::set(*hashes[first + i], values[i]);
    }
  }
}

}  // namespace

const char* to_string(HashKernel kernel) {
  switch (kernel) {
    case HashKernel::kPortable:
      return "portable";
    case HashKernel::kAvx2:
      return "avx2";
    case HashKernel::kAvx512:
      return "avx512";
  }
  return "unknown";
}

HashKernel best_hash_kernel() {
  static const HashKernel best = detect_best_kernel();
  return best;
}

bool hash_kernel_available(HashKernel kernel) {
  switch (kernel) {
    case HashKernel::kPortable:
      return true;
    case HashKernel::kAvx2:
      return detail::cpu_has_avx2();
    case HashKernel::kAvx512:
      return detail::cpu_has_avx512();
  }
  return false;
}

void update_states(TrajectoryHash* const* hashes, const VehicleState* const* states,
                   std::size_t n) {
  run(kernel_function(best_hash_kernel()), hashes, states, n);
}

bool update_states_with(HashKernel kernel, TrajectoryHash* const* hashes,
                        const VehicleState* const* states, std::size_t n) {
  if (!hash_kernel_available(kernel)) return false;
  run(kernel_function(kernel), hashes, states, n);
  return true;
}

}  // namespace vorne::sim
