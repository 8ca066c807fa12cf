// StreamClock: logical time ticks, the gap since the previous record and the running tick.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.hpp"

namespace ondrel::mstream {

/// The gap that decays the current counts and the tick that sets the expected counts.
struct ClockStep {
  /// Ticks elapsed since the previous accepted record (0 for the first).
  std::uint64_t gap = 0;
  /// The running tick count after this record.
  std::uint64_t tick = 0;
};

/// The logical clock of the accepted records.
struct StreamClock {
  /// The timestamp of the latest accepted record; absent until the first.
  std::optional<std::uint64_t> current_time;
  /// 0 at construction, 1 after the first record, then advanced by each gap.
  std::uint64_t current_tick = 0;

  /// The step a record at `timestamp` would take; the clock itself is not changed.
  Result<ClockStep> step_to(std::uint64_t timestamp) const;

  /// Stores the step of a record at `timestamp`.
  void store(std::uint64_t timestamp, const ClockStep& step) {
    current_time = timestamp;
    current_tick = step.tick;
  }
};

}  // namespace ondrel::mstream
