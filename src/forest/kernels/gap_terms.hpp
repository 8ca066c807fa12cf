// The terms of a query's gap to a box, one dimension or four at a time, and the four-box gap
// sums of the score walk, which the eight-lane kernel finishes with.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "forest/kernels/four_lanes.hpp"

namespace ondrel::rcf {

/// The term of one dimension in the gap of v to the side [lo, hi]: lo - v below, v - hi above,
/// else +0.0, chosen by masks rather than branches.
[[gnu::always_inline]] inline float gap_term(float v, float lo, float hi) {
  const std::uint32_t is_below = 0U - static_cast<std::uint32_t>(v < lo);
  const std::uint32_t is_above = (0U - static_cast<std::uint32_t>(v > hi)) & ~is_below;
  return std::bit_cast<float>((std::bit_cast<std::uint32_t>(lo - v) & is_below) |
                              (std::bit_cast<std::uint32_t>(v - hi) & is_above));
}

/// gap_term for four dimensions at once, lane by lane the same values.
[[gnu::always_inline]] inline lanes::F4 gap_terms4(lanes::F4 v, lanes::F4 lo, lanes::F4 hi) {
  using lanes::F4;
  using lanes::I4;
  const I4 is_below = v < lo;
  const I4 is_above = (v > hi) & ~is_below;
  return reinterpret_cast<F4>((reinterpret_cast<I4>(lo - v) & is_below) |
                              (reinterpret_cast<I4>(v - hi) & is_above));
}

/// The terms of gap_terms4 for a box whose min is nowhere above its max and that holds no NaN:
/// there the larger of min - v, v - max and +0.0 is the term, lane by lane (a NaN query value
/// gives +0.0 as well, for a comparison with NaN is false).
[[gnu::always_inline]] inline lanes::F4 ordered_gap_terms4(lanes::F4 v, lanes::F4 lo,
                                                           lanes::F4 hi) {
  using lanes::F4;
  const F4 below = lo - v;
  const F4 above = v - hi;
  const F4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
#if defined(__x86_64__) && defined(__GNUC__)
  // maxps is a > b ? a : b lane by lane, the second operand on equal values and on NaN: the
  // selections below in one instruction each.
  return __builtin_ia32_maxps(__builtin_ia32_maxps(below, above), zero);
#else
  const F4 larger = below > above ? below : above;
  return larger > zero ? larger : zero;
#endif
}

/// The gaps of the query x (n values) to four boxes with sides lo[k] and hi[k], lane k for box
/// k, each lane's sum starting from gaps and adding its box's terms in dimension order; the four
/// chains of additions run side by side. With Ordered every box's min is nowhere above its max
/// and no box holds NaN.
template <bool Ordered>
[[gnu::always_inline]] inline lanes::F4 gaps_of_four_from(lanes::F4 gaps, const float* x,
                                                          std::size_t n, const float* const* lo,
                                                          const float* const* hi) {
  using lanes::F4;
  using lanes::load4;
  const auto terms = [](F4 v, F4 l, F4 h) {
    return Ordered ? ordered_gap_terms4(v, l, h) : gap_terms4(v, l, h);
  };
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const F4 v = load4(x + i);
    F4 t0 = terms(v, load4(lo[0] + i), load4(hi[0] + i));
    F4 t1 = terms(v, load4(lo[1] + i), load4(hi[1] + i));
    F4 t2 = terms(v, load4(lo[2] + i), load4(hi[2] + i));
    F4 t3 = terms(v, load4(lo[3] + i), load4(hi[3] + i));
    lanes::transpose4(t0, t1, t2, t3);
    gaps += t0;
    gaps += t1;
    gaps += t2;
    gaps += t3;
  }
  for (; i < n; ++i) {
    const float v = x[i];
    const F4 t = {gap_term(v, lo[0][i], hi[0][i]), gap_term(v, lo[1][i], hi[1][i]),
                  gap_term(v, lo[2][i], hi[2][i]), gap_term(v, lo[3][i], hi[3][i])};
    gaps += t;
  }
  return gaps;
}

}  // namespace ondrel::rcf
