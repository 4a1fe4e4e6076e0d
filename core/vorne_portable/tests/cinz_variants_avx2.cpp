// The four-wide AVX functions; compiled with -mavx2, called only where the
// processor has it.
#include "cinz_variants.hpp"

namespace vorne::lanes::test {
namespace {
struct ThisIsa {};
}  // namespace

void apply_avx2(Fn fn, const double* x, const double* y, double* out, std::size_t n) {
  apply_with<4, ThisIsa>(fn, x, y, out, n);
}

}  // namespace vorne::lanes::test
