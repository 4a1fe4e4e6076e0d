// The lane kernels for one instruction set. Any machine: the compiler's vector types on the baseline instruction set, two doubles to a register.

#include "lanes/kernels_impl.hpp"

namespace vorne::lanes {
namespace {

// This unit's instruction set: packs of it, and everything instantiated with
// them, are local to the unit.
struct ThisIsa {};

// Lane widths by tier, measured with the batch benchmarks.
using L0Kernels = TierKernels<Pack<2, ThisIsa>>;
using L1Kernels = TierKernels<Pack<2, ThisIsa>>;
using L2Kernels = TierKernels<Pack<2, ThisIsa>>;

}  // namespace

const KernelSet& portable_kernels() {
  static const KernelSet kSet{{&L0Kernels::l0, &L1Kernels::l1, &L2Kernels::l2}, {2, 2, 2}};
  return kSet;
}

}  // namespace vorne::lanes
