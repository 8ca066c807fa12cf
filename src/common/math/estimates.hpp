// The fast paths' common parts: log and e^r as two doubles with a bound on their error, and the
// test that decides whether such an estimate rounds the same at both ends of its error interval.
#pragma once

#include <bit>
#include <cstdint>

#include "common/math/double_double.hpp"
#include "common/math/tables.hpp"

namespace ondrel::math::detail {

/// An approximation value.hi + value.lo of an exact result, off by at most `error` (absolute).
struct Estimate {
  DoubleDouble value;
  double error;
};

/// Whether both ends of the estimate's interval round to the same double, which is then stored
/// in `out`; when not, the result may lie on either side of a rounding boundary. Rounding to
/// nearest is monotonic, so the exact result, which lies between the ends, rounds the same.
ONDREL_MATH_INLINE bool decided(const Estimate& e, double& out) {
  const double below = e.value.hi + (e.value.lo - e.error);
  const double above = e.value.hi + (e.value.lo + e.error);
  out = below;
  return below == above;
}

/// Whether v 2^e, for v = value.hi + value.lo in (0, 2) and a result below 2^-1022 (e <= -1022),
/// rounds to the same double at both ends of the estimate's interval; that double, a subnormal
/// (or 2^-1022), is then stored in `out`. The grid there is 2^-1074 whatever the binade, so in
/// units of it, w = v 2^(e + 1074) (exact scalings, w < 2^52) rounds to an integer n with the
/// fraction f = w - n: decided when f stays clear of +-1/2 by the error (and by the 2^-53 of
/// computing f). Rounding in one step: scaling a rounded v would round twice.
ONDREL_MATH_INLINE bool decided_tiny(const Estimate& v, int e, double& out) {
  const double s = std::bit_cast<double>(static_cast<std::uint64_t>(e + 1074 + 1023) << 52);
  const double w_hi = v.value.hi * s;
  const double w_lo = v.value.lo * s;
  const double error = mul_add(v.error, s, 0x1p-53);
  const double n = (w_hi + 0x1p52) - 0x1p52;  // the nearest integer: w_hi + 2^52 has no fraction bits
  const double f = (w_hi - n) + w_lo;
  double chosen = n;
  if (f - error > 0.5) {
    chosen = n + 1.0;
  } else if (f + error < -0.5) {
    chosen = n - 1.0;
  } else if (!(f - error > -0.5 && f + error < 0.5)) {
    return false;
  }
  out = std::bit_cast<double>(static_cast<std::uint64_t>(chosen));
  return true;
}

/// 2^k for an integer k in [-1022, 1023].
ONDREL_MATH_INLINE double power_of_two(int k) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

/// x = 2^e m for a positive normal x, reduced by log's table: z = r m - 1 exactly, a multiple of
/// 2^-60 below 2^-7.775 (r has eight fraction bits), so a double. The fused path has it from one
/// fused multiply-add; the plain path sums z_high = r m_hi - 1 and z_low = r (m - m_hi) for m_hi,
/// m's leading 31 bits: products of 8 by 31 and 8 by 22 bits, and a difference of numbers within
/// a factor of 2, all exact. k = e, or e + 1 from kLogRaiseFrom on. Then
/// log x = k log 2 - log r + log1p(z).
struct LogReduction {
  int index;  ///< the row of kLogTable and kLog2Table
  double z;
  /// z's leading part on the plain path, a multiple of 2^-38 below 2^-7 (at most 31 bits); z
  /// itself on the fused path
  double z_high;
  /// z's other part on the plain path, at most 30 bits below 2^-30 (0 on the fused path);
  /// z = z_high + z_low
  double z_low;
  double k;
  int e;  ///< the binade of x itself
};

ONDREL_MATH_INLINE LogReduction reduce_for_log(std::uint64_t bits) {
  const int e = static_cast<int>(bits >> 52) - 1023;
  const int index = static_cast<int>((bits >> 44) & (kLogEntries - 1));
  const LogEntry& row = kLogTable[index];
  const std::uint64_t mantissa_bits = (bits & 0x000FFFFFFFFFFFFFULL) | 0x3FF0000000000000ULL;
  const double m = std::bit_cast<double>(mantissa_bits);
#if ONDREL_MATH_FUSED
  const double z = __builtin_fma(row.r, m, -1.0);
  const double z_high = z;
  const double z_low = 0.0;
#else
  const double m_hi = std::bit_cast<double>(mantissa_bits & ~std::uint64_t{0x3FFFFF});
  const double z_high = row.r * m_hi - 1.0;
  const double z_low = row.r * (m - m_hi);
  const double z = z_high + z_low;
#endif
  // k = e + 1 exactly when index >= kLogRaiseFrom: adding (256 - kLogRaiseFrom) 2^44 to the
  // fraction carries into the exponent field just then (without a branch, which random
  // arguments would mispredict half the time).
  constexpr std::uint64_t kCarry = static_cast<std::uint64_t>(kLogEntries - kLogRaiseFrom) << 44;
  const int k = static_cast<int>((bits + kCarry) >> 52) - 1023;
  return {index, z, z_high, z_low, static_cast<double>(k), e};
}

// The error bounds of the quick estimates below count roundings in units of u = 2^-53 (a
// rounding to nearest moves v by at most u |v|), on either path (see mul_add). They rest on two
// properties of log's table rows, which tests/math/test_math_tables.py checks: |z| < 2^-7.775,
// and z^2 <= 2^-7.99 |log x| (the most at x = 1 + 2^-8, where z = x - 1); where -log r is not 0
// and k = 0, |log x| >= 2^-8.003, and for k != 0, |log x| >= 0.34 |k|.

/// log1p(z) - z for |z| < 2^-7.775 in doubles: -z^2/2 plus z^2 times the rest of the series,
/// z/3 - z^2/4 + ... + z^6/8 (in Estrin's order), which is below 2^-9.33 and so rounded to at
/// most 0.005 u z^2. The result is at most 0.502 z^2, within 1.06 u z^2 of the exact value:
/// z^2's rounding (0.502 u z^2, through -1/2 + rest), the last step's (0.502, and 0.002 for the
/// plain path's separate product), the series stopped after z^8/8 (|z|^9 / (9 (1 - |z|)) <=
/// 0.042 u z^2) and 1/3 rounded (0.001).
ONDREL_MATH_INLINE double log1p_tail(double z) {
  constexpr double kC3 = 0x1.5555555555555p-2, kC4 = -0.25, kC5 = 0x1.999999999999ap-3,
                   kC6 = -0x1.5555555555555p-3, kC7 = 0x1.2492492492492p-3, kC8 = -0.125;
  const double z2 = z * z;
  const double z4 = z2 * z2;
  const double rest = mul_add(z4, mul_add(z2, kC8, mul_add(z, kC7, kC6)),
                              mul_add(z2, mul_add(z, kC5, kC4), z * kC3));
  return mul_add(z2, rest, -0.5 * z2);
}

/// log x for a positive normal x in doubles, relative error below 2^-59: the first of log's
/// three tries, decided for all but about one argument in fifty. k log 2 and -log r's high part
/// (multiples of 2^-42 below 2^10) sum exactly, and so does that sum with z, as hi + lo (a fast
/// sum: the table's script checks that -log r exceeds |z| where it is not 0); the small
/// parts (lo, the table's low part and log 2's) are added first, then the tail of log1p. The tail
/// is within 1.06 u z^2; adding it and the decision's own rounding of the low part add 0.502 u z^2
/// each: 2.07 u z^2 <= 2^-59.94 |log x|. The small parts (at most 2^-43 + |k| 2^-44 + u |hi|),
/// their roundings, the table's last bits (2^-97) and log 2's (|k| 2^-98) stay below 2^-85
/// |log x|, and hi lies within 2^-8.9 of log x, so 2^-59 |hi| covers the whole.
ONDREL_MATH_INLINE Estimate quick_log_estimate(const LogReduction& t, double z_lo = 0.0) {
  const LogEntry& row = kLogTable[t.index];
  const DoubleDouble sum = fast_two_sum(mul_add(t.k, kLn2Exact, row.minus_log_hi), t.z);
  double small = mul_add(t.k, kLn2Rest, row.minus_log_lo) + sum.lo;
  // A low part of z (|z_lo| <= 2^-52) enters through the derivative 1 / (1 + z) = 1 - z + z^2
  // - ..., to within |z_lo z^3| <= 2^-67.5 |log x| and z_lo^2 / 2, both far inside the bound.
  if (z_lo != 0.0) small = mul_add(z_lo, mul_add(t.z, t.z, 1.0 - t.z), small);
  return {{sum.hi, small + log1p_tail(t.z)}, 0x1p-59 * magnitude(sum.hi)};
}

/// log2 x the same way: k - log2 r + (z + tail) / log 2, relative error below 2^-59. z / log 2 is
/// z c exactly as two doubles, plus z (1 / log 2 - c): the fused path takes c = kInvLn2Hi, with
/// a fused product; the plain path c, kInvLn2Hi's leading 21 bits, times z_high and z_low,
/// exact products, and z (kInvLn2Hi - c), at most 2^-21.3 |z|. The tail's error times 1 / log 2
/// (1.53 u z^2), the tail times kInvLn2Hi for 1 / log 2 (0.092 u z^2), the rounding that adds it
/// (0.725 u z^2, the plain path another 0.725 for its product) and the decision's (0.725 u z^2)
/// come to 3.07 u z^2 (plain 3.79) <= 2^-59.90 (plain 2^-59.60) |log2 x|, as z^2 <= 2^-7.99 log 2
/// |log2 x|; the small parts add less than 2^-72 |log2 x|. The sum with k and the table's high
/// part is exact: a multiple of 2^-42 below 2^11, and |k - log2 r| exceeds |z c| where it is not
/// 0 (the table's script checks |log r| > 1.01 |log1p z|).
ONDREL_MATH_INLINE Estimate quick_log2_estimate(const LogReduction& t) {
  const double z = t.z;
  const Log2Entry& row = kLog2Table[t.index];
#if ONDREL_MATH_FUSED
  const DoubleDouble first = two_prod(z, kInvLn2Hi);
  const double first_rest = z * kInvLn2Lo;
#else
  constexpr double kInvLn2Short =
      std::bit_cast<double>(std::bit_cast<std::uint64_t>(kInvLn2Hi) & ~std::uint64_t{0xFFFFFFFF});
  constexpr double kInvLn2Rest = kInvLn2Hi - kInvLn2Short;  // exact
  const DoubleDouble first = two_sum(t.z_high * kInvLn2Short, t.z_low * kInvLn2Short);
  const double first_rest = mul_add(z, kInvLn2Rest, z * kInvLn2Lo);
#endif
  const DoubleDouble sum = fast_two_sum(t.k + row.minus_log2_hi, first.hi);
  const double small = (row.minus_log2_lo + sum.lo) + (first.lo + first_rest);
  return {{sum.hi, mul_add(log1p_tail(z), kInvLn2Hi, small)}, 0x1p-59 * magnitude(sum.hi)};
}

/// log1p(z) for |z| < 2^-7.775 by its Taylor series, with the absolute error of the evaluation in
/// units of |z|: below 2^-67. z - z^2/2 is exact as two doubles; the cubic and later terms,
/// z^3 (1/3 - z/4 + ... + z^6/9), are computed in doubles: z^3 rounded twice, the polynomial's
/// three roundings near 1/3 and their product's come to 1.76 u |z|^3 <= 2^-67.74 |z| (u = 2^-53,
/// z^2 < 2^-15.55), adding them to the low part twice to 0.67 u |z|^3 <= 2^-69.13 |z|, 1/3
/// rounded to 2^-71.1 |z| and the series stopped after z^9/9 to 2^-73.3 |z|: 2^-67.16 |z| in
/// all. `Precise` computes the cubic and quartic terms in two doubles too and goes on to z^12/12,
/// down to 2^-79 of z, which pow needs once y log x amplifies the error. The tails are evaluated
/// in Estrin's order, which shortens the chain of dependent operations; the fused path's steps
/// round once where the plain path's round twice.
template <bool Precise>
ONDREL_MATH_INLINE Estimate log1p_series(double z) {
  constexpr double kC4 = -0.25, kC5 = 0x1.999999999999ap-3, kC6 = -0x1.5555555555555p-3,
                   kC7 = 0x1.2492492492492p-3, kC8 = -0.125, kC9 = 0x1.c71c71c71c71cp-4;
  const DoubleDouble square = two_square(z);
  DoubleDouble sum = fast_two_sum(z, -0.5 * square.hi);
  double low = -0.5 * square.lo;
  double error_per_z;
  const double z2 = square.hi;
  const double z4 = z2 * z2;
  if constexpr (Precise) {
    // z^3/3 and z^4/4 in two doubles each (a double's rounding of z^4/4 alone is 2^-77 of z).
    constexpr double kThirdHi = 0x1.5555555555555p-2, kThirdLo = 0x1.5555555555555p-56;
    constexpr double kC10 = -0.1, kC11 = 0x1.745d1745d1746p-4, kC12 = -0x1.5555555555555p-4;
    const DoubleDouble cube = two_prod(z, square.hi);  // z^3 less z * square.lo
    DoubleDouble third = two_prod(cube.hi, kThirdHi);
    third.lo += mul_add(cube.hi, kThirdLo, mul_add(z, square.lo, cube.lo) * kThirdHi);
    const DoubleDouble fourth = two_square(square.hi);  // z^4 less 2 z^2 square.lo
    const double fourth_lo = mul_add(2.0 * square.hi, square.lo, fourth.lo);
    const double tail = fourth.hi * z *
                        mul_add(z4, mul_add(z2, mul_add(z, kC12, kC11), mul_add(z, kC10, kC9)),
                                mul_add(z2, mul_add(z, kC8, kC7), mul_add(z, kC6, kC5)));
    const DoubleDouble head = two_sum(sum.hi, third.hi);
    const DoubleDouble next = two_sum(head.hi, kC4 * fourth.hi);
    sum.hi = next.hi;
    low += mul_add(kC4, fourth_lo, sum.lo + head.lo + next.lo + third.lo) + tail;
    error_per_z = 0x1p-79;
  } else {
    constexpr double kC3 = 0x1.5555555555555p-2;
    const double cube = z * z2;
    low += mul_add(cube,
                   mul_add(z4, mul_add(z2, kC9, mul_add(z, kC8, kC7)),
                           mul_add(z2, mul_add(z, kC6, kC5), mul_add(z, kC4, kC3))),
                   sum.lo);
    error_per_z = 0x1p-67;
  }
  const DoubleDouble value = fast_two_sum(sum.hi, low);
  return {value, error_per_z * magnitude(z)};
}

/// log1p(z + z_lo) from log1p(z) for |z_lo| <= 2^-52 |z|, or for z_lo at most 2^-52 where the
/// result is at least 2^-9: z_lo enters through the derivative 1 / (1 + z) = 1 - z + z^2 - z^3.
ONDREL_MATH_INLINE void add_low_part(Estimate& e, double z, double z_lo) {
  e.value.lo = mul_add(z_lo, neg_mul_add(z, neg_mul_add(z, 1.0 - z, 1.0), 1.0), e.value.lo);
}

/// log(x + x_lo) for a positive finite x (subnormal included) and |x_lo| <= 2^-52 x, where
/// 1/2 <= x when x_lo is not zero (WithLow), by reduce_for_log: log x = k log 2 - log r +
/// log1p(z) with z exact.
template <bool Precise, bool WithLow = false>
ONDREL_MATH_INLINE Estimate log_estimate(double x, double x_lo = 0.0) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  int shift = 0;
  if ((bits >> 52) == 0) [[unlikely]] {  // subnormal: scale into the normal range first
    bits = std::bit_cast<std::uint64_t>(x * 0x1p52);
    shift = 52;
  }
  LogReduction t = reduce_for_log(bits);
  t.k -= shift;
  t.e -= shift;
  const LogEntry& row = kLogTable[t.index];
  Estimate series = log1p_series<Precise>(t.z);
  if constexpr (WithLow) {
    // (Past 2^1000, x_lo moves the result by less than 2^-1000: left out.)
    if (t.e < 1000) add_low_part(series, t.z, row.r * (x_lo * power_of_two(-t.e)));
  }
  // k kLn2Exact and the table's high part are multiples of 2^-42 below 2^10, so their sum is
  // exact; it exceeds |log1p z| unless it is 0 (r = 1 or 2r = 1, k = 0; the table's script
  // checks the rest), as the fast sum needs.
  const DoubleDouble sum = fast_two_sum(mul_add(t.k, kLn2Exact, row.minus_log_hi), series.value.hi);
  const double low = mul_add(t.k, kLn2Rest, sum.lo + row.minus_log_lo) + series.value.lo;
  const DoubleDouble value = fast_two_sum(sum.hi, low);
  // The table (2^-97, below 2^-88 of the result where -log r is not 0: then |log x| >= 2^-9),
  // log 2's two parts (2^-97 of k log 2) and the sums (a few 2^-105 of the result): 2^-87 of the
  // result covers them.
  return {value, series.error + 0x1p-87 * magnitude(value.hi)};
}

