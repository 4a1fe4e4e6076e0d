// The portable backend's lane kernels for x86-64 with AVX-512 F, DQ and VL:
// packs of eight doubles in 512-bit registers and SLEEF's eight-wide
// AVX-512 functions built without fused multiply-add. Unlike the C library's
// lanes, whose calls are one per lane whatever the width, one vector call
// here serves all eight cars. Compiled with -mavx512f -mavx512dq -mavx512vl
// and called only where the processor has them.

#include "cinz_maths.hpp"
#include "lanes/kernels_impl.hpp"
#include "portable_kernels.hpp"

namespace vorne::lanes {
namespace {

// This unit's instruction set: packs of it, and everything instantiated with
// them, are local to the unit.
struct ThisIsa {};

using Kernels = TierKernels<CinzPack<8, ThisIsa>>;

}  // namespace

const KernelSet& portable_maths_avx512_kernels() {
  static const KernelSet kSet{{&Kernels::l0, &Kernels::l1, &Kernels::l2}, {8, 8, 8}};
  return kSet;
}

}  // namespace vorne::lanes
