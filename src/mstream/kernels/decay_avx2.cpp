// The AVX2 pass of decay_cells: the vector pass of decay_wide.hpp with four lanes to a register,
// a set of lanes held as a register of all-ones and all-zeros lanes.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "mstream/kernels/decay_passes.hpp"

// Everything below is compiled for AVX2 and FMA, the vector pass's template too, which takes its
// instruction set from where it is defined; what is included above keeps the baseline's.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#include "mstream/kernels/decay_wide.hpp"

namespace ondrel::mstream::detail {
namespace {

// Every lane operation is static, so the vector pass calls it through the type with no object, and
// is forced inline into that pass, which is compiled for the same AVX2 and FMA target.
#define ONDREL_LANES [[gnu::always_inline]] static inline

// The lane set that decay_blocks_wide is instantiated with. A Mask lane is all ones (selected) or
// all zeros, shaped like the results of the comparisons below.
struct FourLanes {
  static constexpr std::size_t kLanes = 4;
  using Bits = __m256i;
  using Doubles = __m256d;
  using Mask = __m256i;

  ONDREL_LANES Bits broadcast(std::uint64_t v) {
    return _mm256_set1_epi64x(static_cast<long long>(v));
  }
  ONDREL_LANES Doubles broadcast(double v) { return _mm256_set1_pd(v); }
  ONDREL_LANES Bits load(const double* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  ONDREL_LANES void store(double* p, Doubles v) { _mm256_storeu_pd(p, v); }
  // Reads all four cells, takes v where the mask lane's sign bit is set and the old value
  // elsewhere, then writes all four back. With mask {-1, 0, 0, -1}, only cells 0 and 3 change.
  ONDREL_LANES void store_lanes(double* p, Mask m, Doubles v) {
    _mm256_storeu_pd(p, _mm256_blendv_pd(_mm256_loadu_pd(p), v, _mm256_castsi256_pd(m)));
  }
  ONDREL_LANES Doubles as_doubles(Bits v) { return _mm256_castsi256_pd(v); }
  ONDREL_LANES Bits as_bits(Doubles v) { return _mm256_castpd_si256(v); }
  ONDREL_LANES Bits bit_and(Bits a, Bits b) { return _mm256_and_si256(a, b); }
  ONDREL_LANES Bits bit_or(Bits a, Bits b) { return _mm256_or_si256(a, b); }
  ONDREL_LANES Bits and_not(Bits a, Bits b) { return _mm256_andnot_si256(a, b); }
  // keep leaves v in the selected lanes, and clear zeroes them, because andnot complements its
  // first operand, the mask.
  ONDREL_LANES Bits keep(Mask m, Bits v) { return _mm256_and_si256(v, m); }
  ONDREL_LANES Bits clear(Mask m, Bits v) { return _mm256_andnot_si256(m, v); }
  ONDREL_LANES Bits add(Bits a, Bits b) { return _mm256_add_epi64(a, b); }
  ONDREL_LANES Doubles add(Doubles a, Doubles b) { return _mm256_add_pd(a, b); }
  ONDREL_LANES Bits subtract(Bits a, Bits b) { return _mm256_sub_epi64(a, b); }
  ONDREL_LANES Doubles subtract(Doubles a, Doubles b) { return _mm256_sub_pd(a, b); }
  ONDREL_LANES Doubles multiply(Doubles a, Doubles b) { return _mm256_mul_pd(a, b); }
  ONDREL_LANES Doubles multiply_subtract(Doubles a, Doubles b, Doubles c) {
    return _mm256_fmsub_pd(a, b, c);
  }
  // Rounds halves to even and suppresses the inexact exception flag.
  ONDREL_LANES Doubles round_to_nearest(Doubles v) {
    return _mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  ONDREL_LANES Doubles round_down(Doubles v) { return _mm256_floor_pd(v); }
  // Compares the lanes as signed 64-bit integers.
  ONDREL_LANES Mask greater(Bits a, Bits b) { return _mm256_cmpgt_epi64(a, b); }
  // The ordered, quiet predicates give false in any lane holding a NaN and raise no exception for
  // one.
  ONDREL_LANES Mask greater(Doubles a, Doubles b) { return compare<_CMP_GT_OQ>(a, b); }
  ONDREL_LANES Mask less(Doubles a, Doubles b) { return compare<_CMP_LT_OQ>(a, b); }
  ONDREL_LANES Mask equal(Doubles a, Doubles b) { return compare<_CMP_EQ_OQ>(a, b); }
  ONDREL_LANES Mask at_least(Doubles a, Doubles b) { return compare<_CMP_GE_OQ>(a, b); }
  // blendv takes its second operand where the mask is set, so the operands are swapped to give a
  // for selected lanes and b for the rest.
  ONDREL_LANES Doubles select(Mask m, Doubles a, Doubles b) {
    return _mm256_blendv_pd(b, a, _mm256_castsi256_pd(m));
  }
  ONDREL_LANES Bits select(Mask m, Bits a, Bits b) {
    return as_bits(select(m, as_doubles(a), as_doubles(b)));
  }
  ONDREL_LANES Mask either(Mask a, Mask b) { return _mm256_or_si256(a, b); }
  // testz of m with itself is 1 only when no bit of m is set.
  ONDREL_LANES bool none(Mask m) { return _mm256_testz_si256(m, m) != 0; }
  ONDREL_LANES bool disjoint(Bits a, Bits b) { return _mm256_testz_si256(a, b) != 0; }

 private:
  template <int Predicate>
  ONDREL_LANES Mask compare(Doubles a, Doubles b) {
    return _mm256_castpd_si256(_mm256_cmp_pd(a, b, Predicate));
  }
};

#undef ONDREL_LANES

}  // namespace

// Returns the index where the unhandled tail begins; decay_cells finishes that tail cell by cell
// with decay_one.
std::size_t decay_blocks_avx2(double* p, std::size_t n, double factor, std::uint64_t safe_bits) {
  return decay_blocks_wide<FourLanes>(p, n, factor, safe_bits);
}

}  // namespace ondrel::mstream::detail
#pragma GCC pop_options
#endif
