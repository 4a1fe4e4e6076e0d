#pragma once

#include <cstddef>
#include <cstdint>

#include "vorne/sim/hash.hpp"
#include "vorne/state.hpp"

namespace vorne::sim {

// Folding a state into a trajectory hash is one serial chain of 224 byte
// steps. The chains of different hashes are independent, so many of them can
// advance side by side: interleaved scalar chains, or vector lanes where the
// machine has them. Integer arithmetic is exact, so every kernel gives every
// hash bit for bit what TrajectoryHash::update(state) gives.
enum class HashKernel {
  kPortable = 0,  // eight interleaved scalar chains, any machine
  kAvx2 = 1,      // x86-64 with AVX2: four chains to a vector
  kAvx512 = 2,    // x86-64 with AVX-512 F, BW and DQ: eight chains to a vector
};

const char* to_string(HashKernel kernel);

// The fastest kernel this machine runs, decided once per process.
HashKernel best_hash_kernel();

// Whether this build and machine can run the kernel.
bool hash_kernel_available(HashKernel kernel);

// Folds *states[i] into *hashes[i] for every i < n with the best kernel,
// exactly as hashes[i]->update(*states[i]) would. A hash may not appear
// twice. Allocates nothing.
void update_states(TrajectoryHash* const* hashes, const VehicleState* const* states, std::size_t n);

// The same with a chosen kernel, for checking the kernels against each
// other; false, and nothing changed, when the kernel is not available.
bool update_states_with(HashKernel kernel, TrajectoryHash* const* hashes,
                        const VehicleState* const* states, std::size_t n);

namespace detail {

// The kernels work on the bare hash values.
void fold_states_portable(std::uint64_t* values, const VehicleState* const* states, std::size_t n);
void fold_states_avx2(std::uint64_t* values, const VehicleState* const* states, std::size_t n);
void fold_states_avx512(std::uint64_t* values, const VehicleState* const* states, std::size_t n);
bool cpu_has_avx2();
bool cpu_has_avx512();

// Reads and writes the value behind a TrajectoryHash for the kernels.
struct HashValueAccess {
  static std::uint64_t get(const TrajectoryHash& h) { return h.state_; }
  static void set(TrajectoryHash& h, std::uint64_t v) { h.state_ = v; }
};

}  // namespace detail
}  // namespace vorne::sim
