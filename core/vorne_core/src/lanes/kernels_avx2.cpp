// The lane kernels for one instruction set. x86-64 with AVX2: four doubles to a register. Compiled with -mavx2 (see CMakeLists.txt) and called only where the processor has AVX2.

#include "lanes/kernels_impl.hpp"

namespace vorne::lanes {
namespace {

// This unit's instruction set: packs of it, and everything instantiated with
// them, are local to the unit.
struct ThisIsa {};

// Lane widths by tier, measured with the batch benchmarks.
using L0Kernels = TierKernels<Pack<4, ThisIsa>>;
using L1Kernels = TierKernels<Pack<4, ThisIsa>>;
using L2Kernels = TierKernels<Pack<4, ThisIsa>>;

}  // namespace

const KernelSet& avx2_kernels() {
  static const KernelSet kSet{{&L0Kernels::l0, &L1Kernels::l1, &L2Kernels::l2}, {4, 4, 4}};
  return kSet;
}

}  // namespace vorne::lanes
