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

#define ONDREL_MATH_INLINE [[gnu::always_inline]] inline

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
  const double error = v.error * s + 0x1p-53;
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

/// x = 2^e m for a positive normal x, reduced by log's table: z = r m - 1 exactly (r, with eight
/// fraction bits, times m's top 45 bits and times its other 8 bits are exact products, and their
/// sum, a multiple of 2^-60 below 2^-7.7, is a double), k = e, or e + 1 from kLogRaiseFrom on.
/// Then log x = k log 2 - log r + log1p(z).
struct LogReduction {
  int index;  ///< the row of kLogTable and kLog2Table
  double z;
  double z_high;  ///< r times m's top 45 bits, less 1: a multiple of 2^-52 below 2^-7.7
  double z_low;   ///< r times m's other bits, below 2^-44: z = z_high + z_low exactly
  double k;
  int e;  ///< the binade of x itself
};

ONDREL_MATH_INLINE LogReduction reduce_for_log(std::uint64_t bits) {
  const int e = static_cast<int>(bits >> 52) - 1023;
  const int index = static_cast<int>((bits >> 44) & (kLogEntries - 1));
  const LogEntry& row = kLogTable[index];
  const std::uint64_t mantissa_bits = (bits & 0x000FFFFFFFFFFFFFULL) | 0x3FF0000000000000ULL;
  const double m = std::bit_cast<double>(mantissa_bits);
  const double m_hi = std::bit_cast<double>(mantissa_bits & ~std::uint64_t{0xFF});
  const double z_high = row.r * m_hi - 1.0;
  const double z_low = row.r * (m - m_hi);
  const double z = z_high + z_low;
  // k = e + 1 exactly when index >= kLogRaiseFrom: adding (256 - kLogRaiseFrom) 2^44 to the
  // fraction carries into the exponent field just then (without a branch, which random
  // arguments would mispredict half the time).
  constexpr std::uint64_t kCarry = static_cast<std::uint64_t>(kLogEntries - kLogRaiseFrom) << 44;
  const int k = static_cast<int>((bits + kCarry) >> 52) - 1023;
  return {index, z, z_high, z_low, static_cast<double>(k), e};
}

/// log x for a positive normal x in doubles, relative error below 2^-59: the first of log's
/// three tries, decided for all but about one argument in fifty. log1p(z) = z + z^2 P(z)
/// (the series stops after z^8/8, 2^-65 of z) where z^2 P(z), at most 2^-8.7 of z, is rounded
/// once more than z (2^-62.7 of z); k log 2 and -log r's high part sum exactly, and the result
/// is at least |z|; the table's low part and log 2's (2^-87 of the result) and the sums' last
/// roundings make up the rest.
ONDREL_MATH_INLINE Estimate quick_log_estimate(const LogReduction& t, double z_lo = 0.0) {
  constexpr double kC2 = -0.5, kC3 = 0x1.5555555555555p-2, kC4 = -0.25, kC5 = 0x1.999999999999ap-3,
                   kC6 = -0x1.5555555555555p-3, kC7 = 0x1.2492492492492p-3, kC8 = -0.125;
  const double z = t.z;
  const double z2 = z * z;
  const double z4 = z2 * z2;
  double tail =
      z2 * (((kC2 + z * kC3) + z2 * (kC4 + z * kC5)) + z4 * ((kC6 + z * kC7) + z2 * kC8));
  // A low part of z (|z_lo| <= 2^-52) enters through the derivative 1 / (1 + z).
  if (z_lo != 0.0) tail += z_lo * (1.0 - z);
  const LogEntry& row = kLogTable[t.index];
  // k kLn2Exact and the table's high part are multiples of 2^-42 below 2^10: their sum is exact.
  const DoubleDouble sum = fast_two_sum(t.k * kLn2Exact + row.minus_log_hi, z);
  const double low = (row.minus_log_lo + t.k * kLn2Rest) + (sum.lo + tail);
  return {{sum.hi, low}, 0x1p-59 * magnitude(sum.hi)};
}

