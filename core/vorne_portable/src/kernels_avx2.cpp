// The portable backend's lane kernels for x86-64 with AVX2: packs of four
// doubles and SLEEF's four-wide AVX functions. Compiled with -mavx2 and
// called only where the processor has AVX2.

#include "cinz_maths.hpp"
#include "lanes/kernels_impl.hpp"
#include "portable_kernels.hpp"

namespace vorne::lanes {
namespace {

// This unit's instruction set: packs of it, and everything instantiated with
// them, are local to the unit.
struct ThisIsa {};

using Kernels = TierKernels<CinzPack<4, ThisIsa>>;

}  // namespace

const KernelSet& portable_maths_avx2_kernels() {
  static const KernelSet kSet{{&Kernels::l0, &Kernels::l1, &Kernels::l2}, {4, 4, 4}};
  return kSet;
}

}  // namespace vorne::lanes
