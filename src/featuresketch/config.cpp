// check_config: one rule per check, the first broken one reported.
#include "featuresketch/config.hpp"

#include <limits>
#include <string>

#include "common/checked_arithmetic.hpp"
#include "common/validation.hpp"

namespace ondrel::fs {

namespace {

Status invalid(const char* message) { return fail(DetectorError::invalid_argument(message)); }

}  // namespace

// Rules run in a fixed order and the first broken one returns; later rules may rely on earlier
// ones having passed.
Status check_config(const FeatureSketchConfig& c) {
  if (c.value_projection_dims == 0) return invalid("value_projection_dims must be > 0");
  if (c.presence_projection_dims == 0) return invalid("presence_projection_dims must be > 0");
  if (c.chains_per_ensemble == 0) return invalid("chains_per_ensemble must be > 0");
  if (c.chain_depth == 0) return invalid("chain_depth must be > 0");
  if (c.chain_depth > FeatureSketchConfig::kMaxChainDepth) {
    return invalid("chain_depth is too large to keep chain bin widths positive");
  }
  if (c.sketch_rows == 0) return invalid("sketch_rows must be > 0");
  if (c.sketch_buckets < 2) return invalid("sketch_buckets must be >= 2");
  if (c.decay_half_life == 0) return invalid("decay_half_life must be > 0");
  // presence_length() adds 1 for the feature count, which would wrap to 0 at the largest value.
  if (c.presence_projection_dims == std::numeric_limits<std::uint64_t>::max()) {
    return invalid("presence_projection_dims plus the feature-count signal must fit in usize");
  }
  // Checked in steps, so each product is known to fit before the next one uses it.
  const auto levels = checked_product(c.chains_per_ensemble, c.chain_depth);
  if (!levels) return invalid("chains_per_ensemble * chain_depth must fit in usize");
  if (!checked_product(c.sketch_rows, c.sketch_buckets)) {
    return invalid("sketch_rows * sketch_buckets must fit in usize");
  }
  const auto level_rows = checked_product(*levels, c.sketch_rows);
  // The full count is levels * rows * buckets: at the defaults 16 * 8 = 128 levels, 256 level
  // rows, 524288 cells.
  const auto cells = level_rows ? checked_product(*level_rows, c.sketch_buckets) : std::nullopt;
  // Cells at or above 2^63 fail just as an overflowing product does.
  if (!cells || *cells >= FeatureSketchConfig::kMaxTotalCells) {
    return invalid("total FeatureSketch sketch cells must fit in usize");
  }
  return {};
}

}  // namespace ondrel::fs
