// Exact sums and products of doubles (Knuth's and Dekker's error-free transformations) and the
// unevaluated sums of two doubles built on them: the working precision of the fast paths. The
// fast paths are compiled once per processor path (paths.hpp): plainly, and with
// ONDREL_MATH_FUSED for processors with fused multiply-add, where a product is made exact and a
// product and a sum rounded once by one instruction.
#pragma once

#include <bit>
#include <cstdint>

#if ONDREL_MATH_FUSED
#ifndef __FMA__
#error "the fused path of the math is compiled for processors with FMA (-mfma)"
#endif
/// The namespace of the path being compiled, which holds its entry points.
#define ONDREL_MATH_PATH fused
#else
#define ONDREL_MATH_PATH plain
#endif

/// The helpers of the fast paths: inlined, and of internal linkage, so that each object holds
/// its own path's code and no object of the plain path can be linked to a copy compiled with
/// instructions that a processor without FMA lacks.
#define ONDREL_MATH_INLINE [[gnu::always_inline]] static inline

namespace ondrel::math::detail {

/// Whether this is the fused path's compile.
#if ONDREL_MATH_FUSED
inline constexpr bool kFused = true;
#else
inline constexpr bool kFused = false;
#endif

/// The integer nearest to v (ties to even) for |v| < 2^51: adding 1.5 * 2^52 leaves no fraction
/// bits, and removing it again is exact.
ONDREL_MATH_INLINE double nearest_integer(double v) { return (v + 0x1.8p52) - 0x1.8p52; }

/// |a|, by clearing the sign bit (one instruction, where a comparison and a negation take several).
ONDREL_MATH_INLINE double magnitude(double a) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(a) & 0x7FFFFFFFFFFFFFFFULL);
}

/// hi + lo with |lo| at most half an ulp of hi (or an unnormalised pair on its way there).
struct DoubleDouble {
  double hi = 0.0;
  double lo = 0.0;
};

/// a + b = s + e exactly, given |a| >= |b| or a = 0 (Dekker).
ONDREL_MATH_INLINE DoubleDouble fast_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

/// a + b = s + e exactly, for any order of magnitude (Knuth).
ONDREL_MATH_INLINE DoubleDouble two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

/// a = hi + lo, each of at most 26 significant bits (Veltkamp's split), so that every product of
/// halves is exact; for |a| below 2^995.
ONDREL_MATH_INLINE DoubleDouble split(double a) {
  const double c = 134217729.0 * a;  // 2^27 + 1
  const double hi = c - (c - a);
  return {hi, a - hi};
}

/// a * b = p + e exactly, for products far from overflow and underflow: on the fused path the
/// product's error is what a fused multiply-add leaves of a b - p, itself a double; on the plain
/// path Dekker's product of halves.
ONDREL_MATH_INLINE DoubleDouble two_prod(double a, double b) {
  const double p = a * b;
#if ONDREL_MATH_FUSED
  return {p, __builtin_fma(a, b, -p)};
#else
  const DoubleDouble x = split(a);
  const DoubleDouble y = split(b);
  const double e = ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo;
  return {p, e};
#endif
}

/// a^2 = p + e exactly.
ONDREL_MATH_INLINE DoubleDouble two_square(double a) {
  const double p = a * a;
#if ONDREL_MATH_FUSED
  return {p, __builtin_fma(a, a, -p)};
#else
  const DoubleDouble x = split(a);
  const double e = ((x.hi * x.hi - p) + 2.0 * x.hi * x.lo) + x.lo * x.lo;
  return {p, e};
#endif
}

/// a b + c: on the fused path rounded once, by a fused multiply-add; on the plain path the
/// product and then the sum rounded, each. The error bounds of the estimates count the plain
/// form's two roundings (at most 2^-53 |a b| + 2^-53 |a b + c|, first order), which bound the
/// fused form's one as well, so every bound holds on both paths; where a b + c is a double, both
/// give it exactly. The paths' estimates may differ in their last bits, but each decides a
/// rounding only within its own bound, so the results are the same.
ONDREL_MATH_INLINE double mul_add(double a, double b, double c) {
#if ONDREL_MATH_FUSED
  return __builtin_fma(a, b, c);
#else
  return a * b + c;
#endif
}

/// c - a b, the same way: the fused form negates a product without an instruction of its own,
/// the plain one subtracts the rounded product.
ONDREL_MATH_INLINE double neg_mul_add(double a, double b, double c) {
#if ONDREL_MATH_FUSED
  return __builtin_fma(-a, b, c);
#else
  return c - a * b;
#endif
}

/// a - b c where its exact value is a double: the remainder of a quotient c = a / b or a square
/// root c = sqrt(a) = b rounded to nearest, away from underflow. One fused multiply-add on the
/// fused path; on the plain path, with b c = p + e exactly, a - p (exact, as the two nearly
/// cancel) less e.
ONDREL_MATH_INLINE double exact_remainder(double a, double b, double c) {
#if ONDREL_MATH_FUSED
  return __builtin_fma(-b, c, a);
#else
  const DoubleDouble p = two_prod(b, c);
  return (a - p.hi) - p.lo;
#endif
}

/// An integer nearest to a b for |a b| < 2^51: a b + 1.5 * 2^52 rounded. The fused path rounds
/// the exact product so; the plain path rounds the product first, which may give the other
/// neighbour where a b lies within half an ulp of a half-integer: |a b - k| <= 1/2 + ulp(a b)/2.
ONDREL_MATH_INLINE double nearest_integer_of_product(double a, double b) {
  return mul_add(a, b, 0x1.8p52) - 0x1.8p52;
}

/// (a.hi + a.lo) * (b.hi + b.lo), relative error about 2^-102.
ONDREL_MATH_INLINE DoubleDouble mul(DoubleDouble a, DoubleDouble b) {
  DoubleDouble p = two_prod(a.hi, b.hi);
  p.lo += mul_add(a.hi, b.lo, a.lo * b.hi);
  return fast_two_sum(p.hi, p.lo);
}

/// (a.hi + a.lo) * b.
ONDREL_MATH_INLINE DoubleDouble mul(DoubleDouble a, double b) {
  DoubleDouble p = two_prod(a.hi, b);
  p.lo = mul_add(a.lo, b, p.lo);
  return fast_two_sum(p.hi, p.lo);
}

/// (a.hi + a.lo) + (b.hi + b.lo), relative error about 2^-104 unless they nearly cancel.
ONDREL_MATH_INLINE DoubleDouble add(DoubleDouble a, DoubleDouble b) {
  DoubleDouble s = two_sum(a.hi, b.hi);
  s.lo += a.lo + b.lo;
  return fast_two_sum(s.hi, s.lo);
}

}  // namespace ondrel::math::detail
