// Exact sums and products of doubles (Knuth's and Dekker's error-free transformations) and the
// unevaluated sums of two doubles built on them: the working precision of the fast paths.
#pragma once

#include <bit>
#include <cstdint>

namespace ondrel::math::detail {

/// The integer nearest to v (ties to even) for |v| < 2^51: adding 1.5 * 2^52 leaves no fraction
/// bits, and removing it again is exact.
[[gnu::always_inline]] inline double nearest_integer(double v) { return (v + 0x1.8p52) - 0x1.8p52; }

/// |a|, by clearing the sign bit (one instruction, where a comparison and a negation take several).
[[gnu::always_inline]] inline double magnitude(double a) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(a) & 0x7FFFFFFFFFFFFFFFULL);
}

/// hi + lo with |lo| at most half an ulp of hi (or an unnormalised pair on its way there).
struct DoubleDouble {
  double hi = 0.0;
  double lo = 0.0;
};

/// a + b = s + e exactly, given |a| >= |b| or a = 0 (Dekker).
[[gnu::always_inline]] inline DoubleDouble fast_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

/// a + b = s + e exactly, for any order of magnitude (Knuth).
[[gnu::always_inline]] inline DoubleDouble two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

/// a = hi + lo, each of at most 26 significant bits (Veltkamp's split), so that every product of
/// halves is exact; for |a| below 2^995.
[[gnu::always_inline]] inline DoubleDouble split(double a) {
  const double c = 134217729.0 * a;  // 2^27 + 1
  const double hi = c - (c - a);
  return {hi, a - hi};
}

/// a * b = p + e exactly (Dekker's product, with no fused multiply-add so that every processor
/// computes it the same way), for products far from overflow and underflow.
[[gnu::always_inline]] inline DoubleDouble two_prod(double a, double b) {
#ifdef __FMA__
  { const double p = a * b; return {p, __builtin_fma(a, b, -p)}; }
#endif
  const double p = a * b;
  const DoubleDouble x = split(a);
  const DoubleDouble y = split(b);
  const double e = ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo;
  return {p, e};
}

/// a^2 = p + e exactly.
[[gnu::always_inline]] inline DoubleDouble two_square(double a) {
#ifdef __FMA__
  { const double p = a * a; return {p, __builtin_fma(a, a, -p)}; }
#endif
  const double p = a * a;
  const DoubleDouble x = split(a);
  const double e = ((x.hi * x.hi - p) + 2.0 * x.hi * x.lo) + x.lo * x.lo;
  return {p, e};
}

/// (a.hi + a.lo) * (b.hi + b.lo), relative error about 2^-102.
[[gnu::always_inline]] inline DoubleDouble mul(DoubleDouble a, DoubleDouble b) {
  DoubleDouble p = two_prod(a.hi, b.hi);
  p.lo += a.hi * b.lo + a.lo * b.hi;
  return fast_two_sum(p.hi, p.lo);
}

/// (a.hi + a.lo) * b.
[[gnu::always_inline]] inline DoubleDouble mul(DoubleDouble a, double b) {
  DoubleDouble p = two_prod(a.hi, b);
  p.lo += a.lo * b;
  return fast_two_sum(p.hi, p.lo);
}

/// (a.hi + a.lo) + (b.hi + b.lo), relative error about 2^-104 unless they nearly cancel.
[[gnu::always_inline]] inline DoubleDouble add(DoubleDouble a, DoubleDouble b) {
  DoubleDouble s = two_sum(a.hi, b.hi);
  s.lo += a.lo + b.lo;
  return fast_two_sum(s.hi, s.lo);
}

}  // namespace ondrel::math::detail
