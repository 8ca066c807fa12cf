// Box kernels sixteen dimensions at a time (AVX-512F), taken on LanePath::kSixteen.
#include "forest/kernels/sixteen_lanes.hpp"

#include <cmath>
#include <cstdint>

#include "common/processor.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's AVX-512 intrinsics start some results from _mm512_undefined_*, which its
// uninitialized-use analysis reports once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

namespace ondrel::rcf::sixteen {
namespace {

/// The lanes of the block at i of n values: all sixteen, or the first n - i.
ONDREL_AVX512 __mmask16 lanes_at(std::size_t i, std::size_t n) {
  return n - i >= 16 ? static_cast<__mmask16>(0xFFFF)
                     : static_cast<__mmask16>((1U << (n - i)) - 1U);
}

ONDREL_AVX512 __m512 load(__mmask16 lanes, const float* p) {
  return _mm512_maskz_loadu_ps(lanes, p);
}

/// lanes::pick_ordered<true>(a, b): a where a < b, else b, and of two equal values -0.0 when
/// either is.
ONDREL_AVX512 __m512 ordered_min(__m512 a, __m512 b) {
  const __m512 m = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(a, b, _CMP_LT_OQ), b, a);
  const __m512i sign = _mm512_set1_epi32(INT32_MIN);
  const __m512i bits = _mm512_castps_si512(m);
  return _mm512_castsi512_ps(_mm512_mask_or_epi32(bits, _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ),
                                                  bits,
                                                  _mm512_and_si512(_mm512_castps_si512(a), sign)));
}

/// lanes::pick_ordered<false>(a, b): a where a > b, else b, and of two equal values +0.0 when
/// either is.
ONDREL_AVX512 __m512 ordered_max(__m512 a, __m512 b) {
  const __m512 m = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(a, b, _CMP_GT_OQ), b, a);
  const __m512i not_sign = _mm512_set1_epi32(INT32_MAX);
  const __m512i bits = _mm512_castps_si512(m);
  return _mm512_castsi512_ps(_mm512_mask_and_epi32(
      bits, _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ), bits,
      _mm512_or_si512(_mm512_castps_si512(a), not_sign)));
}

/// Whether two vectors differ in the bits of any lane.
ONDREL_AVX512 bool differ(__m512 a, __m512 b) {
  return _mm512_cmpneq_epi32_mask(_mm512_castps_si512(a), _mm512_castps_si512(b)) != 0;
}

/// A sum of 32-bit values widened to 64 bits, taken in any order, with what decides whether
/// that order matters. Every value is a multiple of 2^(E - 150), E the smallest exponent field
/// (at least 1) of a nonzero value, and below 2^(F - 126), F the largest field; so any partial
/// sum of n of them is a multiple of 2^(E - 150) below n * 2^(F - 126): fewer than
/// n * 2^(F - E + 24) units, which a double holds exactly while that is at most 2^53. Then every
/// order of additions gives the exact sum, the dimension order included.
struct WidenedSum {
  __m512d sum;
  /// The largest exponent field, sign bit included: a negative value counts as beyond range.
  __m512i top;
  /// The smallest exponent field, at least 1, of a nonzero value.
  __m512i bottom;

  ONDREL_AVX512 WidenedSum()
      : sum(_mm512_setzero_pd()), top(_mm512_setzero_si512()),
        bottom(_mm512_set1_epi32(INT32_MAX)) {}

  ONDREL_AVX512 void add(__m512 v) {
    const __m512i bits = _mm512_castps_si512(v);
    const __m512i field = _mm512_srli_epi32(bits, 23);
    top = _mm512_max_epu32(top, field);
    const __mmask16 nonzero = _mm512_test_epi32_mask(bits, bits);
    bottom = _mm512_mask_min_epu32(bottom, nonzero, bottom,
                                   _mm512_max_epu32(field, _mm512_set1_epi32(1)));
    sum = _mm512_add_pd(sum, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
    sum = _mm512_add_pd(
        sum, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
  }

  /// Whether the sum of n values is exact whatever the order: all values finite and
  /// nonnegative, n * 2^(F - E + 24) <= 2^53.
  ONDREL_AVX512 bool exact(std::size_t n) const {
    const std::uint32_t f = _mm512_reduce_max_epu32(top);
    const std::uint32_t e = _mm512_reduce_min_epu32(bottom);
    if (f >= 255) return false;
    if (e > f) return true;
    const unsigned log2_n = n <= 1 ? 0U : 64U - static_cast<unsigned>(__builtin_clzll(n - 1));
    return log2_n <= 29 && f - e <= 29 - log2_n;
  }

  ONDREL_AVX512 double value() const { return _mm512_reduce_add_pd(sum); }
};

/// The same for spans given as hi - lo.
double ordered_range_sum(const float* lo, const float* hi, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(hi[i] - lo[i]);
  return sum;
}

}  // namespace

ONDREL_AVX512_FN double range_sum(const float* lo, const float* hi, std::size_t n) {
  WidenedSum sum;
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 m = lanes_at(i, n);
    sum.add(_mm512_sub_ps(load(m, hi + i), load(m, lo + i)));
  }
  return sum.exact(n) ? sum.value() : ordered_range_sum(lo, hi, n);
}

