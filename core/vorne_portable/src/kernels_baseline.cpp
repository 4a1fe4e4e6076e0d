// The portable backend's lane kernels that run on any machine: packs of two
// doubles, SLEEF's two-wide SSE2 functions on x86-64 and the scalar ones in
// each lane elsewhere.

#include "cinz_maths.hpp"
#include "lanes/kernels_impl.hpp"
#include "portable_kernels.hpp"

namespace vorne::lanes {
namespace {

// This unit's instruction set: packs of it, and everything instantiated with
// them, are local to the unit.
struct ThisIsa {};

using Kernels = TierKernels<CinzPack<2, ThisIsa>>;

}  // namespace

const KernelSet& portable_maths_baseline_kernels() {
  static const KernelSet kSet{{&Kernels::l0, &Kernels::l1, &Kernels::l2}, {2, 2, 2}};
  return kSet;
}

}  // namespace vorne::lanes
