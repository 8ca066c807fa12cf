// OnlineIForestConfig, the constructor's check of it, and the depth limit and depth thresholds it
// sets.
#pragma once

#include <cstdint>
#include <optional>

#include "common/checked_arithmetic.hpp"
#include "common/error.hpp"
#include "common/math/correctly_rounded.hpp"

namespace ondrel::oif {

/// The detector's configuration, fields in the order of its JSON record.
struct OnlineIForestConfig {
  /// Number of values in every point.
  std::uint64_t input_dim = 0;
  /// Number of trees the constructor builds.
  std::uint64_t num_trees = 32;
  /// Number of most recent points the window keeps.
  std::uint64_t window_size = 2048;
  /// Base leaf-splitting threshold: a leaf at depth d splits once it counts this times 2^d.
  std::uint64_t max_leaf_samples = 32;

  friend bool operator==(const OnlineIForestConfig&, const OnlineIForestConfig&) = default;
};

/// Success, or DetectorError::InvalidArgument naming the first rule broken, in a fixed order.
Status check_config(const OnlineIForestConfig& c);

/// log2(window_size / max_leaf_samples): leaves split only above this depth, and the score
/// normalises the mean path length by it.
inline double depth_limit(const OnlineIForestConfig& config) {
  return math::log2(static_cast<double>(config.window_size) /
                    static_cast<double>(config.max_leaf_samples));
}

/// max_leaf_samples * 2^depth, or nullopt when it is beyond every 64-bit count.
inline std::optional<std::uint64_t> depth_threshold(std::uint64_t max_leaf_samples,
                                                    std::uint64_t depth) {
  const std::uint64_t power = depth >= 64 ? UINT64_MAX : std::uint64_t{1} << depth;
  return checked_product(max_leaf_samples, power);
}

/// Leaves this deep never split. A node at depth 61 is past the nesting a state document can
/// hold, so a tree kept at depth 60 or less always saves a state that reads back; a detector
/// built by the constructor gets here only after about max_leaf_samples * 2^60 points.
inline constexpr std::uint64_t kMaxSplitDepth = 60;

}  // namespace ondrel::oif
