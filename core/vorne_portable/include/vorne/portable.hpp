#pragma once

// The portable maths backend: the models' formulas with SLEEF's deterministic
// functions for every transcendental (sqrt stays the processor's correctly
// rounded instruction), so a car gets the same bits on every IEEE-754
// machine, whatever its C library or its processor's fused multiply-add.
// One car takes the scalar functions; lanes take the vector functions of
// their instruction set, which give each lane the scalar bits.

#include "vorne/maths_backend.hpp"

namespace vorne {

const MathsBackend& portable_maths();

}  // namespace vorne
