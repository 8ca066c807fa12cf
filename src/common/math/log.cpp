// log, log2 and log1p. Each tries the quick estimate, then the one in two doubles, then the
// accurate path, stopping at the first that decides the rounding; the later tries live in
// functions of their own so that the common case stays short.
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/math/accurate.hpp"
#include "common/math/estimates.hpp"
#include "common/math/paths.hpp"

namespace ondrel::math::ONDREL_MATH_PATH {
namespace {

using detail::DoubleDouble;
using detail::Estimate;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

/// Whether x is a positive normal number: one unsigned comparison sends zero, the subnormals,
/// the negatives, infinity and NaN to the slower checks.
bool positive_normal(std::uint64_t bits) {
  return bits - 0x0010000000000000ULL < 0x7FE0000000000000ULL;
}

/// The value of log and log2 at zero, below zero, at infinity and at NaN; nothing for the
/// positive finite x that need computing.
std::optional<double> log_special(double x) {
  if (x > 0.0 && x < kInfinity) return std::nullopt;
  if (x == 0.0) return -kInfinity;
  if (x == kInfinity) return x;
  return std::numeric_limits<double>::quiet_NaN();  // below zero, or NaN
}

/// log2 x from log x as two doubles: the quotient by log 2 in two doubles.
Estimate over_ln2(const Estimate& natural, double relative_error) {
  const DoubleDouble product = detail::two_prod(natural.value.hi, detail::kInvLn2Hi);
  const DoubleDouble value{
      product.hi,
      detail::mul_add(natural.value.hi, detail::kInvLn2Lo,
                      detail::mul_add(natural.value.lo, detail::kInvLn2Hi, product.lo))};
  const double magnitude = detail::magnitude(product.hi);
  return {value, natural.error * detail::kInvLn2Hi * (1 + 0x1p-40) + relative_error * magnitude};
}

[[gnu::noinline]] double refined_log(double x) {
  if (const auto special = log_special(x)) return *special;
  const Estimate estimate = detail::log_estimate<false>(x);
  if (double rounded; detail::decided(estimate, rounded)) return rounded;
  return detail::nearest_double(detail::log_wide(detail::wide_of(x), estimate.value));
}

[[gnu::noinline]] double refined_log2(double x) {
  if (const auto special = log_special(x)) return *special;
  // A power of two has an exact integer logarithm: one bit in a subnormal's fraction, or none
  // in a normal number's.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  if ((bits & 0x000FFFFFFFFFFFFFULL) == 0) return static_cast<int>(bits >> 52) - 1023;
  if (bits < (std::uint64_t{1} << 52) && std::has_single_bit(bits)) {
    return std::countr_zero(bits) - 1074;
  }
  const Estimate natural = detail::log_estimate<false>(x);
  if (double rounded; detail::decided(over_ln2(natural, 0x1p-100), rounded)) return rounded;
  const detail::Wide ln = detail::log_wide(detail::wide_of(x), natural.value);
  return detail::nearest_double(ln * detail::wide_of(detail::kWideInvLn2));
}

[[gnu::noinline]] double refined_log1p(double x) {
  if (!(x > -1.0)) return x == -1.0 ? -kInfinity : std::numeric_limits<double>::quiet_NaN();
  if (x == kInfinity) return x;
  const double magnitude = detail::magnitude(x);
  // log1p(x) = x - x^2/2 + ...: below 2^-60 the difference is under a quarter of x's last place
  // (this keeps ±0 and the subnormals as they are).
  if (magnitude < 0x1p-60) return x;
  if (magnitude < 0x1p-8) {
    const Estimate estimate = detail::log1p_series<false>(x);
    if (double rounded; detail::decided(estimate, rounded)) return rounded;
    return detail::nearest_double(detail::log1p_wide(detail::wide_of(x), estimate.value));
  }
  const DoubleDouble u = detail::two_sum(1.0, x);
  const Estimate estimate = detail::log_estimate<false, true>(u.hi, u.lo);
  if (double rounded; detail::decided(estimate, rounded)) return rounded;
  const detail::Wide wide_u = detail::wide_of(1.0) + detail::wide_of(x);
  return detail::nearest_double(detail::log_wide(wide_u, estimate.value));
}

}  // namespace

double log(double x) noexcept {
  // log(1) = +0 exactly falls out of the quick estimate: z = 0, -log r = 0, k = 0.
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  if (positive_normal(bits)) [[likely]] {
    double rounded;
    if (detail::decided(detail::quick_log_estimate(detail::reduce_for_log(bits)), rounded)) {
      return rounded;
    }
  }
  return refined_log(x);
}

double log2(double x) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  if (positive_normal(bits) && (bits & 0x000FFFFFFFFFFFFFULL) != 0) [[likely]] {
    double rounded;
    if (detail::decided(detail::quick_log2_estimate(detail::reduce_for_log(bits)), rounded)) {
      return rounded;
    }
  }
  return refined_log2(x);
}

double log1p(double x) noexcept {
  // The quick estimate of log(1 + x) where 1 + x is exact: x in [-1/2, 2^53], the ones not too
  // small to need log1p's own series.
  const double magnitude = detail::magnitude(x);
  if (magnitude >= 0x1p-8 && x >= -0.5 && x <= 0x1p53) {
    const double u = 1.0 + x;
    if (u - 1.0 == x) {
      double rounded;
      const auto bits = std::bit_cast<std::uint64_t>(u);
      if (detail::decided(detail::quick_log_estimate(detail::reduce_for_log(bits)), rounded)) {
        return rounded;
      }
    }
  }
  return refined_log1p(x);
}

}  // namespace ondrel::math::ONDREL_MATH_PATH