/// 2^(j/128) e^r as two doubles for k = 128 i + j (the caller scales by 2^i) and |r| <= 2^-8,
/// relative error below 2^-72: the series stops after r^7/7! (2^-83); the quartic and later
/// terms in doubles (2^-80); the table (2^-106); the sums (2^-104).
ONDREL_MATH_INLINE Estimate exp_estimate(DoubleDouble r, std::int64_t k) {
  const ExpEntry& row = kExpTable[k & (kExpEntries - 1)];
  const double rh = r.hi;
  const DoubleDouble square = two_square(rh);
  const double tail =
      rh * square.hi *
      mul_add(rh,
              mul_add(rh,
                      mul_add(rh, mul_add(rh, 0x1.a01a01a01a01ap-13, 0x1.6c16c16c16c17p-10),
                              0x1.1111111111111p-7),
                      0x1.5555555555555p-5),
              0x1.5555555555555p-3);
  DoubleDouble q = fast_two_sum(rh, 0.5 * square.hi);
  q.lo += mul_add(rh, r.lo, mul_add(0.5, square.lo, r.lo)) + tail;
  // 2^(j/128) (1 + q) = hi + (hi q + lo (1 + q)).
  const DoubleDouble product = two_prod(row.hi, q.hi);
  const DoubleDouble head = fast_two_sum(row.hi, product.hi);
  const double low = mul_add(row.lo, q.hi, mul_add(row.hi, q.lo, head.lo + product.lo) + row.lo);
  const DoubleDouble value = fast_two_sum(head.hi, low);
  return {value, 0x1p-72 * value.hi};
}

