// pow: C's special values, then e^(y log x): log x in two doubles (2^-68) with the quick e^r,
// then log x to 2^-79 with e^r in two doubles, and, for results neither decides, the exact
// powers (which may be midpoints) before the accurate path.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/checked_arithmetic.hpp"
#include "common/math/accurate.hpp"
#include "common/math/estimates.hpp"
#include "common/math/paths.hpp"

namespace ondrel::math::ONDREL_MATH_PATH {
namespace {

using detail::DoubleDouble;
using detail::Estimate;
using detail::Wide;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool is_integer(double y) {
  const double a = detail::magnitude(y);
  if (a >= 0x1p52) return true;
  return static_cast<double>(static_cast<std::int64_t>(y)) == y;
}

bool is_odd_integer(double y) {
  const double a = detail::magnitude(y);
  if (a >= 0x1p53 || !is_integer(y)) return false;
  return (static_cast<std::int64_t>(y) & 1) != 0;
}

/// A positive finite double as odd * 2^exponent.
struct Dyadic {
  std::uint64_t odd;
  int exponent;
};

Dyadic dyadic_of(double a) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(a);
  const int biased = static_cast<int>(bits >> 52);
  std::uint64_t significand = bits & 0x000FFFFFFFFFFFFFULL;
  int exponent = -1074;
  if (biased != 0) {
    significand |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  const int zeros = std::countr_zero(significand);
  return {significand >> zeros, exponent + zeros};
}

/// (odd 2^exponent)^n rounded, where it has at most 54 significant bits (a double, or a midpoint
/// between two, or either of those scaled into the subnormals); nothing otherwise. Rounding the
/// exact value is then decided by its own bits.
std::optional<double> exact_integer_power(Dyadic d, std::int64_t n) {
  if (n < 0 && d.odd != 1) return std::nullopt;  // 1 / odd^|n| is no dyadic fraction
  std::uint64_t power = 1;
  if (d.odd != 1) {
    for (std::int64_t i = 0; i < n; ++i) {
      const std::optional<std::uint64_t> next = checked_product(power, d.odd);
      if (!next || *next >= (std::uint64_t{1} << 54)) return std::nullopt;
      power = *next;
    }
  }
  // |exponent n| past 2200 is far beyond the range, where the value is 0 or infinite.
  const std::int64_t bound = 2200;
  std::int64_t scale = 0;
  if (d.exponent != 0) {
    const std::optional<std::int64_t> product =
        n > bound || n < -bound ? std::nullopt : checked_product<std::int64_t>(d.exponent, n);
    if (!product || *product > bound || *product < -bound) {
      const bool huge = (d.exponent > 0) == (n > 0);
      return huge ? kInfinity : 0.0;
    }
    scale = *product;
  }
  return detail::nearest_double(detail::scaled(detail::wide_of_integer(power), static_cast<int>(scale)));
}

/// x^y exactly rounded where it is a dyadic of at most 54 significant bits: y an integer, or
/// y = a / 2^j with x a 2^j-th power.
std::optional<double> exact_power(double x, double y) {
  Dyadic d = dyadic_of(x);
  const double ay = detail::magnitude(y);
  if (ay >= 0x1p62) return std::nullopt;  // only reached for x near 1, whose powers are inexact
  if (is_integer(y)) return exact_integer_power(d, static_cast<std::int64_t>(y));
  // y = a 2^-j with a odd.
  const Dyadic yd = dyadic_of(ay);
  const int j = -yd.exponent;
  const auto a = static_cast<std::int64_t>(yd.odd) * (y < 0 ? -1 : 1);
  if (j > 60 || d.exponent % (std::int64_t{1} << j) != 0) return std::nullopt;
  // Each square root of an odd square below 2^53 is exact in IEEE arithmetic.
  for (int step = 0; step < j; ++step) {
    if (d.odd == 1) break;
    const auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(d.odd)));
    if (root * root != d.odd) return std::nullopt;
    d.odd = root;
  }
  if (d.odd != 1 && j > 5) return std::nullopt;  // 3^64 already exceeds 2^53
  d.exponent = static_cast<int>(d.exponent / (std::int64_t{1} << j));
  return exact_integer_power(d, a);
}

/// y log x as two doubles: y times log x's leading part exactly (a fused product on the fused
/// path; on the plain path by halves of it when y is a small integer, 26 bits times 27 bits being
/// exact, else by Dekker's product), and y times its low part, below 2^-52 of it, rounded into
/// the low part: 2^-104 of the result.
ONDREL_MATH_INLINE DoubleDouble times_log(double y, DoubleDouble ln) {
  if (!detail::kFused && detail::magnitude(y) < 0x1p26 &&
      static_cast<double>(static_cast<std::int64_t>(y)) == y) {
    const double high = std::bit_cast<double>(std::bit_cast<std::uint64_t>(ln.hi) &
                                              0xFFFFFFFFFC000000ULL);  // 27 significant bits
    // y high and y (ln.hi - high) are exact, so is their sum as two doubles; y ln.lo, below 2^-52
    // of it, joins the low part (rounding them together first would lose ln.lo's last bits).
    const DoubleDouble sum = detail::two_sum(y * high, y * (ln.hi - high));
    return detail::fast_two_sum(sum.hi, sum.lo + y * ln.lo);
  }
  DoubleDouble t = detail::two_prod(y, ln.hi);
  t.lo = detail::mul_add(y, ln.lo, t.lo);
  return detail::fast_two_sum(t.hi, t.lo);
}

