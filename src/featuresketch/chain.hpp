// Half-space chains: ChainLevel, the bins of one coordinate at one width, and ChainLayout, the
// fixed random set of chains an ensemble counts.
//
// Half-space chains after Manzoor, Lamba and Akoglu, "xStream: Outlier Detection in
// Feature-Evolving Data Streams" (KDD 2018): each level halves the width of the one before, so a
// chain looks at an event at ever finer resolution.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "common/rng.hpp"

namespace ondrel::fs {

/// One level of a chain: the bins of width `width` over coordinate `dimension`, shifted by
/// `offset`.
struct ChainLevel {
  /// The coordinate of the projected event that this level bins.
  std::uint64_t dimension = 0;
  /// The bin width, positive in a layout built here.
  double width = 0.0;
  /// The shift in [0, width) added to the coordinate before dividing by the width.
  double offset = 0.0;
  /// width divided by the base width of the coordinate: 2^-l for level l of a chain.
  double bin_volume_ratio = 0.0;

  /// floor((x[dimension] + offset) / width) as a signed 64-bit integer: beyond its range the
  /// nearest end, NaN 0. The caller has checked that dimension indexes x.
  std::int64_t bin(std::span<const double> x) const {
    return saturating_i64(std::floor((x[dimension] + offset) / width));
  }

  static std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (v <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
  }

  friend bool operator==(const ChainLevel&, const ChainLevel&) = default;
};

/// The chains of one ensemble, one after the other: level l of chain c at c * chain_depth + l.
struct ChainLayout {
  /// Every level of every chain.
  std::vector<ChainLevel> levels;
  /// Levels per chain; scoring groups `levels` by this many.
  std::uint64_t chain_depth = 0;

  /// Appends `chains` chains of `depth` levels drawn from `g` (a dimension, then an offset, per
  /// level) over `base_dims` coordinates, plus the feature-count coordinate at index base_dims
  /// when `count_coordinate`; sets chain_depth. The caller has reserved the levels.
  void draw(std::uint64_t chains, std::uint64_t depth, std::uint64_t base_dims,
            bool count_coordinate, Xoshiro256PlusPlus& g);

  friend bool operator==(const ChainLayout&, const ChainLayout&) = default;
};

}  // namespace ondrel::fs
