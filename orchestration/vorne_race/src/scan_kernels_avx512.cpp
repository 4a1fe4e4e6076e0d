// The scan's loops for x86-64 with AVX-512 F, DQ and VL: eight beams or points
// to a register, the last few under a lane mask. Compiled with those sets'
// flags (see CMakeLists.txt);
// -ffp-contract=off keeps the products and differences apart, unfused. Only
// intrinsics here, which are never emitted out of line: the unit defines
// nothing but its loop that another unit could pick up.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "scan_kernels.hpp"

namespace vorne::race::scan_kernels {

// Takes sixteen neighbouring pairs of aims at a time, looks up the beams their widened bin range
// may hold, and packs the survivors to the front of the three outputs. Positions are stored in a
// byte each, so count must not exceed 256. first_beam needs bins + 1 entries, since the entry past
// the last bin is read too.
std::size_t keep_avx512(const std::int32_t* aims, std::size_t count,
                        const std::uint32_t* first_beam, std::int32_t bins, std::int32_t narrow,
                        std::uint8_t* kept, std::uint32_t* first, std::uint32_t* end) {
  const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i all_bins = _mm512_set1_epi32(bins);
  const __m512i last_bin = _mm512_set1_epi32(bins - 1);
  const __m512i narrow_gap = _mm512_set1_epi32(narrow);
  const auto* table = reinterpret_cast<const int*>(first_beam);
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; i += 16) {
    const std::size_t left = count - i;
    // One bit per remaining segment: 5 left gives 0b11111. The full case is chosen apart so that
    // the shift stays below the width of the type.
    const auto live = static_cast<__mmask16>(left >= 16 ? 0xFFFFU : (1U << left) - 1U);
    const __m512i p = _mm512_maskz_loadu_epi32(live, aims + i);
    // The same aims moved on by one, which is why aims has count + 1 entries.
    const __m512i q = _mm512_maskz_loadu_epi32(live, aims + i + 1);
    // Dead lanes come out of the masked minimum as 0 and so get a = -1. They fail the first test
    // of inside and need no mask of their own there. A live segment with an end at the sensor also
    // gets a negative a, and is kept with end 0.
    const __m512i a = _mm512_sub_epi32(_mm512_maskz_min_epi32(live, p, q), one);
    const __m512i b = _mm512_add_epi32(_mm512_maskz_max_epi32(live, p, q), one);
    __mmask16 inside = _mm512_cmpge_epi32_mask(a, zero);
    inside = _mm512_mask_cmplt_epi32_mask(inside, b, all_bins);
    // A gap of narrow or more is not taken as one run: the two aims may lie on either side of beam
    // 0's direction, where the pseudo-angle jumps from 4 back to 0.
    inside = _mm512_mask_cmplt_epi32_mask(inside, _mm512_sub_epi32(b, a), narrow_gap);
    // Clamped into [0, bins] as the scalar pass reads them, and only live lanes
    // gathered. (The masked forms also spare GCC 12 its warnings about the
    // unmasked ones' undefined sources.)
    const __m512i at_a = _mm512_maskz_max_epi32(live, a, zero);
    // One past b's bin, because a bin's beams end where the next bin's begin. Aims 5 and 7 give a
    // = 4 and b = 8, so the run is first_beam[4] up to first_beam[9].
    const __m512i past_b = _mm512_add_epi32(_mm512_maskz_min_epi32(live, b, last_bin), one);
    const __m512i first_a = _mm512_mask_i32gather_epi32(zero, live, at_a, table, 4);
    const __m512i first_b = _mm512_mask_i32gather_epi32(zero, live, past_b, table, 4);
    // Equal bounds mean an empty run. Only inside lanes can be dropped this way; for the others
    // the clamped bounds prove nothing, so they stay.
    const __mmask16 no_beam = _mm512_mask_cmpeq_epi32_mask(inside, first_a, first_b);
    const auto keep = static_cast<__mmask16>(live & ~no_beam);
    const __m512i index = _mm512_add_epi32(lane, _mm512_set1_epi32(static_cast<int>(i)));
    const auto kept_here = static_cast<unsigned>(__builtin_popcount(keep));
    // Compressing moves the kept lanes to the bottom in order, so the store mask is the lowest
    // kept_here bits. Lanes 1 and 3 kept move to 0 and 1 and are stored under 0b11. Nothing is
    // written past the last kept entry.
    const auto stored = static_cast<__mmask16>(kept_here >= 16 ? 0xFFFFU : (1U << kept_here) - 1U);
    _mm512_mask_cvtepi32_storeu_epi8(kept + n, stored, _mm512_maskz_compress_epi32(keep, index));
    // The kept segments' runs where the beams' bins lie inside [0, bins); end 0 elsewhere.
    _mm512_mask_storeu_epi32(first + n, stored, _mm512_maskz_compress_epi32(keep, first_a));
    _mm512_mask_storeu_epi32(
        end + n, stored,
        _mm512_maskz_compress_epi32(keep, _mm512_maskz_mov_epi32(inside, first_b)));
    n += kept_here;
  }
  return n;
}

