// The vector kernels of the batch trajectory hash. Only these functions are
// compiled for AVX2 or AVX-512, and they run only where the processor has it,
// so the library keeps no host-specific flags. Everything here is integer
// arithmetic, exact on every instruction set.
#include <cstddef>
#include <cstdint>

#include "vorne/sim/hash_batch.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VORNE_HASH_X86 1
// GCC 12's AVX-512 intrinsics read a deliberately undefined vector
// (_mm512_undefined_*), which -Wuninitialized reports from inside the header
// once the intrinsics are inlined at -O3; nothing here reads such a value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#else
#define VORNE_HASH_X86 0
#endif

namespace vorne::sim::detail {

#if VORNE_HASH_X86

namespace {

#define VORNE_AVX2 __attribute__((target("avx2")))
#define VORNE_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq")))

constexpr int kWords = static_cast<int>(sizeof(VehicleState) / sizeof(std::uint64_t));
static_assert(kWords % 4 == 0, "the state is read four words at a time");

// Words j0 to j0 + 3 of one state, in memory order.
VORNE_AVX2 inline __m256i state_row(const VehicleState* s, int j0) {
  return _mm256_loadu_si256(
      reinterpret_cast<const __m256i*>(reinterpret_cast<const std::uint64_t*>(s) + j0));
}

// Words j0 to j0 + 3 of four states, one state to a lane: out[k] holds word
// j0 + k of states[0..3]. A 4x4 transpose of 64-bit entries.
VORNE_AVX2 inline void load_words4(const VehicleState* const* states, int j0, __m256i* out) {
  const __m256i r0 = state_row(states[0], j0);
  const __m256i r1 = state_row(states[1], j0);
  const __m256i r2 = state_row(states[2], j0);
  const __m256i r3 = state_row(states[3], j0);
  const __m256i t0 = _mm256_unpacklo_epi64(r0, r1);
  const __m256i t1 = _mm256_unpackhi_epi64(r0, r1);
  const __m256i t2 = _mm256_unpacklo_epi64(r2, r3);
  const __m256i t3 = _mm256_unpackhi_epi64(r2, r3);
  out[0] = _mm256_permute2x128_si256(t0, t2, 0x20);
  out[1] = _mm256_permute2x128_si256(t1, t3, 0x20);
  out[2] = _mm256_permute2x128_si256(t0, t2, 0x31);
  out[3] = _mm256_permute2x128_si256(t1, t3, 0x31);
}

// -0.0 hashes as +0.0: a lane whose bits other than the sign are all clear
// becomes zero.
VORNE_AVX2 inline __m256i hashed_words(__m256i w) {
  const __m256i is_zero = _mm256_cmpeq_epi64(_mm256_slli_epi64(w, 1), _mm256_setzero_si256());
  return _mm256_andnot_si256(is_zero, w);
}

// Byte k of each 64-bit lane moved to its lowest byte, the others cleared.
VORNE_AVX2 inline __m256i byte_mask(int k) {
  const long long base = static_cast<long long>(0x8080808080808000ULL);
  return _mm256_set_epi64x(base | (8 + k), base | k, base | (8 + k), base | k);
}

// x * kPrime modulo 2^64 with kPrime = 2^40 + 0x1B3, from 32 x 32-bit
// products: x * 0x1B3 = lo * 0x1B3 + (hi * 0x1B3) << 32, and
// x << 40 = (x << 8) << 32.
VORNE_AVX2 inline __m256i times_prime(__m256i x) {
  const __m256i k = _mm256_set1_epi64x(0x1B3);
  const __m256i lo = _mm256_mul_epu32(x, k);
  const __m256i hi = _mm256_mul_epu32(_mm256_shuffle_epi32(x, 0xB1), k);
  const __m256i up = _mm256_slli_epi64(_mm256_add_epi64(hi, _mm256_slli_epi64(x, 8)), 32);
  return _mm256_add_epi64(lo, up);
}

// V vectors of four chains, one byte of each in turn.
template <int V>
VORNE_AVX2 void avx2_group(std::uint64_t* values, const VehicleState* const* states) {
  __m256i h[V];
  for (int v = 0; v < V; ++v) h[v] = _mm256_loadu_si256(reinterpret_cast<__m256i*>(values + 4 * v));
  __m256i masks[8];
  for (int k = 0; k < 8; ++k) masks[k] = byte_mask(k);
  for (int j0 = 0; j0 < kWords; j0 += 4) {
    __m256i w[V][4];
    for (int v = 0; v < V; ++v) {
      load_words4(states + 4 * v, j0, w[v]);
      for (int jj = 0; jj < 4; ++jj) w[v][jj] = hashed_words(w[v][jj]);
    }
    for (int jj = 0; jj < 4; ++jj) {
      for (int k = 0; k < 8; ++k) {
        for (int v = 0; v < V; ++v) {
          const __m256i b = _mm256_shuffle_epi8(w[v][jj], masks[k]);
          h[v] = times_prime(_mm256_xor_si256(h[v], b));
        }
      }
    }
  }
  for (int v = 0; v < V; ++v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + 4 * v), h[v]);
}

// AVX-512DQ multiplies 64-bit lanes directly.
VORNE_AVX512 inline __m512i times_prime512(__m512i x) {
  return _mm512_mullo_epi64(x, _mm512_set1_epi64(static_cast<long long>(TrajectoryHash::kPrime)));
}

// V vectors of eight chains.
template <int V>
VORNE_AVX512 void avx512_group(std::uint64_t* values, const VehicleState* const* states) {
  __m512i h[V];
  for (int v = 0; v < V; ++v) h[v] = _mm512_loadu_si512(values + 8 * v);
  __m512i masks[8];
  for (int k = 0; k < 8; ++k) masks[k] = _mm512_broadcast_i64x4(byte_mask(k));
  for (int j0 = 0; j0 < kWords; j0 += 4) {
    __m512i w[V][4];
    for (int v = 0; v < V; ++v) {
      __m256i lo[4];
      __m256i hi[4];
      load_words4(states + 8 * v, j0, lo);
      load_words4(states + 8 * v + 4, j0, hi);
      for (int jj = 0; jj < 4; ++jj) {
        w[v][jj] = _mm512_inserti64x4(_mm512_castsi256_si512(hashed_words(lo[jj])),
                                      hashed_words(hi[jj]), 1);
      }
    }
    for (int jj = 0; jj < 4; ++jj) {
      for (int k = 0; k < 8; ++k) {
        for (int v = 0; v < V; ++v) {
          const __m512i b = _mm512_shuffle_epi8(w[v][jj], masks[k]);
          h[v] = times_prime512(_mm512_xor_si512(h[v], b));
        }
      }
    }
  }
  for (int v = 0; v < V; ++v) _mm512_storeu_si512(values + 8 * v, h[v]);
}

}  // namespace

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

