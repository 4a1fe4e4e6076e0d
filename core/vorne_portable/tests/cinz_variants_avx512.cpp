// The eight-wide AVX-512 functions built without fused multiply-add;
// compiled with -mavx512f, called only where the processor has it.
#include "cinz_variants.hpp"

namespace vorne::lanes::test {
namespace {
struct ThisIsa {};
}  // namespace

void apply_avx512(Fn fn, const double* x, const double* y, double* out, std::size_t n) {
  apply_with<8, ThisIsa>(fn, x, y, out, n);
}

}  // namespace vorne::lanes::test
