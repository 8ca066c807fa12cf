// The AVX2 pass of decay_cells: whole registers for ordinary blocks, and the cells of the
// subnormal band formed exactly in vector lanes, without a subnormal operand anywhere.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <algorithm>

#include "mstream/kernels/decay_passes.hpp"

namespace ondrel::mstream::detail {
namespace {

#define ONDREL_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

/// The constants of one pass in AVX2 registers.
struct Wide {
  /// The decay factor in every lane.
  __m256d factor;
  /// Every bit but the sign.
  __m256i magnitude;
  /// 2^63 - 1: added to a magnitude, moves 0 to the top of the signed range and every other
  /// magnitude below it in order, so that 0 < m < safe_bits is one signed comparison.
  __m256i offset;
  /// safe_bits + 2^63 - 1: the band's upper end, moved the same way.
  __m256i limit;
};

ONDREL_AVX2 __m256i wide_band(const Wide& w, __m256i bits) {
  return _mm256_cmpgt_epi64(w.limit,
                            _mm256_add_epi64(_mm256_and_si256(bits, w.magnitude), w.offset));
}

/// The exact products of the band lanes `band` of four cells (other lanes give unused values),
/// without a subnormal operand anywhere: each magnitude is scaled by 2^1074 into an exact
/// normal X (an integer conversion for a subnormal, an exponent increase otherwise),
/// X * factor = P + err is split exactly by a fused multiply-add, and the result, on the grid of
/// 2^-1074 that is the integer grid of the scaled product, is P rounded to an integer with err
/// settling ties; a product of 2^52 and more (a normal result) is P itself scaled back.
ONDREL_AVX2 __m256i wide_band_products(const Wide& w, __m256i bits, __m256i band) {
  // Lanes outside the band are cleared first: scaled up they could leave the exponent range and
  // make subnormal intermediate values, which the processor handles slowly.
  const __m256i mag = _mm256_and_si256(_mm256_and_si256(bits, w.magnitude), band);
  const __m256i two52_bits = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d two52 = _mm256_castsi256_pd(two52_bits);
  // Subnormal lanes: the mantissa word as a double; normal lanes: the exponent raised by 1074.
  const __m256d from_subnormal =
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(mag, two52_bits)), two52);
  const __m256d from_normal =
      _mm256_castsi256_pd(_mm256_add_epi64(mag, _mm256_set1_epi64x(1074LL << 52)));
  const __m256i subnormal = _mm256_cmpgt_epi64(_mm256_set1_epi64x(1LL << 52), mag);
  const __m256d x = _mm256_blendv_pd(from_normal, from_subnormal, _mm256_castsi256_pd(subnormal));
  const __m256d product = _mm256_mul_pd(x, w.factor);
  const __m256d err = _mm256_fmsub_pd(x, w.factor, product);
  // Round to an integer, ties to even; an exact half of P goes the way err points.
  const __m256d nearest = _mm256_round_pd(product, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d below = _mm256_floor_pd(product);
  const __m256d half =
      _mm256_cmp_pd(_mm256_sub_pd(product, below), _mm256_set1_pd(0.5), _CMP_EQ_OQ);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d up = _mm256_add_pd(below, _mm256_set1_pd(1.0));
  __m256d tie = _mm256_blendv_pd(nearest, up, _mm256_cmp_pd(err, zero, _CMP_GT_OQ));
  tie = _mm256_blendv_pd(tie, below, _mm256_cmp_pd(err, zero, _CMP_LT_OQ));
  const __m256d rounded = _mm256_blendv_pd(nearest, tie, half);
  // The integer (at most 2^52, the smallest normal) is the result's bit pattern.
  const __m256i grid =
      _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(rounded, two52)), two52_bits);
  const __m256i normal =
      _mm256_sub_epi64(_mm256_castpd_si256(product), _mm256_set1_epi64x(1074LL << 52));
  const __m256d big = _mm256_cmp_pd(product, two52, _CMP_GE_OQ);
  const __m256i result = _mm256_castpd_si256(
      _mm256_blendv_pd(_mm256_castsi256_pd(grid), _mm256_castsi256_pd(normal), big));
  return _mm256_or_si256(result, _mm256_andnot_si256(w.magnitude, bits));
}

/// The pass in AVX2 registers, in chunks that stay in the first-level cache, sixteen cells to a
/// test. A block of zeros is left as it is and a block without band cells multiplied as it
/// stands; in any other block every cell is multiplied with its band lanes cleared, and each
/// register that held band cells is noted with its original bits, without a branch. Then the
/// noted registers take their exact products in one tight loop. The factor must be at least
/// 2^-900, so that the split of X * factor is exact.
}  // namespace

__attribute__((target("avx2,fma"))) std::size_t decay_blocks_avx2(double* p, std::size_t n,
                                                                  double factor,
                                                                  std::uint64_t safe_bits) {
  constexpr std::size_t kWide = 16;
  constexpr std::size_t kChunk = 512;
  const Wide w{_mm256_set1_pd(factor), _mm256_set1_epi64x(static_cast<long long>(kMagnitude)),
               _mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFLL),
               _mm256_set1_epi64x(static_cast<long long>(safe_bits + 0x7FFFFFFFFFFFFFFFULL))};
  __m256i noted_bits[kChunk / 4];
  double* noted_at[kChunk / 4];
  std::size_t i = 0;
  while (i + kWide <= n) {
    const std::size_t end = i + std::min(kChunk, (n - i) / kWide * kWide);
    std::size_t noted = 0;
    for (; i < end; i += kWide) {
      __m256i b[4];
      for (std::size_t k = 0; k < 4; ++k) {
        b[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 4 * k));
      }
      const __m256i any = _mm256_or_si256(_mm256_or_si256(b[0], b[1]), _mm256_or_si256(b[2], b[3]));
      if (_mm256_testz_si256(any, w.magnitude)) continue;
      __m256i band[4];
      for (std::size_t k = 0; k < 4; ++k) band[k] = wide_band(w, b[k]);
      const __m256i slow =
          _mm256_or_si256(_mm256_or_si256(band[0], band[1]), _mm256_or_si256(band[2], band[3]));
      if (_mm256_testz_si256(slow, slow)) [[likely]] {
        for (std::size_t k = 0; k < 4; ++k) {
          _mm256_storeu_pd(p + i + 4 * k, _mm256_mul_pd(_mm256_castsi256_pd(b[k]), w.factor));
        }
        continue;
      }
      for (std::size_t k = 0; k < 4; ++k) {
        const __m256d clean = _mm256_castsi256_pd(_mm256_andnot_si256(band[k], b[k]));
        _mm256_storeu_pd(p + i + 4 * k, _mm256_mul_pd(clean, w.factor));
        noted_bits[noted] = b[k];
        noted_at[noted] = p + i + 4 * k;
        noted += _mm256_testz_si256(band[k], band[k]) ? 0 : 1;
      }
    }
    for (std::size_t k = 0; k < noted; ++k) {
      const __m256i band = wide_band(w, noted_bits[k]);
      const __m256d exact = _mm256_castsi256_pd(wide_band_products(w, noted_bits[k], band));
      const __m256d plain = _mm256_loadu_pd(noted_at[k]);
      _mm256_storeu_pd(noted_at[k], _mm256_blendv_pd(plain, exact, _mm256_castsi256_pd(band)));
    }
  }
  return i;
}

}  // namespace ondrel::mstream::detail
#endif
