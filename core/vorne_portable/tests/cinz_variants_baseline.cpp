// The scalar functions and the baseline instruction set's two-wide ones.
#include "cinz_variants.hpp"

namespace vorne::lanes::test {
namespace {
struct ThisIsa {};
}  // namespace

void apply_scalar(Fn fn, const double* x, const double* y, double* out, std::size_t n) {
  apply_with<1, ThisIsa>(fn, x, y, out, n);
}
void apply_baseline(Fn fn, const double* x, const double* y, double* out, std::size_t n) {
  apply_with<2, ThisIsa>(fn, x, y, out, n);
}

}  // namespace vorne::lanes::test