/// (e^r - 1 - r) / r^2 = 1/2 + r/6 + ... + r^4/720 for |r| < 2^-8.5, in doubles, rounded twice
/// near 1/2 (2^-54 each). Times r^2 (rounded), with that product's rounding and the series stopped
/// after r^6/6! (r^7/7! < 2^-71.8), within 2^-68.8 of e^r - 1 - r.
ONDREL_MATH_INLINE double expm1_series(double r, double r2) {
  return mul_add(
      r2,
      mul_add(r2, 0x1.6c16c16c16c17p-10, mul_add(r, 0x1.1111111111111p-7, 0x1.5555555555555p-5)),
      mul_add(r, 0x1.5555555555555p-3, 0.5));
}

/// 2^(j/128) e^(r + r_lo) in doubles for k = 128 i + j (the caller scales by 2^i), |r| < 2^-8.5
/// and |r_lo| <= 2^-60, relative error below 2^-59 where r + r_lo lies within 2^-61.5 of the
/// exact reduced argument: the first of exp's tries. With T = 2^(j/128) = T_hi + T_lo and
/// q = e^r - 1 + r_lo (below 2^-8.49), the estimate is T_hi + (T_hi q + T_lo). In units of 2^-62
/// of the result: the argument's error, up to 1.41; q's final rounding and its tail's, 1.02 (with
/// r_lo for r_lo e^r); the product T_hi q and the sum with T_lo, 1.42 each where T |q| >= 2^-8
/// (T >= 1.41), 1.003 / T below (the fused path rounds the two once); T_lo q left out, 1.42 / T;
/// the decision's rounding of the low part, as the product's. That is at most 7.71 (the fused
/// path 6.29, both at T = 1.41) where 2^-59 T_hi is at least 7.97 of them.
ONDREL_MATH_INLINE Estimate quick_exp_estimate(double r, double r_lo, std::int64_t k) {
  const ExpEntry& row = kExpTable[k & (kExpEntries - 1)];
  const double r2 = r * r;
  const double q = r + mul_add(r2, expm1_series(r, r2), r_lo);
  return {{row.hi, mul_add(row.hi, q, row.lo)}, 0x1p-59 * row.hi};
}

