// check_config: the constructor's rules for an OnlineIForest configuration, in their fixed order.
#include "onlineiforest/config.hpp"

#include <cstdint>

namespace ondrel::oif {

Status check_config(const OnlineIForestConfig& c) {
  auto invalid = [](const char* message) { return fail(DetectorError::invalid_argument(message)); };
  if (c.input_dim == 0) return invalid("input_dim must be > 0");
  if (c.num_trees == 0) return invalid("num_trees must be > 0");
  if (c.window_size == 0) return invalid("window_size must be > 0");
  // The window holds window_size + 1 points for a moment during an update.
  if (c.window_size == UINT64_MAX) return invalid("window_size is too large");
  if (c.max_leaf_samples == 0) return invalid("max_leaf_samples must be > 0");
  if (c.window_size <= c.max_leaf_samples) {
    return invalid("window_size must be greater than max_leaf_samples");
  }
  return {};
}

}  // namespace ondrel::oif
