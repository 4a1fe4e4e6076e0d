// The lane kernels that run on any machine: packs of two doubles, one to a
// register of the baseline instruction set (SSE2 on x86-64). Four-wide packs
// in two registers each measured slower at every tier (N = 4096, one thread:
// L2 RK4 1.3x the time).

#include "lanes/kernels_impl.hpp"

namespace vorne::lanes {
namespace {

// This unit's instruction set: packs of it, and everything instantiated with
// them, are local to the unit.
struct ThisIsa {};

using Kernels = TierKernels<Pack<2, ThisIsa>>;

}  // namespace

const KernelSet& portable_kernels() {
  static const KernelSet kSet{{&Kernels::l0, &Kernels::l1, &Kernels::l2}, {2, 2, 2}};
  return kSet;
}

}  // namespace vorne::lanes