/// The same for r alone, r within 2^-61.5 of the reduced argument.
ONDREL_MATH_INLINE Estimate quick_exp_estimate(double r, std::int64_t k) {
  const ExpEntry& row = kExpTable[k & (kExpEntries - 1)];
  const double r2 = r * r;
  const double q = mul_add(r2, expm1_series(r, r2), r);
  return {{row.hi, mul_add(row.hi, q, row.lo)}, 0x1p-59 * row.hi};
}

/// log 2 / 128's second and third parts in one double, rounded once (2^-96): for the fused path,
/// which subtracts k times it from x - k kLn2By128[0] in one fused multiply-add, exact product
/// and all.
inline constexpr double kLn2By128Tail = kLn2By128[1] + kLn2By128[2];

/// x = k log(2)/128 + r for |x| <= 746: k the nearest integer to x 128/log 2 and r as two doubles.
/// x - k c1 is exact (k c1 is, and the two lie within a factor of 2 of each other, or k = 0).
ONDREL_MATH_INLINE DoubleDouble reduce_by_ln2_over_128(double x, double x_lo, double& k_out) {
  const double k = nearest_integer_of_product(x, kInvLn2By128);
  DoubleDouble r = two_sum(neg_mul_add(k, kLn2By128[0], x), -k * kLn2By128[1]);
  r.lo += neg_mul_add(k, kLn2By128[2], x_lo);
  k_out = k;
  // x_lo can reach 2^-45 (pow's y log x near 700): renormalised, the series may treat r.lo as
  // first order.
  return two_sum(r.hi, r.lo);
}

}  // namespace ondrel::math::detail