ONDREL_AVX512_FN bool grow_box(float* box, std::size_t w, const float* x) {
  float* mn = box;
  float* mx = box + w;
  bool changed = false;
  for (std::size_t i = 0; i < w; i += 16) {
    const __mmask16 m = lanes_at(i, w);
    const __m512 v = load(m, x + i);
    const __m512 lo = load(m, mn + i);
    const __m512 hi = load(m, mx + i);
    const __m512 new_lo = ordered_min(lo, v);
    const __m512 new_hi = ordered_max(hi, v);
    changed |= differ(new_lo, lo) | differ(new_hi, hi);
    _mm512_mask_storeu_ps(mn + i, m, new_lo);
    _mm512_mask_storeu_ps(mx + i, m, new_hi);
  }
  return changed;
}

ONDREL_AVX512_FN bool rebuild_box(float* box, std::size_t w, const float* lmin,
                                  const float* lmax, const float* rmin, const float* rmax) {
  float* mn = box;
  float* mx = box + w;
  bool changed = false;
  for (std::size_t i = 0; i < w; i += 16) {
    const __mmask16 m = lanes_at(i, w);
    const __m512 new_lo = ordered_min(load(m, lmin + i), load(m, rmin + i));
    const __m512 new_hi = ordered_max(load(m, lmax + i), load(m, rmax + i));
    changed |= differ(new_lo, load(m, mn + i)) | differ(new_hi, load(m, mx + i));
    _mm512_mask_storeu_ps(mn + i, m, new_lo);
    _mm512_mask_storeu_ps(mx + i, m, new_hi);
  }
  return changed;
}

ONDREL_AVX512_FN bool lies_outside(const float* mn, const float* mx, const float* x,
                                   std::size_t n) {
  __mmask16 outside = 0;
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 m = lanes_at(i, n);
    const __m512 v = load(m, x + i);
    outside |= _mm512_mask_cmp_ps_mask(m, v, load(m, mn + i), _CMP_LT_OQ) |
               _mm512_mask_cmp_ps_mask(m, v, load(m, mx + i), _CMP_GT_OQ);
  }
  return outside != 0;
}

/// Lanes shifted up by K: lane i holds v[i - K], the first K lanes 0.0.
template <int K>
ONDREL_AVX512 __m512 shift_up(__m512 v) {
  return _mm512_castsi512_ps(
      _mm512_alignr_epi32(_mm512_castps_si512(v), _mm512_setzero_si512(), 16 - K));
}

ONDREL_AVX512_FN bool may_separate(const float* mn, const float* mx, const float* x,
                                   std::size_t n, double u) {
  // Cut::may_separate's argument: only dimensions where x lies outside can be cut so that x is
  // separated, and their places along the spans, from float sums in another order than the
  // search's (a scan within each block, blocks one after the other: at most 20 roundings of
  // sums below the total), are off by far less than its margin. One pass takes every place and
  // the total; the draw's place is compared with them after it.
  constexpr std::size_t kBlocks = 16;
  if (n > 16 * kBlocks) return true;
  __m512 starts[kBlocks];
  __m512 ends[kBlocks];
  __mmask16 outside[kBlocks];
  __m512 before = _mm512_setzero_ps();
  std::size_t blocks = 0;
  for (std::size_t i = 0; i < n; i += 16, ++blocks) {
    const __mmask16 m = lanes_at(i, n);
    const __m512 v = load(m, x + i);
    const __m512 lo = load(m, mn + i);
    const __m512 hi = load(m, mx + i);
    outside[blocks] = _mm512_mask_cmp_ps_mask(m, v, lo, _CMP_LT_OQ) |
                      _mm512_mask_cmp_ps_mask(m, v, hi, _CMP_GT_OQ);
    const __m512 span = _mm512_sub_ps(_mm512_max_ps(hi, v), _mm512_min_ps(lo, v));
    __m512 upto = _mm512_add_ps(span, shift_up<1>(span));
    upto = _mm512_add_ps(upto, shift_up<2>(upto));
    upto = _mm512_add_ps(upto, shift_up<4>(upto));
    upto = _mm512_add_ps(upto, shift_up<8>(upto));
    starts[blocks] = _mm512_add_ps(before, shift_up<1>(upto));
    ends[blocks] = _mm512_add_ps(before, upto);
    before = _mm512_permutexvar_ps(_mm512_set1_epi32(15), ends[blocks]);
  }
  const float total = _mm512_cvtss_f32(before);
  if (!std::isfinite(total)) return true;
  const double margin = static_cast<double>(total) * static_cast<double>(n + 4) * 0x1p-18;
  const double r = u * static_cast<double>(total);
  const __m512 low = _mm512_set1_ps(static_cast<float>(r - margin));
  const float high_value = static_cast<float>(r + margin);
  const __m512 high = _mm512_set1_ps(high_value);
  __mmask16 hit = 0;
  for (std::size_t k = 0; k < blocks; ++k) {
    hit |= outside[k] & _mm512_cmp_ps_mask(starts[k], high, _CMP_LE_OQ) &
           _mm512_cmp_ps_mask(ends[k], low, _CMP_GT_OQ);
  }
  // Past the last span the search takes the last dimension with a span.
  return hit != 0 || high_value >= total;
}

