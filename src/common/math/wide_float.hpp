// A binary floating-point number of 256 significant bits with integer arithmetic only, the
// working precision of the accurate paths: every operation truncates, so each costs at most about
// 2^-254 relative, and the accurate paths' few hundred operations stay far below 2^-200.
#pragma once

#include <array>
#include <cstdint>

#include "common/math/tables.hpp"

namespace ondrel::math::detail {

/// ±(mantissa / 2^256) * 2^exponent with the top bit of mantissa[3] set, or zero (all limbs 0).
struct Wide {
  std::array<std::uint64_t, 4> mantissa{};  ///< least significant limb first
  int exponent = 0;
  bool negative = false;

  bool is_zero() const { return mantissa[3] == 0; }
};

Wide wide_of(double x);                       ///< exact
Wide wide_of(const WideConstant& c);          ///< the constant, positive
Wide wide_of_integer(std::uint64_t n, bool negative = false);  ///< exact

Wide operator-(Wide a);
Wide operator+(const Wide& a, const Wide& b);
Wide operator-(const Wide& a, const Wide& b);
Wide operator*(const Wide& a, const Wide& b);
Wide times(const Wide& a, std::uint64_t n);
Wide divided(const Wide& a, std::uint64_t n);  ///< n > 0
/// a * 2^k.
Wide scaled(Wide a, int k);

/// The double nearest to a (ties to even), with gradual underflow and overflow to infinity.
double nearest_double(const Wide& a);

}  // namespace ondrel::math::detail
