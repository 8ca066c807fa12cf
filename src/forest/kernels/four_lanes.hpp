// Four float lanes in one vector register: loads and stores, masks, widened sums, transposes,
// and nan_min/nan_max lane by lane.
#pragma once

#include <climits>
#include <cstdint>

namespace ondrel::rcf::lanes {

/// Four floats, and the lane masks their comparisons give.
using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline F4 load4(const float* p) {
  F4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store4(float* p, F4 v) { __builtin_memcpy(p, &v, sizeof v); }

/// Whether any lane of a comparison's mask is set.
[[gnu::always_inline]] inline bool any(I4 mask) {
  using U2 = std::uint64_t __attribute__((vector_size(16)));
  const U2 halves = reinterpret_cast<U2>(mask);
  return (halves[0] | halves[1]) != 0;
}

/// sum + v[0] + v[1] + v[2] + v[3]: each lane widened to 64 bits (exactly) and added in lane
/// order, as a loop over the four values adds them.
[[gnu::always_inline]] inline double add_widened(double sum, F4 v) {
  using D4 = double __attribute__((vector_size(32)));
  const D4 d = __builtin_convertvector(v, D4);
  sum += d[0];
  sum += d[1];
  sum += d[2];
  sum += d[3];
  return sum;
}

/// Whether two vectors differ in the bits of any lane.
[[gnu::always_inline]] inline bool differ(F4 a, F4 b) {
  return any(reinterpret_cast<I4>(a) != reinterpret_cast<I4>(b));
}

/// Transposes the 4 x 4 matrix whose rows are a, b, c and d: afterwards a holds the first
/// lanes of the four, b the second ones, and so on. Only moves lanes.
[[gnu::always_inline]] inline void transpose4(F4& a, F4& b, F4& c, F4& d) {
  const F4 ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const F4 cd_lo = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const F4 ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const F4 cd_hi = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5);
  b = __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7);
  c = __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5);
  d = __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7);
}

/// nan_min (kLess = true) or nan_max of four lanes at once, branch-free. Each lane selects one
/// operand exactly as the scalar functions do (a NaN operand yields the other one; signed zeros
/// and every other value ordered by their bits), so the result holds no value of its own.
template <bool kLess>
[[gnu::always_inline]] inline F4 pick_extreme(F4 a, F4 b) {
  const I4 ia = reinterpret_cast<I4>(a);
  const I4 ib = reinterpret_cast<I4>(b);
  const auto key = [](I4 bits) { return bits ^ ((bits >> 31) & 0x7FFFFFFF); };
  const auto pick = [](I4 mask, I4 x, I4 y) { return (x & mask) | (y & ~mask); };
  I4 m = pick(kLess ? key(ia) < key(ib) : key(ia) > key(ib), ia, ib);
  m = pick(b != b, ia, m);
  m = pick(a != a, ib, m);
  return reinterpret_cast<F4>(m);
}

/// pick_extreme of operands that hold no NaN: the same selection. Of two values that compare
/// unequal the smaller (larger) one; of two equal ones b, except that of two zeros the minimum
/// is -0.0 when either is and the maximum +0.0 when either is, as the order of the bits has it.
template <bool kLess>
[[gnu::always_inline]] inline F4 pick_ordered(F4 a, F4 b) {
  const I4 ia = reinterpret_cast<I4>(a);
  const I4 equal = a == b;
  const I4 sign = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
  if constexpr (kLess) {
    const F4 m = a < b ? a : b;
    return reinterpret_cast<F4>(reinterpret_cast<I4>(m) | (equal & ia & sign));
  } else {
    const F4 m = a > b ? a : b;
    return reinterpret_cast<F4>(reinterpret_cast<I4>(m) & ~(equal & ~ia & sign));
  }
}

/// pick_extreme, or pick_ordered when kOrdered promises operands without NaN.
template <bool kLess, bool kOrdered>
[[gnu::always_inline]] inline F4 pick(F4 a, F4 b) {
  if constexpr (kOrdered) {
    return pick_ordered<kLess>(a, b);
  } else {
    return pick_extreme<kLess>(a, b);
  }
}

}  // namespace ondrel::rcf::lanes
