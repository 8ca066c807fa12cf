// The JSON state document of an MStream: writing, reading and validating it.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "mstream/detector.hpp"

namespace ondrel::mstream {

/// The whole state as compact JSON text, or DetectorError::Runtime
/// "failed to serialize MStream: {}".
Result<std::string> mstream_to_json(const MStream& detector);

/// A detector whose document parsed and passed validation, or DetectorError::InvalidArgument
/// "invalid MStream JSON: {}" with the reader's error text or the validation's statement.
Result<MStream> mstream_from_json(std::span<const unsigned char> bytes);

/// A short statement of the first thing in a detector just read that would make a later call
/// index outside an array, take a remainder by zero, fail an internal check, or write a state
/// that no longer reads; nullopt when there is none. Disagreements that break none of these
/// (counts, extremes, the clock against entries_seen, keys of current against total, a
/// configuration's own num_rows and num_buckets) are accepted as they stand.
std::optional<std::string> validate_mstream(const MStream& detector);

}  // namespace ondrel::mstream
