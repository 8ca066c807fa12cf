// The check of an MStream read from a document: what later calls would trip on.
#pragma once

#include <optional>
#include <string>

#include "mstream/detector.hpp"

namespace ondrel::mstream {

/// A short statement of the first thing in a detector just read that would make a later call
/// index outside an array, take a remainder by zero, fail an internal check, or write a state
/// that no longer reads, or that unpickling could not rebuild (no field at all); nullopt when
/// there is none. Disagreements that break none of these
/// (counts, extremes, the clock against entries_seen, keys of current against total, a
/// configuration's own num_rows and num_buckets) are accepted as they stand.
std::optional<std::string> validate_mstream(const MStream& detector);

}  // namespace ondrel::mstream
