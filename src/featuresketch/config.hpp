// FeatureSketchConfig: the seven parameters of a feature sketch and the checks they must pass.
#pragma once

#include <cstdint>

#include "common/error.hpp"

namespace ondrel::fs {

/// The constructor's parameters; also the `config` record of the state document.
struct FeatureSketchConfig {
  /// Length of the value projection.
  std::uint64_t value_projection_dims = 32;
  /// Hashed presence coordinates; the presence projection has one more, the feature count.
  std::uint64_t presence_projection_dims = 32;
  /// Chains in each ensemble.
  std::uint64_t chains_per_ensemble = 16;
  /// Levels (bins of halving width) per chain.
  std::uint64_t chain_depth = 8;
  /// Hash rows of each level's count-min sketch.
  std::uint64_t sketch_rows = 2;
  /// Cells per row.
  std::uint64_t sketch_buckets = 2048;
  /// Epochs after which a count has decayed to half.
  std::uint64_t decay_half_life = 2048;

  /// The deepest level of a chain has width base / 2^(chain_depth - 1); past 1024 levels that
  /// power is no longer a finite double and the width would be 0.
  static constexpr std::uint64_t kMaxChainDepth = 1024;
  /// One ensemble's cells must stay below 2^63.
  static constexpr std::uint64_t kMaxTotalCells = std::uint64_t{1} << 63;

  /// chains_per_ensemble * chain_depth: the levels of each layout (valid once validated).
  std::uint64_t levels() const { return chains_per_ensemble * chain_depth; }
  /// presence_projection_dims + 1: the length of the presence projection (valid once validated).
  std::uint64_t presence_length() const { return presence_projection_dims + 1; }
};

/// Success, or DetectorError::InvalidArgument naming the first rule broken, in a fixed order.
Status check_config(const FeatureSketchConfig& c);

}  // namespace ondrel::fs
