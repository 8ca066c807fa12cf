// The eight-lane gap kernel (AVX2), taken on LanePath::kEight.
#include "forest/kernels/eight_lanes.hpp"

#include "forest/kernels/gap_terms.hpp"

namespace ondrel::rcf::eight {

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

using F8 = float __attribute__((vector_size(32)));

[[gnu::target("avx2"), gnu::always_inline]] inline F8 load8(const float* p) {
  F8 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

/// ordered_gap_terms4 of eight lanes.
[[gnu::target("avx2"), gnu::always_inline]] inline F8 ordered_gap_terms8(F8 v, F8 l, F8 h) {
  const F8 below = l - v;
  const F8 above = v - h;
  const F8 zero = {};
  // As in ordered_gap_terms4: (below > above ? below : above), then the same against +0.0.
  return __builtin_ia32_maxps256(__builtin_ia32_maxps256(below, above), zero);
}

}  // namespace

[[gnu::target("avx2")]] lanes::F4 ordered_gaps_of_four(const float* x, std::size_t n,
                                                       const float* const* lo,
                                                       const float* const* hi) {
  using F4 = lanes::F4;
  const auto terms = ordered_gap_terms8;
  F4 gaps = {0.0f, 0.0f, 0.0f, 0.0f};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const F8 v = load8(x + i);
    const F8 a = terms(v, load8(lo[0] + i), load8(hi[0] + i));
    const F8 b = terms(v, load8(lo[1] + i), load8(hi[1] + i));
    const F8 c = terms(v, load8(lo[2] + i), load8(hi[2] + i));
    const F8 d = terms(v, load8(lo[3] + i), load8(hi[3] + i));
    // Within each half: column k of the four rows, dimensions i + k and i + 4 + k.
    const F8 ab_lo = __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13);
    const F8 ab_hi = __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15);
    const F8 cd_lo = __builtin_shufflevector(c, d, 0, 8, 1, 9, 4, 12, 5, 13);
    const F8 cd_hi = __builtin_shufflevector(c, d, 2, 10, 3, 11, 6, 14, 7, 15);
    const F8 k0 = __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 8, 9, 4, 5, 12, 13);
    const F8 k1 = __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 10, 11, 6, 7, 14, 15);
    const F8 k2 = __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 8, 9, 4, 5, 12, 13);
    const F8 k3 = __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 10, 11, 6, 7, 14, 15);
    gaps += __builtin_shufflevector(k0, k0, 0, 1, 2, 3);
    gaps += __builtin_shufflevector(k1, k1, 0, 1, 2, 3);
    gaps += __builtin_shufflevector(k2, k2, 0, 1, 2, 3);
    gaps += __builtin_shufflevector(k3, k3, 0, 1, 2, 3);
    gaps += __builtin_shufflevector(k0, k0, 4, 5, 6, 7);
    gaps += __builtin_shufflevector(k1, k1, 4, 5, 6, 7);
    gaps += __builtin_shufflevector(k2, k2, 4, 5, 6, 7);
    gaps += __builtin_shufflevector(k3, k3, 4, 5, 6, 7);
  }
  if (i == n) return gaps;
  // The remaining dimensions, fewer than eight, as gaps_of_four_from<true> adds them.
  const float* lo_rest[4] = {lo[0] + i, lo[1] + i, lo[2] + i, lo[3] + i};
  const float* hi_rest[4] = {hi[0] + i, hi[1] + i, hi[2] + i, hi[3] + i};
  return gaps_of_four_from<true>(gaps, x + i, n - i, lo_rest, hi_rest);
}

#else

// No processor here runs LanePath::kEight, so this is never called.
lanes::F4 ordered_gaps_of_four(const float*, std::size_t, const float* const*,
                               const float* const*) {
  return lanes::F4{0.0f, 0.0f, 0.0f, 0.0f};
}

#endif

}  // namespace ondrel::rcf::eight