// Follows the same steps as aims_avx2, eight points at a time, with mask registers in place of
// lane-wide masks. The order of the additions and products must stay as it is for the bits to
// agree between the two.
void aims_avx512(const double* px, const double* py, std::size_t n, const Frame& f,
                 std::int32_t* out) {
  const __m512d ox = _mm512_set1_pd(f.ox);
  const __m512d oy = _mm512_set1_pd(f.oy);
  const __m512d u0x = _mm512_set1_pd(f.u0x);
  const __m512d u0y = _mm512_set1_pd(f.u0y);
  const __m512d scale = _mm512_set1_pd(f.scale);
  const __m512d zero = _mm512_setzero_pd();
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d two = _mm512_set1_pd(2.0);
  const __m512d four = _mm512_set1_pd(4.0);
  const __m512d tiny = _mm512_set1_pd(1e-300);
  const __m256i last_bin = _mm256_set1_epi32(f.last_bin);
  const __m256i at_sensor = _mm256_set1_epi32(f.at_sensor);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t left = n - i;
    // Bits for the points left, as in keep_avx512: with n = 11 the second round has left = 3 and
    // the mask 0b111.
    const auto live = static_cast<__mmask8>(left >= 8 ? 0xFFU : (1U << left) - 1U);
    const __m512d dx = _mm512_sub_pd(_mm512_maskz_loadu_pd(live, px + i), ox);
    const __m512d dy = _mm512_sub_pd(_mm512_maskz_loadu_pd(live, py + i), oy);
    const __m512d along = _mm512_add_pd(_mm512_mul_pd(dx, u0x), _mm512_mul_pd(dy, u0y));
    const __m512d across = _mm512_sub_pd(_mm512_mul_pd(dy, u0x), _mm512_mul_pd(dx, u0y));
    const __m512d ax = _mm512_abs_pd(along);
    const __m512d ay = _mm512_abs_pd(across);
    const __m512d size = _mm512_add_pd(ax, ay);
    const __m512d r = _mm512_div_pd(ay, _mm512_add_pd(size, tiny));
    // The comparison's bit picks 1.0 or 0.0. A NaN compares false and gives 0.0, as the scalar
    // choice does.
    const __m512d right = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(along, zero, _CMP_GE_OQ), one);
    const __m512d up = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(across, zero, _CMP_GE_OQ), one);
    const __m512d not_right = _mm512_sub_pd(one, right);
    const __m512d not_up = _mm512_sub_pd(one, up);
    const __m512d base = _mm512_add_pd(_mm512_sub_pd(two, _mm512_mul_pd(two, right)),
                                       _mm512_mul_pd(_mm512_mul_pd(four, right), not_up));
    const __m512d sign = _mm512_sub_pd(
        _mm512_mul_pd(two,
                      _mm512_add_pd(_mm512_mul_pd(right, up), _mm512_mul_pd(not_right, not_up))),
        one);
    // base and sign give r, 2 - r, 2 + r and 4 - r in the four quadrants, counted from beam 0's
    // direction towards positive across.
    const __m512d psi = _mm512_mul_pd(_mm512_add_pd(base, _mm512_mul_pd(sign, r)), scale);
    const __m256i bin = _mm256_min_epi32(_mm512_maskz_cvttpd_epi32(live, psi), last_bin);
    // Both parts are exactly 0 only here. Such a point has r = 0 and would otherwise land in bin
    // 0, as if it lay straight along beam 0.
    const __mmask8 at = _mm512_cmp_pd_mask(size, zero, _CMP_EQ_OQ);
    _mm256_mask_storeu_epi32(out + i, live, _mm256_mask_blend_epi32(at, bin, at_sensor));
  }
}

