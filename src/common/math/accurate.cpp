// The accurate paths in Wide arithmetic: Taylor series after halving the argument for e^r - 1,
// and Newton's iteration on it for the logarithms and the inverse hyperbolic sine.
#include "common/math/accurate.hpp"

#include <cstdint>

namespace ondrel::math::detail {
namespace {

/// e^r - 1 = r (1 + r/2 (1 + r/3 (...))) converges to 2^-260 within this many terms once
/// |r| <= 2^-12.
constexpr int kSeriesTerms = 19;
constexpr int kHalvings = 12;

/// 1 and 2 as Wide constants (no static to initialise: the functions touch no memory but their
/// tables, which lets callers treat them as pure).
constexpr Wide kOne{{0, 0, 0, 0x8000000000000000ULL}, 1, false};
constexpr Wide kTwo{{0, 0, 0, 0x8000000000000000ULL}, 2, false};

const Wide& one() { return kOne; }

/// A Wide's value rounded to a double, for estimates (an exact zero stays zero).
double estimate_of(const Wide& w) { return nearest_double(w); }

}  // namespace

Wide expm1_wide(const Wide& r) {
  if (r.is_zero()) return r;
  // e^(2s) - 1 = (e^s - 1)(e^s - 1 + 2): each doubling keeps the relative error of a small
  // result, which 1 + ... would lose.
  const Wide s = scaled(r, -kHalvings);
  Wide sum = one();
  for (int k = kSeriesTerms; k >= 2; --k) sum = one() + divided(s * sum, static_cast<std::uint64_t>(k));
  Wide e = s * sum;
  for (int i = 0; i < kHalvings; ++i) e = e * (e + kTwo);
  return e;
}

Wide exp_wide(const Wide& x) {
  // x = k log 2 + r with |r| <= log 2 / 2 (up to the rounding of k's estimate).
  const double k = detail::nearest_integer(estimate_of(x) * kInvLn2Hi);
  const bool negative = k < 0;
  const std::uint64_t magnitude = static_cast<std::uint64_t>(negative ? -k : k);
  Wide k_ln2 = times(wide_of(kWideLn2), magnitude);
  if (negative) k_ln2 = -k_ln2;
  const Wide r = x - k_ln2;
  return scaled(one() + expm1_wide(r), static_cast<int>(k));
}

Wide log1p_wide(const Wide& t, DoubleDouble estimate) {
  if (t.is_zero()) return t;
  // Newton's step for e^y = 1 + t: y + (1 + t) e^-y - 1 = y + E + t + t E with E = e^-y - 1,
  // which squares the relative error: from 2^-40, three steps pass 2^-250.
  Wide y = wide_of(estimate);
  for (int step = 0; step < 3; ++step) {
    const Wide e = expm1_wide(-y);
    y = y + e + t + t * e;
  }
  return y;
}

Wide log_wide(const Wide& u, DoubleDouble estimate) {
  // u = 2^k m with m in [1/sqrt 2, sqrt 2): log u = k log 2 + log1p(m - 1), without cancellation
  // when u is near 1.
  int k = u.exponent;
  Wide m = scaled(u, -k);  // in [1/2, 1)
  // Below 1/sqrt 2 (0xb504f333... in the top limb) m moves up a binade: m in [1/sqrt 2, sqrt 2).
  if (m.mantissa[3] < 0xB504F333F9DE6484ULL) {
    m = scaled(m, 1);
    k -= 1;
  }
  const Wide t = m - one();
  Wide k_ln2 = times(wide_of(kWideLn2), static_cast<std::uint64_t>(k < 0 ? -k : k));
  if (k < 0) k_ln2 = -k_ln2;
  // log1p(m - 1) is estimated by the estimate of log u less k log 2: its absolute error stays
  // that of the estimate, which is what Newton's step squares.
  const double rest = estimate_of(wide_of(estimate) - k_ln2);
  return k_ln2 + log1p_wide(t, DoubleDouble{rest, 0.0});
}

Wide asinh_wide(double x, DoubleDouble estimate) {
  // Newton's step for sinh(y) = x: y - (sinh y - x) / cosh y, the quotient with a reciprocal of
  // cosh y good to about 2^-100, so each step multiplies the relative error by at most 2^-100
  // and squares it: from 2^-40, three steps pass 2^-230.
  const Wide target = wide_of(x);
  Wide y = wide_of(estimate);
  for (int step = 0; step < 3; ++step) {
    Wide sinh;
    Wide cosh;
    if (estimate_of(y) <= 1.0) {
      const Wide up = expm1_wide(y);
      const Wide down = expm1_wide(-y);
      sinh = scaled(up - down, -1);
      cosh = one() + scaled(up + down, -1);
    } else {
      const Wide up = exp_wide(y);
      const Wide down = exp_wide(-y);
      sinh = scaled(up - down, -1);
      cosh = scaled(up + down, -1);
    }
    const Wide residual = sinh - target;
    if (residual.is_zero()) break;
    // 1 / cosh as two doubles: c = cosh's leading part, r = 1/c, then r (2 - c r) in Wide.
    const int shift = cosh.exponent;
    const Wide c = scaled(cosh, -shift);  // in [1/2, 1)
    const double r0 = 1.0 / estimate_of(c);
    const Wide r = wide_of(r0);
    const Wide reciprocal = r * (kTwo - c * r);
    y = y - scaled(residual * reciprocal, -shift);
  }
  return y;
}

}  // namespace ondrel::math::detail
