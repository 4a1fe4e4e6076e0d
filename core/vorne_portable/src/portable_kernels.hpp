#pragma once

// The portable backend's lane kernels, one set per instruction set, each
// compiled in a unit of its own with that set's flags (see CMakeLists.txt),
// like the C library's kernels (lanes/kernels.hpp).

#include "lanes/kernels.hpp"

namespace vorne::lanes {

const KernelSet& portable_maths_baseline_kernels();
const KernelSet& portable_maths_avx2_kernels();
const KernelSet& portable_maths_avx512_kernels();

}  // namespace vorne::lanes