/// Transposes the 16 x 16 matrix whose rows are r[0..16): afterwards r[k] holds the k-th lanes
/// of the sixteen. Only moves lanes.
ONDREL_AVX512 void transpose16(__m512 r[16]) {
  __m512 t[16];
  for (int k = 0; k < 16; k += 2) {
    t[k] = _mm512_unpacklo_ps(r[k], r[k + 1]);
    t[k + 1] = _mm512_unpackhi_ps(r[k], r[k + 1]);
  }
  for (int k = 0; k < 16; k += 4) {
    for (int j = 0; j < 2; ++j) {
      r[k + 2 * j] = _mm512_castpd_ps(
          _mm512_unpacklo_pd(_mm512_castps_pd(t[k + j]), _mm512_castps_pd(t[k + j + 2])));
      r[k + 2 * j + 1] = _mm512_castpd_ps(
          _mm512_unpackhi_pd(_mm512_castps_pd(t[k + j]), _mm512_castps_pd(t[k + j + 2])));
    }
  }
  // Now r[4g + o] holds in its 128-bit quarter q the lanes 4q + o of rows 4g to 4g + 3: the
  // quarters are gathered across the four groups of rows.
  for (int k = 0; k < 4; ++k) {
    t[k] = _mm512_shuffle_f32x4(r[k], r[k + 4], 0x88);
    t[k + 4] = _mm512_shuffle_f32x4(r[k], r[k + 4], 0xDD);
    t[k + 8] = _mm512_shuffle_f32x4(r[k + 8], r[k + 12], 0x88);
    t[k + 12] = _mm512_shuffle_f32x4(r[k + 8], r[k + 12], 0xDD);
  }
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm512_shuffle_f32x4(t[k], t[k + 8], 0x88);
    r[k + 8] = _mm512_shuffle_f32x4(t[k], t[k + 8], 0xDD);
    r[k + 4] = _mm512_shuffle_f32x4(t[k + 4], t[k + 12], 0x88);
    r[k + 12] = _mm512_shuffle_f32x4(t[k + 4], t[k + 12], 0xDD);
  }
}

/// The sixteen values at p when Full, else the lanes m of them: whole blocks take plain loads,
/// which measured faster here than loads under a mask of all lanes.
template <bool Full>
ONDREL_AVX512 __m512 read_block(__mmask16 m, const float* p) {
  return Full ? _mm512_loadu_ps(p) : load(m, p);
}

/// ordered_gaps' sums carried over the sixteen dimensions at i: with Full all sixteen hold
/// values, else the lanes m. A call of its own per block, so that each block reads the boxes'
/// places from memory: kept from block to block, the 32 of them take more registers than there
/// are, and their moves between register files take the vector ports the terms need.
template <bool Full>
[[gnu::target("avx512f"), gnu::noinline]] __m512 gaps_block(__m512 sum, const float* x,
                                                           std::size_t i, __mmask16 m,
                                                           const float* const* lo,
                                                           const float* const* hi) {
  const __m512 zero = _mm512_setzero_ps();
  const __m512 v = read_block<Full>(m, x + i);
  __m512 terms[16];
  for (int b = 0; b < 16; ++b) {
    // (min - v > v - max ? min - v : v - max), then the same against +0.0: the second
    // operand on equal values and on NaN, as the four-lane form selects.
    const __m512 below = _mm512_sub_ps(read_block<Full>(m, lo[b] + i), v);
    const __m512 above = _mm512_sub_ps(v, read_block<Full>(m, hi[b] + i));
    terms[b] = _mm512_max_ps(_mm512_max_ps(below, above), zero);
  }
  transpose16(terms);
  // Lane b of terms[k] is box b's term of dimension i + k: added in dimension order. Lanes
  // past n hold +0.0, which leaves a sum that is never -0.0 as it was.
  for (int k = 0; k < 16; ++k) sum = _mm512_add_ps(sum, terms[k]);
  return sum;
}

