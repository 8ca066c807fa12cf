// RcfConfig: the configuration of a random cut forest, and the check the constructor makes.
#pragma once

#include <cstdint>
#include <optional>

#include "common/checked_arithmetic.hpp"
#include "common/error.hpp"

namespace ondrel::rcf {

/// The forest's configuration, fields in the order of its JSON record.
struct RcfConfig {
  /// Number of values in one base observation.
  std::uint64_t input_dim = 0;
  /// Number of consecutive base observations joined into one stored point.
  std::uint64_t shingle_size = 1;
  /// Number of points each tree's sampler holds at most.
  std::uint64_t capacity = 256;
  /// Number of trees.
  std::uint64_t num_trees = 50;
  /// Growth of the sampling weight's offset per update; 0.0 means 0.1 / capacity.
  double time_decay = 0.0;
  /// Readiness threshold; 0 means capacity / 4 + 1.
  std::uint64_t output_after = 0;
  /// True: an update takes one base observation and the forest keeps the shingle.
  bool internal_shingling = true;
  /// Fill fraction of a sampler below which every offered point is taken.
  double initial_accept_fraction = 0.125;

  friend bool operator==(const RcfConfig&, const RcfConfig&) = default;
};

/// Success, or DetectorError::InvalidArgument naming the first rule broken, in a fixed order.
Status check_config(const RcfConfig& c);

/// 2 * capacity + 4, the node slots a tree's arena reserves, or nullopt when that count does not
/// fit 64 bits (a capacity that check_config refuses).
inline std::optional<std::uint64_t> arena_slots(std::uint64_t capacity) {
  const std::optional<std::uint64_t> doubled = checked_product(capacity, 2);
  return doubled ? checked_sum(*doubled, 4) : std::nullopt;
}

}  // namespace ondrel::rcf
