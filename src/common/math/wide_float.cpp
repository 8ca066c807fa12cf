// Arithmetic of Wide: 64-bit limbs, products and quotients through 128-bit integers.
#include "common/math/wide_float.hpp"

#include <bit>
#include <limits>

namespace ondrel::math::detail {
namespace {

using u128 = unsigned __int128;
/// A working mantissa with a guard limb below the four of a Wide: limb[0] is the guard.
using Working = std::array<std::uint64_t, 5>;

/// Shifts x left until its top bit is set; returns the shift, or -1 when x is zero.
int normalize(Working& x) {
  int limbs = 0;
  while (limbs < 5 && x[4] == 0) {
    for (int i = 4; i > 0; --i) x[i] = x[i - 1];
    x[0] = 0;
    ++limbs;
  }
  if (limbs == 5) return -1;
  const int bits = std::countl_zero(x[4]);
  if (bits != 0) {
    for (int i = 4; i > 0; --i) x[i] = (x[i] << bits) | (x[i - 1] >> (64 - bits));
    x[0] <<= bits;
  }
  return 64 * limbs + bits;
}

Wide from_working(Working x, int exponent, bool negative) {
  const int shift = normalize(x);
  Wide out;
  if (shift < 0) return out;
  for (int i = 0; i < 4; ++i) out.mantissa[i] = x[i + 1];
  out.exponent = exponent - shift;
  out.negative = negative;
  return out;
}

/// |a| <=> |b|.
int compare_magnitude(const Wide& a, const Wide& b) {
  if (a.is_zero() || b.is_zero()) return a.is_zero() ? (b.is_zero() ? 0 : -1) : 1;
  if (a.exponent != b.exponent) return a.exponent < b.exponent ? -1 : 1;
  for (int i = 3; i >= 0; --i) {
    if (a.mantissa[i] != b.mantissa[i]) return a.mantissa[i] < b.mantissa[i] ? -1 : 1;
  }
  return 0;
}

/// The mantissa of a in a working form, shifted right by `bits` (the bits below the guard limb
/// are dropped).
Working shifted_right(const Wide& a, int bits) {
  Working x{0, a.mantissa[0], a.mantissa[1], a.mantissa[2], a.mantissa[3]};
  if (bits >= 320) return Working{};
  const int limbs = bits / 64;
  const int rest = bits % 64;
  Working y{};
  for (int i = 0; i + limbs < 5; ++i) y[i] = x[i + limbs];
  if (rest != 0) {
    for (int i = 0; i < 5; ++i) {
      const std::uint64_t above = i + 1 < 5 ? y[i + 1] : 0;
      y[i] = (y[i] >> rest) | (above << (64 - rest));
    }
  }
  return y;
}

}  // namespace

Wide wide_of(double x) {
  Wide out;
  if (x == 0.0) return out;
  std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  out.negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent = biased - 1075;  // x = significand * 2^exponent
  if (biased != 0) {
    significand |= std::uint64_t{1} << 52;
  } else {
    exponent = -1074;
  }
  const int lead = std::countl_zero(significand);
  out.mantissa[3] = significand << lead;
  out.exponent = exponent + 64 - lead;
  return out;
}

Wide wide_of(const WideConstant& c) {
  Wide out;
  out.mantissa = c.limbs;
  out.exponent = c.exponent;
  return out;
}

Wide wide_of_integer(std::uint64_t n, bool negative) {
  Wide out;
  if (n == 0) return out;
  const int lead = std::countl_zero(n);
  out.mantissa[3] = n << lead;
  out.exponent = 64 - lead;
  out.negative = negative;
  return out;
}

Wide operator-(Wide a) {
  if (!a.is_zero()) a.negative = !a.negative;
  return a;
}

Wide operator+(const Wide& a, const Wide& b) {
  if (a.is_zero()) return b;
  if (b.is_zero()) return a;
  const int order = compare_magnitude(a, b);
  const Wide& big = order >= 0 ? a : b;
  const Wide& small = order >= 0 ? b : a;
  Working x{0, big.mantissa[0], big.mantissa[1], big.mantissa[2], big.mantissa[3]};
  const Working y = shifted_right(small, big.exponent - small.exponent);
  if (big.negative == small.negative) {
    unsigned carry = 0;
    for (int i = 0; i < 5; ++i) {
      const u128 s = static_cast<u128>(x[i]) + y[i] + carry;
      x[i] = static_cast<std::uint64_t>(s);
      carry = static_cast<unsigned>(s >> 64);
    }
    if (carry != 0) {
      for (int i = 0; i < 4; ++i) x[i] = (x[i] >> 1) | (x[i + 1] << 63);
      x[4] = (x[4] >> 1) | (std::uint64_t{1} << 63);
      return from_working(x, big.exponent + 1, big.negative);
    }
    return from_working(x, big.exponent, big.negative);
  }
  unsigned borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const u128 d = static_cast<u128>(x[i]) - y[i] - borrow;
    x[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<unsigned>((d >> 64) & 1);
  }
  return from_working(x, big.exponent, big.negative);
}

Wide operator-(const Wide& a, const Wide& b) { return a + (-b); }

Wide operator*(const Wide& a, const Wide& b) {
  if (a.is_zero() || b.is_zero()) return Wide{};
  std::array<std::uint64_t, 8> p{};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 t = static_cast<u128>(a.mantissa[i]) * b.mantissa[j] + p[i + j] + carry;
      p[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    p[i + 4] = carry;
  }
  const Working x{p[3], p[4], p[5], p[6], p[7]};
  return from_working(x, a.exponent + b.exponent, a.negative != b.negative);
}

Wide times(const Wide& a, std::uint64_t n) {
  if (a.is_zero() || n == 0) return Wide{};
  Working x{};
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(a.mantissa[i]) * n + carry;
    x[i] = static_cast<std::uint64_t>(t);
    carry = static_cast<std::uint64_t>(t >> 64);
  }
  x[4] = carry;
  // x holds the 320-bit product with its low limb at x[0]: its value is x / 2^256 * 2^(e + 64).
  return from_working(x, a.exponent + 64, a.negative);
}

