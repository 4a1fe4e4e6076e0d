// The scan's loops for x86-64 with AVX2: four beams or points to a register,
// the last few under a lane mask. Compiled with -mavx2 (see CMakeLists.txt). Only
// intrinsics here, which are never emitted out of line: the unit defines
// nothing but its loop that another unit could pick up.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "scan_kernels.hpp"

namespace vorne::race::scan_kernels {

// Works out four aims at a time without branches: comparisons become 1.0 or 0.0 and feed the
// header's formula, so every point goes through the same operations as in the scalar one. The
// pseudo-angle grows from 0 to 4 once round from beam 0's direction. Before scaling, along =
// across = 1 gives r = 0.5 and 0.5; turning on through the other quadrants gives 1.5, 2.5 and 3.5.
// With n = 0 nothing is read or written.
void aims_avx2(const double* px, const double* py, std::size_t n, const Frame& f,
               std::int32_t* out) {
  const __m256d ox = _mm256_set1_pd(f.ox);
  const __m256d oy = _mm256_set1_pd(f.oy);
  const __m256d u0x = _mm256_set1_pd(f.u0x);
  const __m256d u0y = _mm256_set1_pd(f.u0y);
  const __m256d scale = _mm256_set1_pd(f.scale);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d two = _mm256_set1_pd(2.0);
  const __m256d four = _mm256_set1_pd(4.0);
  // Keeps 0 / 0 out of r for a point at the sensor; at ordinary sizes the addition rounds away.
  const __m256d tiny = _mm256_set1_pd(1e-300);
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  // A point at the sensor gets a psi whose conversion is at_sensor, which is below every bin.
  const __m256d at_sensor = _mm256_set1_pd(static_cast<double>(f.at_sensor));
  const __m128i last_bin = _mm_set1_epi32(f.last_bin);
  // The set intrinsics take the highest lane first, so lane j holds j.
  const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
  const __m128i lane32 = _mm_set_epi32(3, 2, 1, 0);
  for (std::size_t i = 0; i < n; i += 4) {
    const auto left = static_cast<long long>(n - i);
    // All ones in the lanes that still have a point: with 3 left, lanes 0 to 2. Masked loads give
    // 0 in the others and do not touch memory past the arrays.
    const __m256i live = _mm256_cmpgt_epi64(_mm256_set1_epi64x(left), lane);
    const __m256d dx = _mm256_sub_pd(_mm256_maskload_pd(px + i, live), ox);
    const __m256d dy = _mm256_sub_pd(_mm256_maskload_pd(py + i, live), oy);
    const __m256d along = _mm256_add_pd(_mm256_mul_pd(dx, u0x), _mm256_mul_pd(dy, u0y));
    const __m256d across = _mm256_sub_pd(_mm256_mul_pd(dy, u0x), _mm256_mul_pd(dx, u0y));
    const __m256d ax = _mm256_andnot_pd(sign_bit, along);
    const __m256d ay = _mm256_andnot_pd(sign_bit, across);
    const __m256d size = _mm256_add_pd(ax, ay);
    const __m256d r = _mm256_div_pd(ay, _mm256_add_pd(size, tiny));
    const __m256d right = _mm256_and_pd(_mm256_cmp_pd(along, zero, _CMP_GE_OQ), one);
    const __m256d up = _mm256_and_pd(_mm256_cmp_pd(across, zero, _CMP_GE_OQ), one);
    const __m256d not_right = _mm256_sub_pd(one, right);
    const __m256d not_up = _mm256_sub_pd(one, up);
    // 2 when the point is behind the sensor, 0 when ahead with across >= 0, 4 when ahead with
    // across < 0.
    const __m256d base = _mm256_add_pd(_mm256_sub_pd(two, _mm256_mul_pd(two, right)),
                                       _mm256_mul_pd(_mm256_mul_pd(four, right), not_up));
    // +1 where right and up agree, -1 where they differ, so that psi keeps rising as r rises and
    // falls from quadrant to quadrant.
    const __m256d sign = _mm256_sub_pd(
        _mm256_mul_pd(two,
                      _mm256_add_pd(_mm256_mul_pd(right, up), _mm256_mul_pd(not_right, not_up))),
        one);
    __m256d psi = _mm256_mul_pd(_mm256_add_pd(base, _mm256_mul_pd(sign, r)), scale);
    psi = _mm256_blendv_pd(psi, at_sensor, _mm256_cmp_pd(size, zero, _CMP_EQ_OQ));
    // Just under a full turn, 4 - r can round to 4; the minimum keeps such a point in the last
    // bin.
    const __m128i bin = _mm_min_epi32(_mm256_cvttpd_epi32(psi), last_bin);
    // The store needs a mask of 32-bit lanes. The count is capped at 4 before it is narrowed, so a
    // large n cannot overflow the int.
    const __m128i live32 =
        _mm_cmpgt_epi32(_mm_set1_epi32(left >= 4 ? 4 : static_cast<int>(left)), lane32);
    _mm_maskstore_epi32(out + i, live32, bin);
  }
}

// Rotates the beams by the heading, four at a time, then one by one: 10 beams take two registers
// and two scalar steps. The scalar tail must stay the same unfused formula, or the last beams
// would differ in their bits.
void directions_avx2(const double* beam_cos, const double* beam_sin, std::size_t beams, double c,
                     double s, double* ux, double* uy) {
  const __m256d vc = _mm256_set1_pd(c);
  const __m256d vs = _mm256_set1_pd(s);
  std::size_t k = 0;
  for (; k + 4 <= beams; k += 4) {
    const __m256d bc = _mm256_loadu_pd(beam_cos + k);
    const __m256d bs = _mm256_loadu_pd(beam_sin + k);
    _mm256_storeu_pd(ux + k, _mm256_sub_pd(_mm256_mul_pd(vc, bc), _mm256_mul_pd(vs, bs)));
    _mm256_storeu_pd(uy + k, _mm256_add_pd(_mm256_mul_pd(vs, bc), _mm256_mul_pd(vc, bs)));
  }
  for (; k < beams; ++k) {
    ux[k] = c * beam_cos[k] - s * beam_sin[k];
    uy[k] = s * beam_cos[k] + c * beam_sin[k];
  }
}

// Updates best in place, so it must hold each beam's limit or nearest hit before the call. From a
// sensor at the origin, beam (1, 0) against the segment from (2, -1) along (0, 2) has t_num = 4,
// denom = 2, t = 2 and w = 0.5: a hit at distance 2, halfway along.
void try_beams_avx2(const double* ux, const double* uy, double* best, std::size_t first,
                    std::size_t end, const Segment& seg) {
  const __m256d rx = _mm256_set1_pd(seg.rx);
  const __m256d ry = _mm256_set1_pd(seg.ry);
  const __m256d ex = _mm256_set1_pd(seg.ex);
  const __m256d ey = _mm256_set1_pd(seg.ey);
  const __m256d t_num = _mm256_set1_pd(seg.t_num);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256i lane = _mm256_set_epi64x(3, 2, 1, 0);
  for (std::size_t k = first; k < end; k += 4) {
    const auto left = static_cast<long long>(end - k);
    const __m256i live = _mm256_cmpgt_epi64(_mm256_set1_epi64x(left), lane);
    const __m256d u_x = _mm256_maskload_pd(ux + k, live);
    const __m256d u_y = _mm256_maskload_pd(uy + k, live);
    const __m256d old = _mm256_maskload_pd(best + k, live);
    const __m256d denom = _mm256_sub_pd(_mm256_mul_pd(u_x, ey), _mm256_mul_pd(u_y, ex));
    // Divides in every lane, even where denom is 0; the infinity or NaN this gives is masked out
    // by the tests below.
    const __m256d t = _mm256_div_pd(t_num, denom);
    const __m256d w =
        _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(rx, u_y), _mm256_mul_pd(ry, u_x)), denom);
    // != is true for NaN (unordered), the others false, as in C++.
    __m256d hit = _mm256_and_pd(_mm256_castsi256_pd(live), _mm256_cmp_pd(denom, zero, _CMP_NEQ_UQ));
    hit = _mm256_and_pd(hit, _mm256_cmp_pd(t, zero, _CMP_GE_OQ));
    hit = _mm256_and_pd(hit, _mm256_cmp_pd(w, zero, _CMP_GE_OQ));
    hit = _mm256_and_pd(hit, _mm256_cmp_pd(w, one, _CMP_LE_OQ));
    hit = _mm256_and_pd(hit, _mm256_cmp_pd(t, old, _CMP_LT_OQ));
    // Writes the hit lanes alone; a tie keeps the old value because the last test is strict.
    _mm256_maskstore_pd(best + k, _mm256_castpd_si256(hit), t);
  }
}

}  // namespace vorne::race::scan_kernels
