// The constants of the correctly rounded math: written by scripts/math_tables.py from MPFR at
// 400 bits, each value rounded to nearest once; do not edit by hand.
#pragma once

namespace ondrel::math::detail {

inline constexpr double kLn2Hi = 0x1.62e42fefa39efp-1;  ///< log 2 as two doubles
inline constexpr double kLn2Lo = 0x1.abc9e3b39803fp-56;
inline constexpr double kInvLn2Hi = 0x1.71547652b82fep+0;  ///< 1 / log 2 as two doubles
inline constexpr double kInvLn2Lo = 0x1.777d0ffda0d24p-56;
/// log 2 = kLn2Exact (42 significant bits, so that e kLn2Exact is exact) + kLn2Rest
inline constexpr double kLn2Exact = 0x1.62e42fefa3800p-1;
inline constexpr double kLn2Rest = 0x1.ef35793c76730p-45;
/// log 2 / 128 in three parts, the first two of 35 significant bits
inline constexpr double kLn2By128[3] = {0x1.62e42fef80000p-8, 0x1.1cf79abc80000p-43, 0x1.e3b39803f2f6bp-79};
inline constexpr double kInvLn2By128 = 0x1.71547652b82fep+7;  ///< 128 / log 2

}  // namespace ondrel::math::detail