Wide divided(const Wide& a, std::uint64_t n) {
  if (a.is_zero()) return Wide{};
  Working q{};
  std::uint64_t remainder = 0;
  const std::array<std::uint64_t, 5> numerator{0, a.mantissa[0], a.mantissa[1], a.mantissa[2],
                                               a.mantissa[3]};
  for (int i = 4; i >= 0; --i) {
    const u128 t = (static_cast<u128>(remainder) << 64) | numerator[i];
    q[i] = static_cast<std::uint64_t>(t / n);
    remainder = static_cast<std::uint64_t>(t % n);
  }
  return from_working(q, a.exponent, a.negative);
}

Wide scaled(Wide a, int k) {
  if (!a.is_zero()) a.exponent += k;
  return a;
}

double nearest_double(const Wide& a) {
  if (a.is_zero()) return a.negative ? -0.0 : 0.0;
  const double sign = a.negative ? -1.0 : 1.0;
  // |a| lies in [2^(exponent-1), 2^exponent): its leading bit has weight 2^lead.
  const int lead = a.exponent - 1;
  if (lead > 1023) return sign * std::numeric_limits<double>::infinity();
  // Bits kept: 53 for a normal result, fewer below 2^-1022, none below 2^-1075.
  const int kept = lead >= -1022 ? 53 : lead + 1075;
  if (kept < 0) return sign * 0.0;
  const int dropped = 256 - kept;  // between 203 and 256
  // The kept bits, the first dropped bit (half) and whether any later bit is set (sticky).
  const std::uint64_t top = a.mantissa[3];
  std::uint64_t kept_bits = kept == 0 ? 0 : top >> (64 - kept);
  const int half_index = dropped - 1;  // bit index in the 256-bit mantissa
  const bool half = (a.mantissa[half_index / 64] >> (half_index % 64)) & 1;
  bool sticky = false;
  for (int i = 0; i < half_index / 64; ++i) sticky = sticky || a.mantissa[i] != 0;
  const std::uint64_t below_half = half_index % 64 == 0
                                       ? 0
                                       : a.mantissa[half_index / 64] &
                                             ((std::uint64_t{1} << (half_index % 64)) - 1);
  sticky = sticky || below_half != 0;
  if (half && (sticky || (kept_bits & 1) != 0)) ++kept_bits;
  std::uint64_t bits;
  if (kept == 53) {
    // kept_bits in [2^52, 2^53]: adding it onto the exponent field carries a rounding up to 2^53
    // into the next binade, and past the largest binade into infinity.
    bits = (static_cast<std::uint64_t>(lead + 1022) << 52) + kept_bits;
  } else {
    bits = kept_bits;  // a subnormal, or 2^-1022 when the rounding carried
  }
  return sign * std::bit_cast<double>(bits);
}

}  // namespace ondrel::math::detail
