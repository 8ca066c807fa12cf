// asinh: log(|x| + sqrt(1 + x^2)) with the sum in two doubles up to 2^26 (whose absolute error,
// 2^-104, stays far below the result even for small |x|), log(2|x|) + 1/(4x^2) past it; odd.
// The quick estimate first, then log1p of |x| + x^2 / (1 + sqrt(1 + x^2)) in two doubles, then
// the accurate path.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/math/accurate.hpp"
#include "common/math/estimates.hpp"
#include "common/math/paths.hpp"

namespace ondrel::math::ONDREL_MATH_PATH {
namespace {

using detail::DoubleDouble;
using detail::Estimate;

/// sqrt(1 + a^2) as two doubles (relative error about 2^-104) for a < 2^26: the square root of
/// the leading part, corrected by (h - s^2 + l) / (2 s), where h - s^2 is exact.
DoubleDouble hypot_one(double a) {
  const DoubleDouble square = detail::two_square(a);
  DoubleDouble radicand = detail::two_sum(1.0, square.hi);
  radicand.lo += square.lo;
  const double s = std::sqrt(radicand.hi);
  return {s, (detail::exact_remainder(radicand.hi, s, s) + radicand.lo) / (2.0 * s)};
}

/// asinh(a) for 2^-26 <= a < 2^26 by log1p(w), w = a + a^2 / (1 + sqrt(1 + a^2)) in two doubles
/// (relative error about 2^-100), in two doubles.
Estimate middle_estimate(double a) {
  const DoubleDouble square = detail::two_square(a);
  const DoubleDouble s = hypot_one(a);
  DoubleDouble denominator = detail::fast_two_sum(s.hi, 1.0);
  denominator.lo += s.lo;
  // a^2 / denominator: the quotient's leading double, then the remainder over the denominator.
  const double q = square.hi / denominator.hi;
  const double remainder = detail::exact_remainder(square.hi, q, denominator.hi) + square.lo;
  const double q_lo = detail::neg_mul_add(q, denominator.lo, remainder) / denominator.hi;
  DoubleDouble w = detail::two_sum(a, q);
  w.lo += q_lo;
  Estimate out;
  if (w.hi < 0x1p-8) {
    out = detail::log1p_series<false>(w.hi);
    detail::add_low_part(out, w.hi, w.lo);
  } else {
    DoubleDouble u = detail::two_sum(1.0, w.hi);
    u.lo += w.lo;
    u = detail::fast_two_sum(u.hi, u.lo);
    out = detail::log_estimate<false, true>(u.hi, u.lo);
  }
  out.error += 0x1p-95 * out.value.hi;
  return out;
}

/// asinh(a) = log(2a) + 1/(4a^2) - 3/(32a^4) + ... for a >= 2^26, where the third term is below
/// 2^-104 and the result above 18.
Estimate large_estimate(double a) {
  const Estimate ln = detail::log_estimate<false>(a);
  DoubleDouble value = detail::add(ln.value, DoubleDouble{detail::kLn2Hi, detail::kLn2Lo});
  value = detail::add(value, DoubleDouble{0.25 / (a * a), 0.0});
  return {value, ln.error + 0x1p-100 * value.hi};
}

/// The quick estimate: log(a + sqrt(1 + a^2)) with the sum's low part fed into log's reduced
/// argument, or log(a) + log 2 + 1/(4a^2); relative error below 2^-59 (log's, which leaves room
/// for the sum's own error, 2^-74 of the result, and the low part's second order, 2^-67.5).
Estimate quick_estimate(double a) {
  if (a < 0x1p26) {
    const DoubleDouble s = hypot_one(a);
    DoubleDouble u = detail::fast_two_sum(s.hi, a);
    u.lo += s.lo;
    const auto bits = std::bit_cast<std::uint64_t>(u.hi);
    const detail::LogReduction t = detail::reduce_for_log(bits);
    const double r = detail::kLogTable[t.index].r;
    Estimate e = detail::quick_log_estimate(t, r * (u.lo * detail::power_of_two(-t.e)));
    e.error *= 1.0 + 0x1p-10;
    return e;
  }
  Estimate e = detail::quick_log_estimate(detail::reduce_for_log(std::bit_cast<std::uint64_t>(a)));
  const DoubleDouble sum = detail::fast_two_sum(e.value.hi, detail::kLn2Hi);
  e.value = {sum.hi, (sum.lo + e.value.lo) + (detail::kLn2Lo + 0.25 / (a * a))};
  e.error = 0x1p-59 * sum.hi;
  return e;
}

[[gnu::noinline]] double refined_asinh(double a) {
  const Estimate estimate = a < 0x1p26 ? middle_estimate(a) : large_estimate(a);
  if (double rounded; detail::decided(estimate, rounded)) return rounded;
  return detail::nearest_double(detail::asinh_wide(a, estimate.value));
}

}  // namespace

double asinh(double x) noexcept {
  const double a = detail::magnitude(x);
  // asinh(a) = a - a^3/6 + ...: below 2^-26 the difference is under a quarter of a's last place
  // (±0, the subnormals and ±inf stay as they are).
  if (x != x) return x + x;
  if (!(a >= 0x1p-26 && a < std::numeric_limits<double>::infinity())) return x;
  double result;
  if (!detail::decided(quick_estimate(a), result)) result = refined_asinh(a);
  return x < 0 ? -result : result;
}

}  // namespace ondrel::math::ONDREL_MATH_PATH
