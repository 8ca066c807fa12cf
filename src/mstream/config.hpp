// MStreamConfig, the constructor's checks and the sign-bit count of a bucket range.
#pragma once

#include <bit>
#include <cstdint>

#include "common/error.hpp"

namespace ondrel::mstream {

/// The detector's fixed shape and decay.
struct MStreamConfig {
  /// Numeric fields per record.
  std::uint64_t numeric_dim = 0;
  /// Categorical fields per record.
  std::uint64_t categorical_dim = 0;
  /// Hash rows per sketch.
  std::uint64_t num_rows = 2;
  /// Cells per row.
  std::uint64_t num_buckets = 1024;
  /// The factor that current counts take for every tick that passes.
  double alpha = 0.8;
};

inline constexpr const char* kAlphaRange = "alpha must be in range (0, 1)";
inline constexpr const char* kFieldsRequired =
    "at least one of numeric_dim or categorical_dim must be > 0";

/// True when alpha is a finite number strictly between 0 and 1 (NaN fails both comparisons).
inline bool alpha_in_range(double alpha) { return alpha > 0.0 && alpha < 1.0; }

/// The constructor's checks, in their order.
inline Status check_config(const MStreamConfig& c) {
  if (c.numeric_dim == 0 && c.categorical_dim == 0) {
    return fail(DetectorError::invalid_argument(kFieldsRequired));
  }
  if (c.num_rows == 0) return fail(DetectorError::invalid_argument("num_rows must be > 0"));
  if (c.num_buckets < 2) return fail(DetectorError::invalid_argument("num_buckets must be >= 2"));
  if (!alpha_in_range(c.alpha)) return fail(DetectorError::invalid_argument(kAlphaRange));
  return {};
}

/// The bits needed to write num_buckets - 1: the sign bits of a record's cell (10 for 1024
/// buckets, 1 for 2, 0 for 1).
constexpr std::uint64_t sign_bit_count(std::uint64_t num_buckets) {
  return num_buckets == 0 ? 0 : static_cast<std::uint64_t>(std::bit_width(num_buckets - 1));
}

}  // namespace ondrel::mstream