/// log2 x the same way: k - log2 r + log1p(z) / log 2, relative error below 2^-59. z / log 2 is
/// z c8 + z (1 / log 2 - c8) for c8, 1 / log 2 rounded to 8 bits: z c8 exactly as two doubles
/// (z_high c8 and z_low c8 are exact products), and the rest, at most 2^-8.5 of z, rounded like
/// the series' tail.
ONDREL_MATH_INLINE Estimate quick_log2_estimate(const LogReduction& t) {
  constexpr double kC2 = -0.5, kC3 = 0x1.5555555555555p-2, kC4 = -0.25, kC5 = 0x1.999999999999ap-3,
                   kC6 = -0x1.5555555555555p-3, kC7 = 0x1.2492492492492p-3, kC8 = -0.125;
  constexpr double kInvLn2Short = 0x1.72p0;
  constexpr double kInvLn2Rest = kInvLn2Hi - kInvLn2Short;  // exact
  const double z = t.z;
  const double z2 = z * z;
  const double z4 = z2 * z2;
  const double tail =
      z2 * (((kC2 + z * kC3) + z2 * (kC4 + z * kC5)) + z4 * ((kC6 + z * kC7) + z2 * kC8));
  const Log2Entry& row = kLog2Table[t.index];
  const DoubleDouble first = two_sum(t.z_high * kInvLn2Short, t.z_low * kInvLn2Short);
  // k and the table's high part, a multiple of 2^-42, sum exactly.
  const DoubleDouble sum = fast_two_sum(t.k + row.minus_log2_hi, first.hi);
  const double rest = first.lo + (z * kInvLn2Rest + (z * kInvLn2Lo + tail * kInvLn2Hi));
  const double low = row.minus_log2_lo + (sum.lo + rest);
  return {{sum.hi, low}, 0x1p-59 * magnitude(sum.hi)};
}

/// log1p(z) for |z| <= 2^-7.7 by its Taylor series, with the absolute error of the evaluation in
/// units of |z|: below 2^-68 (the series stops after z^9/9, 2^-73 of z; the cubic and later
/// terms are computed in doubles, 2^-70 of z). `Precise` computes the cubic and quartic terms in
/// two doubles too and goes on to z^12/12, down to 2^-79 of z, which pow needs once y log x
/// amplifies the error. The tails are evaluated in Estrin's order, which shortens the chain of
/// dependent operations.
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
    third.lo += cube.hi * kThirdLo + (cube.lo + z * square.lo) * kThirdHi;
    const DoubleDouble fourth = two_square(square.hi);  // z^4 less 2 z^2 square.lo
    const double fourth_lo = fourth.lo + 2.0 * square.hi * square.lo;
    const double tail = fourth.hi * z *
                        (((kC5 + z * kC6) + z2 * (kC7 + z * kC8)) +
                         z4 * ((kC9 + z * kC10) + z2 * (kC11 + z * kC12)));
    const DoubleDouble head = two_sum(sum.hi, third.hi);
    const DoubleDouble next = two_sum(head.hi, kC4 * fourth.hi);
    sum.hi = next.hi;
    low += sum.lo + head.lo + next.lo + third.lo + kC4 * fourth_lo + tail;
    error_per_z = 0x1p-79;
  } else {
    constexpr double kC3 = 0x1.5555555555555p-2;
    const double cube = z * z2;
    low += sum.lo + cube * (((kC3 + z * kC4) + z2 * (kC5 + z * kC6)) +
                            z4 * ((kC7 + z * kC8) + z2 * kC9));
    error_per_z = 0x1p-68;
  }
  const DoubleDouble value = fast_two_sum(sum.hi, low);
  return {value, error_per_z * magnitude(z)};
}