ONDREL_AVX512_FN void ordered_gaps(const float* x, std::size_t n, const float* const* lo,
                                   const float* const* hi, float* gaps) {
  __m512 sum = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) sum = gaps_block<true>(sum, x, i, 0xFFFF, lo, hi);
  if (i < n) sum = gaps_block<false>(sum, x, i, lanes_at(i, n), lo, hi);
  _mm512_storeu_ps(gaps, sum);
}

/// Lanes shifted up by K: lane i holds v[i - K], the first K lanes 0.0.
template <int K>
ONDREL_AVX512 __m512d shift_up(__m512d v) {
  return _mm512_castsi512_pd(
      _mm512_alignr_epi64(_mm512_castpd_si512(v), _mm512_setzero_si512(), 8 - K));
}

ONDREL_AVX512_FN Located locate(const float* mn, const float* mx, const float* x, std::size_t n,
                                double u, float* spans, std::size_t* dim, double* offset) {
  WidenedSum sum;
  __mmask16 outside = 0;
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 m = lanes_at(i, n);
    const __m512 v = load(m, x + i);
    const __m512 lo = load(m, mn + i);
    const __m512 hi = load(m, mx + i);
    outside |= _mm512_mask_cmp_ps_mask(m, v, lo, _CMP_LT_OQ) |
               _mm512_mask_cmp_ps_mask(m, v, hi, _CMP_GT_OQ);
    const __m512 span = _mm512_sub_ps(ordered_max(hi, v), ordered_min(lo, v));
    _mm512_mask_storeu_ps(spans + i, m, span);
    sum.add(span);
  }
  if (outside == 0) return Located::kInside;
  if (!sum.exact(n)) return Located::kUndecided;
  const double total = sum.value();
  if (total == 0.0) return Located::kNoSpan;
  // The search's remainder r - P_i (P_i the sum of the spans before i) is exact at every step:
  // r = u * total is at most total, so its last place is at most the spans' unit, of which
  // every P_i is a multiple, and 0 <= r - P_i <= r while the scan goes on. So the scan stops at
  // the first i with r < P_(i+1), with the offset r - P_i; the prefix sums, exact in any
  // order, find that i without the scan's chain of subtractions.
  const double r = u * total;
  const __m512d draw = _mm512_set1_pd(r);
  __m512d before = _mm512_setzero_pd();
  for (std::size_t i = 0; i < n; i += 8) {
    const __mmask16 m = lanes_at(i, n) & 0xFF;
    __m512d upto = _mm512_cvtps_pd(_mm512_castps512_ps256(load(m, spans + i)));
    upto = _mm512_add_pd(upto, shift_up<1>(upto));
    upto = _mm512_add_pd(upto, shift_up<2>(upto));
    upto = _mm512_add_pd(upto, shift_up<4>(upto));
    upto = _mm512_add_pd(upto, before);
    const int passed = __builtin_popcount(
        _mm512_mask_cmp_pd_mask(static_cast<__mmask8>(m), upto, draw, _CMP_LE_OQ));
    if (passed < __builtin_popcount(m)) {
      double prefix[8];
      _mm512_storeu_pd(prefix, upto);
      *dim = i + static_cast<std::size_t>(passed);
      *offset = r - (passed == 0 ? _mm512_cvtsd_f64(before) : prefix[passed - 1]);
      return Located::kFound;
    }
    before = _mm512_permutexvar_pd(_mm512_set1_epi64(7), upto);
  }
  // Past every span: the last dimension with one, and that span. total > 0 holds one.
  std::size_t last = n;
  while (!(spans[last - 1] > 0.0f)) --last;
  *dim = last - 1;
  *offset = static_cast<double>(spans[last - 1]);
  return Located::kFound;
}
}  // namespace ondrel::rcf::sixteen

#else

namespace ondrel::rcf::sixteen {
// No processor here runs LanePath::kSixteen, so these are never called.
double range_sum(const float*, const float*, std::size_t) { return 0.0; }
bool grow_box(float*, std::size_t, const float*) { return true; }
bool rebuild_box(float*, std::size_t, const float*, const float*, const float*, const float*) {
  return true;
}
bool lies_outside(const float*, const float*, const float*, std::size_t) { return true; }
void ordered_gaps(const float*, std::size_t, const float* const*, const float* const*, float*) {}
bool may_separate(const float*, const float*, const float*, std::size_t, double) { return true; }
Located locate(const float*, const float*, const float*, std::size_t, double, float*,
               std::size_t*, double*) {
  return Located::kUndecided;
}
}  // namespace ondrel::rcf::sixteen

#endif
