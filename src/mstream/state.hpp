// The JSON state document of an MStream: writing it, and reading it with validation.
#pragma once

#include <expected>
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

}  // namespace ondrel::mstream