/// x^y for positive finite x other than 1 and finite non-zero y, given log x within
/// `ln.error`: y log x = k log(2)/128 + r, and e^r 2^(k/128) from the quick estimate (`Quick`) or
/// the one in two doubles. An error d in the exponent moves e^t by the factor e^d, close to 1 + d.
template <bool Quick>
ONDREL_MATH_INLINE bool decided_power(double y, const Estimate& ln, double& out) {
  const DoubleDouble t = times_log(y, ln.value);
  // The quick estimate where the result is normal; the other down through the subnormals.
  if (!(t.hi >= (Quick ? -708.0 : -746.0) && t.hi <= 709.0)) return false;
  const double exponent_error =
      detail::mul_add(detail::magnitude(y), ln.error, 0x1p-100 * detail::magnitude(t.hi)) *
      (1.0 + 0x1p-20);
  double k = 0;
  Estimate e;
  if constexpr (Quick) {
    // r within 2^-61 + 2^-79 of t - k log(2)/128, as exp reduces (see exp.cpp) but for the two
    // roundings that take in t.lo: past the quick estimate's 2^-61.5 by less than the 2^-61 added
    // (which also covers the roundings of the error itself).
    k = detail::nearest_integer_of_product(t.hi, detail::kInvLn2By128);
    const double exact = detail::neg_mul_add(k, detail::kLn2By128[0], t.hi);
#if ONDREL_MATH_FUSED
    const double r = detail::neg_mul_add(k, detail::kLn2By128Tail, exact) + t.lo;
#else
    const double r = detail::neg_mul_add(k, detail::kLn2By128[1], exact) +
                     detail::neg_mul_add(k, detail::kLn2By128[2], t.lo);
#endif
    e = detail::quick_exp_estimate(r, static_cast<std::int64_t>(k));
    e.error = detail::mul_add(exponent_error + 0x1p-61, e.value.hi, e.error);
  } else {
    const DoubleDouble r = detail::reduce_by_ln2_over_128(t.hi, t.lo, k);
    e = detail::exp_estimate(r, static_cast<std::int64_t>(k));
    e.error = detail::mul_add(exponent_error, e.value.hi, e.error);
  }
  const int scale = static_cast<int>(static_cast<std::int64_t>(k) >> 7);
  if (!Quick && (scale < -1022 || (scale == -1022 && e.value.hi < 1.0))) {
    return detail::decided_tiny(e, scale, out);
  }
  double rounded;
  if (!detail::decided(e, rounded)) return false;
  out = rounded * detail::power_of_two(scale);
  return true;
}

/// The tries after the quick one: log to 2^-79 and e^r in two doubles, then the exact powers
/// (midpoints among them), then the accurate path.
[[gnu::noinline]] double refined_pow(double x, double y) {
  const Estimate ln = detail::log_estimate<true>(x);
  if (double result; decided_power<false>(y, ln, result)) return result;
  if (const auto exact = exact_power(x, y)) return *exact;
  const Wide ln_wide = detail::log_wide(detail::wide_of(x), ln.value);
  return detail::nearest_double(detail::exp_wide(ln_wide * detail::wide_of(y)));
}

ONDREL_MATH_INLINE double positive_pow(double x, double y) {
  const Estimate ln = detail::log_estimate<false>(x);
  const double t_estimate = y * ln.value.hi;
  // e^710 overflows and e^-746 rounds to 0, whatever the last bits of log x.
  if (t_estimate > 710.0) return kInfinity;
  if (t_estimate < -746.0) return 0.0;
  if (double result; decided_power<true>(y, ln, result)) return result;
  return refined_pow(x, y);
}


[[gnu::noinline]] double special_pow(double x, double y) {
  if (y == 0.0 || x == 1.0) return 1.0;  // even for a NaN in the other argument
  if (x != x || y != y) return x + y;
  const double ax = detail::magnitude(x);
  const double ay = detail::magnitude(y);
  const bool odd = is_odd_integer(y);
  if (ay == kInfinity) {
    if (ax == 1.0) return 1.0;  // (-1)^±inf
    return (ax < 1.0) == (y < 0) ? kInfinity : 0.0;
  }
  if (x == 0.0) {
    if (y < 0) return odd ? 1.0 / x : kInfinity;
    return odd ? x : 0.0;
  }
  if (ax == kInfinity) {
    if (x > 0) return y < 0 ? 0.0 : kInfinity;
    if (y < 0) return odd ? -0.0 : 0.0;
    return odd ? -kInfinity : kInfinity;
  }
  if (x < 0 && !is_integer(y)) return std::numeric_limits<double>::quiet_NaN();
  const double magnitude = positive_pow(ax, y);
  return x < 0 && odd ? -magnitude : magnitude;
}

}  // namespace

double pow(double x, double y) noexcept {
  // The common case in two integer comparisons: x positive, normal and not 1, y finite and not 0.
  const auto x_bits = std::bit_cast<std::uint64_t>(x);
  const auto y_bits = std::bit_cast<std::uint64_t>(y);
  const bool x_plain = x_bits - 0x0010000000000000ULL < 0x7FE0000000000000ULL && x != 1.0;
  const bool y_plain = (y_bits << 1) - 1 < 0xFFDFFFFFFFFFFFFFULL;  // not ±0, ±inf or NaN
  if (x_plain && y_plain) [[likely]] return positive_pow(x, y);
  return special_pow(x, y);
}

}  // namespace ondrel::math::ONDREL_MATH_PATH