bool cpu_has_avx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq");
}

// Enough chains in flight to cover the multiply's latency; what is left
// over goes in smaller groups, the last few to the portable kernel.
VORNE_AVX2 void fold_states_avx2(std::uint64_t* values, const VehicleState* const* states,
                                 std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) avx2_group<4>(values + i, states + i);
  if (i + 8 <= n) {
    avx2_group<2>(values + i, states + i);
    i += 8;
  }
  if (i + 4 <= n) {
    avx2_group<1>(values + i, states + i);
    i += 4;
  }
  fold_states_portable(values + i, states + i, n - i);
}

VORNE_AVX512 void fold_states_avx512(std::uint64_t* values, const VehicleState* const* states,
                                     std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) avx512_group<8>(values + i, states + i);
  if (i + 32 <= n) {
    avx512_group<4>(values + i, states + i);
    i += 32;
  }
  if (i + 16 <= n) {
    avx512_group<2>(values + i, states + i);
    i += 16;
  }
  if (i + 8 <= n) {
    avx512_group<1>(values + i, states + i);
    i += 8;
  }
  fold_states_avx2(values + i, states + i, n - i);
}

#else  // no vector kernels in this build

bool cpu_has_avx2() { return false; }
bool cpu_has_avx512() { return false; }

void fold_states_avx2(std::uint64_t* values, const VehicleState* const* states, std::size_t n) {
  fold_states_portable(values, states, n);
}

void fold_states_avx512(std::uint64_t* values, const VehicleState* const* states, std::size_t n) {
  fold_states_portable(values, states, n);
}

#endif

}  // namespace vorne::sim::detail
