// The lane kernels for x86-64 with AVX-512 F, DQ and VL: packs of four doubles,
// one to a 256-bit register, with the 32 registers and mask registers of
// AVX-512. Compiled with -mavx512f -mavx512dq -mavx512vl (see CMakeLists.txt)
// and called only where the processor has them. Eight-wide packs in 512-bit
// registers measured slower at every tier (N = 4096, one thread: L0 RK4 1.4x
// the time, L2 1.2x): the library calls, which are most of the step, gain
// nothing from wider lanes, and the processor slows down for 512-bit work.

#include "lanes/kernels_impl.hpp"

namespace vorne::lanes {
namespace {

// This unit's instruction set: packs of it, and everything instantiated with
// them, are local to the unit.
struct ThisIsa {};

using Kernels = TierKernels<Pack<4, ThisIsa>>;

}  // namespace

const KernelSet& avx512_kernels() {
  static const KernelSet kSet{{&Kernels::l0, &Kernels::l1, &Kernels::l2}, {4, 4, 4}};
  return kSet;
}

}  // namespace vorne::lanes