// Tests every leaf box in array order instead of descending the tree, so the positions come out
// ascending. out needs room for boxes.count entries, as all of them may be within reach. For a box
// with x from 2 to 5 and y from 1 to 3, the point (7, 2) has dx = 2, dy = 0 and d2 = 4, and a
// reach2 of 4 still keeps it.
std::size_t leaves_within_avx512(const LeafBoxes& boxes, double x, double y, double reach2,
                                 std::uint32_t* out) {
  const __m512d px = _mm512_set1_pd(x);
  const __m512d py = _mm512_set1_pd(y);
  const __m512d reach = _mm512_set1_pd(reach2);
  const __m512d zero = _mm512_setzero_pd();
  const __m256i lane = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  std::size_t n = 0;
  for (std::size_t i = 0; i < boxes.count; i += 8) {
    const std::size_t left = boxes.count - i;
    const auto live = static_cast<__mmask8>(left >= 8 ? 0xFFU : (1U << left) - 1U);
    const __m512d min_x = _mm512_maskz_loadu_pd(live, boxes.min_x + i);
    const __m512d max_x = _mm512_maskz_loadu_pd(live, boxes.max_x + i);
    const __m512d min_y = _mm512_maskz_loadu_pd(live, boxes.min_y + i);
    const __m512d max_y = _mm512_maskz_loadu_pd(live, boxes.max_y + i);
    // box_distance2's branches as selects: below the box, else above it, else 0.
    __m512d dx = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(px, max_x, _CMP_GT_OQ), zero,
                                      _mm512_sub_pd(px, max_x));
    dx = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(px, min_x, _CMP_LT_OQ), dx,
                              _mm512_sub_pd(min_x, px));
    __m512d dy = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(py, max_y, _CMP_GT_OQ), zero,
                                      _mm512_sub_pd(py, max_y));
    dy = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(py, min_y, _CMP_LT_OQ), dy,
                              _mm512_sub_pd(min_y, py));
    const __m512d d2 = _mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy));
    // Not above reach2: true for a NaN distance too, as !(d2 > reach2) is.
    const auto within =
        static_cast<__mmask8>(_mm512_mask_cmp_pd_mask(live, d2, reach, _CMP_NGT_UQ));
    const __m256i index = _mm256_add_epi32(lane, _mm256_set1_epi32(static_cast<int>(i)));
    // Compressed in a register, then stored (a compressing store to memory is slow on some
    // processors that have it).
    const auto found = static_cast<unsigned>(__builtin_popcount(within));
    // At most 8 are found, so the shift needs no separate full case: 1 << 8 less 1 is 0xFF.
    const auto stored = static_cast<__mmask8>((1U << found) - 1U);
    _mm256_mask_storeu_epi32(out + n, stored, _mm256_maskz_compress_epi32(within, index));
    n += found;
  }
  return n;
}

