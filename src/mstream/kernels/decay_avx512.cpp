// The AVX-512 pass of decay_cells: the AVX2 pass's method with eight lanes to a register and
// mask registers for the band, so that band lanes are stored by a masked write.
#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's AVX-512 intrinsics start some results from _mm512_undefined_*, which its
// uninitialized-use analysis reports once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>

#include "common/processor.hpp"
#include "mstream/kernels/decay_passes.hpp"

namespace ondrel::mstream::detail {
namespace {

/// The constants of one pass in AVX-512 registers.
struct Wide512 {
  /// The decay factor in every lane.
  __m512d factor;
  /// Every bit but the sign.
  __m512i magnitude;
  /// 2^63 - 1: added to a magnitude, moves 0 to the top of the signed range and every other
  /// magnitude below it in order, so that 0 < m < safe_bits is one signed comparison.
  __m512i offset;
  /// safe_bits + 2^63 - 1: the band's upper end, moved the same way.
  __m512i limit;
};

ONDREL_AVX512 __mmask8 band_of(const Wide512& w, __m512i bits) {
  return _mm512_cmpgt_epi64_mask(w.limit,
                                 _mm512_add_epi64(_mm512_and_si512(bits, w.magnitude), w.offset));
}

/// The exact products of the band lanes of eight cells, as in the AVX2 pass: each magnitude
/// scaled by 2^1074 into an exact normal X, X * factor = P + err split by a fused multiply-add,
/// and P rounded to the integer grid of 2^-1074 with err settling ties (P itself scaled back
/// when it is 2^52 or more). Lanes outside the band are cleared first, so that no intermediate
/// value is subnormal.
ONDREL_AVX512 __m512i band_products(const Wide512& w, __m512i bits, __mmask8 band) {
  const __m512i mag = _mm512_maskz_and_epi64(band, bits, w.magnitude);
  const __m512i two52_bits = _mm512_set1_epi64(0x4330000000000000LL);
  const __m512d two52 = _mm512_castsi512_pd(two52_bits);
  const __m512d from_subnormal =
      _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(mag, two52_bits)), two52);
  const __m512d from_normal =
      _mm512_castsi512_pd(_mm512_add_epi64(mag, _mm512_set1_epi64(1074LL << 52)));
  const __mmask8 subnormal = _mm512_cmpgt_epi64_mask(_mm512_set1_epi64(1LL << 52), mag);
  const __m512d x = _mm512_mask_blend_pd(subnormal, from_normal, from_subnormal);
  const __m512d product = _mm512_mul_pd(x, w.factor);
  const __m512d err = _mm512_fmsub_pd(x, w.factor, product);
  const __m512d nearest =
      _mm512_roundscale_pd(product, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512d below = _mm512_roundscale_pd(product, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __mmask8 half =
      _mm512_cmp_pd_mask(_mm512_sub_pd(product, below), _mm512_set1_pd(0.5), _CMP_EQ_OQ);
  const __m512d zero = _mm512_setzero_pd();
  __m512d tie = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(err, zero, _CMP_GT_OQ), nearest,
                                     _mm512_add_pd(below, _mm512_set1_pd(1.0)));
  tie = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(err, zero, _CMP_LT_OQ), tie, below);
  const __m512d rounded = _mm512_mask_blend_pd(half, nearest, tie);
  const __m512i grid =
      _mm512_sub_epi64(_mm512_castpd_si512(_mm512_add_pd(rounded, two52)), two52_bits);
  const __m512i normal =
      _mm512_sub_epi64(_mm512_castpd_si512(product), _mm512_set1_epi64(1074LL << 52));
  const __mmask8 big = _mm512_cmp_pd_mask(product, two52, _CMP_GE_OQ);
  const __m512i result = _mm512_mask_blend_epi64(big, grid, normal);
  return _mm512_or_si512(result, _mm512_andnot_si512(w.magnitude, bits));
}

}  // namespace

/// Sixteen cells to a test, in chunks that stay in the first-level cache: a block of zeros is
/// left as it is and a block without band cells multiplied as it stands; in any other block
/// every cell is multiplied with its band lanes cleared, and each register that held band cells
/// is noted, without a branch, to take its exact products in a second tight loop.
ONDREL_AVX512_FN std::size_t decay_blocks_avx512(double* p, std::size_t n, double factor,
                                                 std::uint64_t safe_bits) {
  constexpr std::size_t kWide = 16;
  constexpr std::size_t kChunk = 512;
  const Wide512 w{_mm512_set1_pd(factor), _mm512_set1_epi64(static_cast<long long>(kMagnitude)),
                  _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFLL),
                  _mm512_set1_epi64(static_cast<long long>(safe_bits + 0x7FFFFFFFFFFFFFFFULL))};
  __m512i noted_bits[kChunk / 8];
  double* noted_at[kChunk / 8];
  __mmask8 noted_band[kChunk / 8];
  std::size_t i = 0;
  while (i + kWide <= n) {
    const std::size_t end = i + std::min(kChunk, (n - i) / kWide * kWide);
    std::size_t noted = 0;
    for (; i < end; i += kWide) {
      const __m512i b0 = _mm512_loadu_si512(p + i);
      const __m512i b1 = _mm512_loadu_si512(p + i + 8);
      if (_mm512_test_epi64_mask(_mm512_or_si512(b0, b1), w.magnitude) == 0) continue;
      const __mmask8 m0 = band_of(w, b0);
      const __mmask8 m1 = band_of(w, b1);
      if ((m0 | m1) == 0) [[likely]] {
        _mm512_storeu_pd(p + i, _mm512_mul_pd(_mm512_castsi512_pd(b0), w.factor));
        _mm512_storeu_pd(p + i + 8, _mm512_mul_pd(_mm512_castsi512_pd(b1), w.factor));
        continue;
      }
      const __m512i bits[2] = {b0, b1};
      const __mmask8 bands[2] = {m0, m1};
      for (std::size_t k = 0; k < 2; ++k) {
        const __m512d clean =
            _mm512_castsi512_pd(_mm512_maskz_mov_epi64(static_cast<__mmask8>(~bands[k]), bits[k]));
        _mm512_storeu_pd(p + i + 8 * k, _mm512_mul_pd(clean, w.factor));
        noted_bits[noted] = bits[k];
        noted_at[noted] = p + i + 8 * k;
        noted_band[noted] = bands[k];
        noted += bands[k] != 0 ? 1 : 0;
      }
    }
    for (std::size_t k = 0; k < noted; ++k) {
      const __m512i exact = band_products(w, noted_bits[k], noted_band[k]);
      _mm512_mask_storeu_pd(noted_at[k], noted_band[k], _mm512_castsi512_pd(exact));
    }
  }
  return i;
}

}  // namespace ondrel::mstream::detail
#endif
