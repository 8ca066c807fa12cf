// exp and exp2: the quick estimate and then the one in two doubles for results well inside the
// normal range, the accurate path near overflow and through the subnormals, and the exact powers
// of two of exp2. The later tries live in functions of their own so that the common case stays
// short.
#include <bit>
#include <cstdint>
#include <limits>

#include "common/math/accurate.hpp"
#include "common/math/estimates.hpp"
#include "common/math/paths.hpp"

namespace ondrel::math::ONDREL_MATH_PATH {
namespace {

using detail::DoubleDouble;
using detail::Estimate;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

/// The quick estimate of e^x = 2^(k/128) e^r, for |x| <= 709 and k the nearest integer to
/// x 128 / log 2, r (and its low part) within 2^-61.9 of x - k log(2)/128. x - k kLn2By128[0]
/// is exact: k times the 35-bit part is, and the two lie within a factor of 2 of each other (or
/// k is 0). The fused path subtracts k kLn2By128Tail from it, rounded once (and |k| 2^-96 for
/// the tail's own rounding); the plain path subtracts the exact k kLn2By128[1], rounded once,
/// and hands k kLn2By128[2], below 2^-61, to the estimate's low part.
Estimate quick_exp_of(double x, double k) {
  const auto ki = static_cast<std::int64_t>(k);
  const double exact = detail::neg_mul_add(k, detail::kLn2By128[0], x);
#if ONDREL_MATH_FUSED
  return detail::quick_exp_estimate(detail::neg_mul_add(k, detail::kLn2By128Tail, exact), ki);
#else
  return detail::quick_exp_estimate(detail::neg_mul_add(k, detail::kLn2By128[1], exact),
                                    -k * detail::kLn2By128[2], ki);
#endif
}

/// e^r 2^(k/128) from the estimate in two doubles, or the accurate path; for -708 <= x <= 709
/// given as x + x_lo = k log(2)/128 + r.
/// 2^(k/128) e^r rounded from the estimate in two doubles: scaled by 2^(k >> 7) where the result
/// is normal, or rounded on the subnormals' grid where it lies below 2^-1022.
bool decided_scaled(DoubleDouble r, double k, double& out) {
  const auto ki = static_cast<std::int64_t>(k);
  const Estimate estimate = detail::exp_estimate(r, ki);
  const int e = static_cast<int>(ki >> 7);
  if (e < -1022 || (e == -1022 && estimate.value.hi < 1.0)) {
    return detail::decided_tiny(estimate, e, out);
  }
  double rounded;
  if (!detail::decided(estimate, rounded)) return false;
  out = rounded * detail::power_of_two(e);
  return true;
}

[[gnu::noinline]] double refined_exp(double x) {
  if (x != x) return x + x;
  // Past these bounds the result is infinite or rounds to +0 (e^-746 < 2^-1075).
  if (x > 710.0) return kInfinity;
  if (x < -746.0) return 0.0;
  // e^x = 1 + x + ...: below 2^-54 it lies within a quarter of 1's last place.
  if (detail::magnitude(x) < 0x1p-54) return 1.0;
  if (x <= 709.0) {
    double k = 0;
    const DoubleDouble r = detail::reduce_by_ln2_over_128(x, 0.0, k);
    if (double result; decided_scaled(r, k, result)) return result;
  }
  return detail::nearest_double(detail::exp_wide(detail::wide_of(x)));
}

[[gnu::noinline]] double refined_exp2(double x) {
  if (x != x) return x + x;
  if (x >= 1024.0) return kInfinity;
  // 2^-1075 is the midpoint between 0 and the least subnormal, and ties go to the even 0.
  if (x <= -1075.0) return 0.0;
  const int n = static_cast<int>(x);  // |x| < 1075 here
  if (static_cast<double>(n) == x) {
    if (n >= -1022) return detail::power_of_two(n);
    return std::bit_cast<double>(std::uint64_t{1} << (n + 1074));  // a subnormal power of two
  }
  // 2^x = 1 + x log 2 + ...: below 2^-54 within a quarter of 1's last place.
  if (detail::magnitude(x) < 0x1p-54) return 1.0;
  if (x <= 1022.0) {
    const double k = detail::nearest_integer(x * 128.0);
    const double f = x - k * 0x1p-7;  // exact: |f| <= 2^-8, and x and k/128 agree in sign
    DoubleDouble r = detail::two_prod(f, detail::kLn2Hi);
    r.lo += f * detail::kLn2Lo;
    if (double result; decided_scaled(r, k, result)) return result;
  }
  return detail::nearest_double(
      detail::exp_wide(detail::wide_of(x) * detail::wide_of(detail::kWideLn2)));
}

}  // namespace

double exp(double x) noexcept {
  // The quick estimate where the result is normal and x not tiny; NaN fails the comparisons.
  const double size = detail::magnitude(x);
  if (size >= 0x1p-54 && x >= -708.0 && x <= 709.0) [[likely]] {
    const double k = detail::nearest_integer_of_product(x, detail::kInvLn2By128);
    if (double rounded; detail::decided(quick_exp_of(x, k), rounded)) {
      return rounded * detail::power_of_two(static_cast<int>(static_cast<std::int64_t>(k) >> 7));
    }
  }
  return refined_exp(x);
}

double exp2(double x) noexcept {
  const double size = detail::magnitude(x);
  if (size >= 0x1p-54 && x >= -1021.0 && x <= 1022.0) [[likely]] {
    const double k = detail::nearest_integer(x * 128.0);
    const double f = x - k * 0x1p-7;
    // f log 2 rounded once: within 2^-62 + 2^-8 |log 2 - kLn2Hi| < 2^-61.6 of the reduced
    // argument. Integers take the exact path.
    if (f != 0.0) {
      const auto ki = static_cast<std::int64_t>(k);
      double rounded;
      if (detail::decided(detail::quick_exp_estimate(f * detail::kLn2Hi, ki), rounded)) {
        return rounded * detail::power_of_two(static_cast<int>(ki >> 7));
      }
    }
  }
  return refined_exp2(x);
}

}  // namespace ondrel::math::ONDREL_MATH_PATH
