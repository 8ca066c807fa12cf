// check_config: the constructor's rules for a forest configuration, in their fixed order.
#include "forest/config.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace ondrel::rcf {

Status check_config(const RcfConfig& c) {
  auto invalid = [](const char* message) { return fail(DetectorError::invalid_argument(message)); };
  if (c.input_dim == 0) return invalid("input_dim must be > 0");
  if (c.shingle_size == 0) return invalid("shingle_size must be > 0");
  if (!checked_product(c.input_dim, c.shingle_size)) {
    return invalid("input_dim * shingle_size overflows usize");
  }
  if (c.capacity == 0) return invalid("capacity must be > 0");
  if (c.num_trees == 0) return invalid("num_trees must be > 0");
  if (!arena_slots(c.capacity)) return invalid("2 * capacity + 4 overflows usize");
  const std::optional<std::uint64_t> samples = checked_product(c.capacity, c.num_trees);
  if (!samples || !checked_sum(*samples, 1)) {
    return invalid("capacity * num_trees + 1 overflows usize");
  }
  if (!std::isfinite(c.time_decay) || c.time_decay < 0.0) {
    return invalid("time_decay must be finite and >= 0.0");
  }
  // A weight's offset is time_decay * t for the 64-bit update count t: a decay whose product with
  // 2^64 overflows drives the weights to minus infinity, and the forest's state would no longer
  // read back (the reader refuses it alike).
  if (!std::isfinite(c.time_decay * 0x1p64)) {
    return invalid("time_decay is too large: time_decay * 2^64 overflows f64");
  }
  if (!std::isfinite(c.initial_accept_fraction) || c.initial_accept_fraction < 0.0 ||
      c.initial_accept_fraction > 1.0) {
    return invalid("initial_accept_fraction must be finite and in [0.0, 1.0]");
  }
  return {};
}

}  // namespace ondrel::rcf
