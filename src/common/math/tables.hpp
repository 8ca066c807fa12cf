// The tables and wide constants of the correctly rounded math (values in tables.cpp, written by
// scripts/math_tables.py; the constants of the fast paths are in constants.hpp).
#pragma once

#include <array>
#include <cstdint>

#include "common/math/constants.hpp"

namespace ondrel::math::detail {

/// log's table, one row per 1/256 of the mantissa [1, 2): `r` (eight fraction bits) is close to the
/// reciprocal of the interval's centre, `minus_log_hi + minus_log_lo` is -log(r), minus log 2 in
/// the rows from kLogRaiseFrom on, whose arguments count one binade up.
struct LogEntry {
  double r;
  double minus_log_hi;
  double minus_log_lo;
};
inline constexpr int kLogEntries = 256;
inline constexpr int kLogRaiseFrom = 106;
extern const LogEntry kLogTable[kLogEntries];

/// -log2(r) of the same rows (minus 1 from kLogRaiseFrom on), for log2.
struct Log2Entry {
  double minus_log2_hi;
  double minus_log2_lo;
};
extern const Log2Entry kLog2Table[kLogEntries];

/// 2^(j/128) as the sum of two doubles.
struct ExpEntry {
  double hi;
  double lo;
};
inline constexpr int kExpEntries = 128;
extern const ExpEntry kExpTable[kExpEntries];

/// A constant of the accurate path: sum(limbs[i] * 2^(64 i - 256)) * 2^exponent.
struct WideConstant {
  std::array<std::uint64_t, 4> limbs;
  int exponent;
};

extern const WideConstant kWideLn2;        ///< log 2 to 256 bits
extern const WideConstant kWideInvLn2;     ///< 1 / log 2 to 256 bits

}  // namespace ondrel::math::detail