/// log1p(z + z_lo) from log1p(z) for |z_lo| <= 2^-52 |z|, or for z_lo at most 2^-52 where the
/// result is at least 2^-9: z_lo enters through the derivative 1 / (1 + z) = 1 - z + z^2 - z^3.
ONDREL_MATH_INLINE void add_low_part(Estimate& e, double z, double z_lo) {
  e.value.lo += z_lo * (1.0 - z * (1.0 - z * (1.0 - z)));
}

/// log(x + x_lo) for a positive finite x (subnormal included) and |x_lo| <= 2^-52 x, where
/// 1/2 <= x when x_lo is not zero (WithLow). x = 2^e m with m in [1, 2); the table's r (eight
/// fraction bits) makes z = r m - 1 small and exact: r times m's top 45 bits and r times its
/// other 8 bits are exact products, and their sum, a multiple of 2^-60 below 2^-7, is a double.
/// Then log x = e log 2 - log r + log1p(z).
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
  const DoubleDouble sum = fast_two_sum(t.k * kLn2Exact + row.minus_log_hi, series.value.hi);
  const double low = sum.lo + row.minus_log_lo + t.k * kLn2Rest + series.value.lo;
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
      (0x1.5555555555555p-3 +
       rh * (0x1.5555555555555p-5 +
             rh * (0x1.1111111111111p-7 + rh * (0x1.6c16c16c16c17p-10 + rh * 0x1.a01a01a01a01ap-13))));
  DoubleDouble q = fast_two_sum(rh, 0.5 * square.hi);
  q.lo += r.lo + 0.5 * square.lo + rh * r.lo + tail;
  // 2^(j/128) (1 + q) = hi + (hi q + lo (1 + q)).
  const DoubleDouble product = two_prod(row.hi, q.hi);
  const DoubleDouble head = fast_two_sum(row.hi, product.hi);
  const double low = head.lo + product.lo + row.hi * q.lo + row.lo + row.lo * q.hi;
  const DoubleDouble value = fast_two_sum(head.hi, low);
  return {value, 0x1p-72 * value.hi};
}

/// 2^(j/128) e^r in doubles for k = 128 i + j (the caller scales by 2^i) and |r| <= 2^-8.4 given
/// as a double within 2^-62 of the exact reduced argument, relative error below 2^-59: the first
/// of exp's tries. e^r - 1 = r + r^2 Q(r) (the series stops after r^6/6!, 2^-66), r^2 Q(r)
/// rounded (2^-70), 2^(j/128) q rounded (2^-62) and the table's low part added.
ONDREL_MATH_INLINE Estimate quick_exp_estimate(double r, std::int64_t k) {
  const ExpEntry& row = kExpTable[k & (kExpEntries - 1)];
  const double r2 = r * r;
  const double q = r + r2 * ((0.5 + r * 0x1.5555555555555p-3) +
                             r2 * (0x1.5555555555555p-5 + r * 0x1.1111111111111p-7 +
                                   r2 * 0x1.6c16c16c16c17p-10));
  const double low = row.hi * q + row.lo;
  return {{row.hi, low}, 0x1p-59 * row.hi};
}

/// x = k log(2)/128 + r for |x| <= 746: k the nearest integer to x 128/log 2 and r as two doubles.
/// x - k c1 is exact (k c1 is, and the two lie within a factor of 2 of each other, or k = 0).
ONDREL_MATH_INLINE DoubleDouble reduce_by_ln2_over_128(double x, double x_lo, double& k_out) {
  const double k = nearest_integer(x * kInvLn2By128);
  DoubleDouble r = two_sum(x - k * kLn2By128[0], -k * kLn2By128[1]);
  r.lo += x_lo - k * kLn2By128[2];
  k_out = k;
  // x_lo can reach 2^-45 (pow's y log x near 700): renormalised, the series may treat r.lo as
  // first order.
  return two_sum(r.hi, r.lo);
}

}  // namespace ondrel::math::detail
