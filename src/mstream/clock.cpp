// StreamClock::step_to: the timestamp rules.
#include "mstream/clock.hpp"

#include <string>

namespace ondrel::mstream {

Result<ClockStep> StreamClock::step_to(std::uint64_t timestamp) const {
  if (timestamp == 0) return fail(DetectorError::invalid_argument("timestamp must be > 0"));
  if (!current_time) return ClockStep{0, 1};
  const std::uint64_t previous = *current_time;
  if (timestamp < previous) {
    return fail(DetectorError::invalid_argument(
        "timestamps must be non-decreasing: previous=" + std::to_string(previous) +
        ", got=" + std::to_string(timestamp)));
  }
  const std::uint64_t gap = timestamp - previous;
  // Wrapping addition: a read state may hold any tick.
  return ClockStep{gap, current_tick + gap};
}

}  // namespace ondrel::mstream
