// The AVX-512 pass of decay_cells: the vector pass of decay_wide.hpp with eight lanes to a
// register and mask registers for the band, so that band lanes are stored by a masked write.
#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12's AVX-512 intrinsics start some results from _mm512_undefined_*, which its
// uninitialized-use analysis reports once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "mstream/kernels/decay_passes.hpp"

// Everything below is compiled for AVX-512F, the vector pass's template too, which takes its
// instruction set from where it is defined; what is included above keeps the baseline's.
#pragma GCC push_options
#pragma GCC target("avx512f")
#include "mstream/kernels/decay_wide.hpp"

namespace ondrel::mstream::detail {
namespace {

#define ONDREL_LANES [[gnu::always_inline]] static inline

struct EightLanes {
  static constexpr std::size_t kLanes = 8;
  using Bits = __m512i;
  using Doubles = __m512d;
  using Mask = __mmask8;

  ONDREL_LANES Bits broadcast(std::uint64_t v) {
    return _mm512_set1_epi64(static_cast<long long>(v));
  }
  ONDREL_LANES Doubles broadcast(double v) { return _mm512_set1_pd(v); }
  ONDREL_LANES Bits load(const double* p) { return _mm512_loadu_si512(p); }
  ONDREL_LANES void store(double* p, Doubles v) { _mm512_storeu_pd(p, v); }
  ONDREL_LANES void store_lanes(double* p, Mask m, Doubles v) { _mm512_mask_storeu_pd(p, m, v); }
  ONDREL_LANES Doubles as_doubles(Bits v) { return _mm512_castsi512_pd(v); }
  ONDREL_LANES Bits as_bits(Doubles v) { return _mm512_castpd_si512(v); }
  ONDREL_LANES Bits bit_and(Bits a, Bits b) { return _mm512_and_si512(a, b); }
  ONDREL_LANES Bits bit_or(Bits a, Bits b) { return _mm512_or_si512(a, b); }
  ONDREL_LANES Bits and_not(Bits a, Bits b) { return _mm512_andnot_si512(a, b); }
  ONDREL_LANES Bits keep(Mask m, Bits v) { return _mm512_maskz_mov_epi64(m, v); }
  ONDREL_LANES Bits clear(Mask m, Bits v) {
    return _mm512_maskz_mov_epi64(static_cast<Mask>(~m), v);
  }
  ONDREL_LANES Bits add(Bits a, Bits b) { return _mm512_add_epi64(a, b); }
  ONDREL_LANES Doubles add(Doubles a, Doubles b) { return _mm512_add_pd(a, b); }
  ONDREL_LANES Bits subtract(Bits a, Bits b) { return _mm512_sub_epi64(a, b); }
  ONDREL_LANES Doubles subtract(Doubles a, Doubles b) { return _mm512_sub_pd(a, b); }
  ONDREL_LANES Doubles multiply(Doubles a, Doubles b) { return _mm512_mul_pd(a, b); }
  ONDREL_LANES Doubles multiply_subtract(Doubles a, Doubles b, Doubles c) {
    return _mm512_fmsub_pd(a, b, c);
  }
  ONDREL_LANES Doubles round_to_nearest(Doubles v) {
    return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  ONDREL_LANES Doubles round_down(Doubles v) {
    return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }
  ONDREL_LANES Mask greater(Bits a, Bits b) { return _mm512_cmpgt_epi64_mask(a, b); }
  ONDREL_LANES Mask greater(Doubles a, Doubles b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
  ONDREL_LANES Mask less(Doubles a, Doubles b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  ONDREL_LANES Mask equal(Doubles a, Doubles b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
  ONDREL_LANES Mask at_least(Doubles a, Doubles b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ);
  }
  ONDREL_LANES Doubles select(Mask m, Doubles a, Doubles b) { return _mm512_mask_blend_pd(m, b, a); }
  ONDREL_LANES Bits select(Mask m, Bits a, Bits b) { return _mm512_mask_blend_epi64(m, b, a); }
  ONDREL_LANES Mask either(Mask a, Mask b) { return static_cast<Mask>(a | b); }
  ONDREL_LANES bool none(Mask m) { return m == 0; }
  ONDREL_LANES bool disjoint(Bits a, Bits b) { return _mm512_test_epi64_mask(a, b) == 0; }
};

#undef ONDREL_LANES

}  // namespace

std::size_t decay_blocks_avx512(double* p, std::size_t n, double factor,
                                std::uint64_t safe_bits) {
  return decay_blocks_wide<EightLanes>(p, n, factor, safe_bits);
}

}  // namespace ondrel::mstream::detail
#pragma GCC pop_options
#endif
