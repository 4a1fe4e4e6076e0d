// The lane kernels for x86-64 with AVX2: packs of four doubles, one to a
// register. Compiled with -mavx2 (see CMakeLists.txt) and called only where
// the processor has AVX2. Eight-wide packs in two registers each measured
// slower at every tier (N = 4096, one thread: L2 RK4 1.8x the time, L0 1.2x):
// sixteen registers then hold too few of the step's numbers.

#include "lanes/kernels_impl.hpp"

namespace vorne::lanes {
namespace {

// This unit's instruction set: packs of it, and everything instantiated with
// them, are local to the unit.
struct ThisIsa {};

using Kernels = TierKernels<Pack<4, ThisIsa>>;

}  // namespace

const KernelSet& avx2_kernels() {
  static const KernelSet kSet{{&Kernels::l0, &Kernels::l1, &Kernels::l2}, {4, 4, 4}};
  return kSet;
}

}  // namespace vorne::lanes