// The last beams go through the same vector formula under a mask, so there is no scalar tail. With
// c = 0 and s = 1, a quarter turn, the beam with cosine 1 and sine 0 points to (0, 1).
void directions_avx512(const double* beam_cos, const double* beam_sin, std::size_t beams, double c,
                       double s, double* ux, double* uy) {
  const __m512d vc = _mm512_set1_pd(c);
  const __m512d vs = _mm512_set1_pd(s);
  for (std::size_t k = 0; k < beams; k += 8) {
    const std::size_t left = beams - k;
    const auto live = static_cast<__mmask8>(left >= 8 ? 0xFFU : (1U << left) - 1U);
    const __m512d bc = _mm512_maskz_loadu_pd(live, beam_cos + k);
    const __m512d bs = _mm512_maskz_loadu_pd(live, beam_sin + k);
    // The mask keeps the store inside the arrays when beams is not a multiple of 8.
    _mm512_mask_storeu_pd(ux + k, live,
                          _mm512_sub_pd(_mm512_mul_pd(vc, bc), _mm512_mul_pd(vs, bs)));
    _mm512_mask_storeu_pd(uy + k, live,
                          _mm512_add_pd(_mm512_mul_pd(vs, bc), _mm512_mul_pd(vc, bs)));
  }
}

// Solves the same two quotients as try_beams_avx2 for eight beams at once. [first, end) may start
// at any beam, as the loads need no alignment, and an empty run does nothing. best is both read
// and written, so calls for several segments leave the nearest hit of them all.
void try_beams_avx512(const double* ux, const double* uy, double* best, std::size_t first,
                      std::size_t end, const Segment& seg) {
  const __m512d rx = _mm512_set1_pd(seg.rx);
  const __m512d ry = _mm512_set1_pd(seg.ry);
  const __m512d ex = _mm512_set1_pd(seg.ex);
  const __m512d ey = _mm512_set1_pd(seg.ey);
  const __m512d t_num = _mm512_set1_pd(seg.t_num);
  const __m512d zero = _mm512_setzero_pd();
  const __m512d one = _mm512_set1_pd(1.0);
  for (std::size_t k = first; k < end; k += 8) {
    const std::size_t left = end - k;
    const auto live = static_cast<__mmask8>(left >= 8 ? 0xFFU : (1U << left) - 1U);
    const __m512d u_x = _mm512_maskz_loadu_pd(live, ux + k);
    const __m512d u_y = _mm512_maskz_loadu_pd(live, uy + k);
    const __m512d old = _mm512_maskz_loadu_pd(live, best + k);
    const __m512d denom = _mm512_sub_pd(_mm512_mul_pd(u_x, ey), _mm512_mul_pd(u_y, ex));
    // Parallel beams divide by 0 here without harm: their lanes are already cleared by the test on
    // denom.
    const __m512d t = _mm512_div_pd(t_num, denom);
    const __m512d w =
        _mm512_div_pd(_mm512_sub_pd(_mm512_mul_pd(rx, u_y), _mm512_mul_pd(ry, u_x)), denom);
    // != is true for NaN (unordered), the others false, as in C++.
    __mmask8 hit = _mm512_mask_cmp_pd_mask(live, denom, zero, _CMP_NEQ_UQ);
    // Each masked comparison yields 0 where its input mask is 0, so the chain is a logical and of
    // the conditions. A segment from (2, 1) along (0, 2) seen by beam (1, 0) passes with t = 2,
    // then fails with w = -0.5.
    hit = _mm512_mask_cmp_pd_mask(hit, t, zero, _CMP_GE_OQ);
    hit = _mm512_mask_cmp_pd_mask(hit, w, zero, _CMP_GE_OQ);
    hit = _mm512_mask_cmp_pd_mask(hit, w, one, _CMP_LE_OQ);
    hit = _mm512_mask_cmp_pd_mask(hit, t, old, _CMP_LT_OQ);
    // Lanes without a hit keep their memory untouched, including those beyond end.
    _mm512_mask_storeu_pd(best + k, hit, t);
  }
}

}  // namespace vorne::race::scan_kernels
