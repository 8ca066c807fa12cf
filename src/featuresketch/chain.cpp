// Drawing a chain layout: per level a coordinate, then an offset within the level's width.
#include "featuresketch/chain.hpp"

#include "common/math/correctly_rounded.hpp"

namespace ondrel::fs {

namespace {

/// Base widths: projected coordinates spread over a few units, the feature-count signal
/// ln(1 + n) over about half as many.
constexpr double kBaseWidth = 4.0;
constexpr double kCountBaseWidth = 2.0;

}  // namespace

void ChainLayout::draw(std::uint64_t chains, std::uint64_t depth, std::uint64_t base_dims,
                       bool count_coordinate, Xoshiro256PlusPlus& g) {
  const std::uint64_t coordinates = count_coordinate ? base_dims + 1 : base_dims;
  for (std::uint64_t c = 0; c < chains; ++c) {
    for (std::uint64_t l = 0; l < depth; ++l) {
      ChainLevel level;
      level.dimension = uniform_below(g, coordinates);
      const double base =
          count_coordinate && level.dimension == base_dims ? kCountBaseWidth : kBaseWidth;
      level.width = base / math::exp2(static_cast<double>(l));
      level.offset = uniform_range_f64(g, 0.0, level.width);
      level.bin_volume_ratio = level.width / base;
      levels.push_back(level);
    }
  }
  chain_depth = depth;
}

}  // namespace ondrel::fs
