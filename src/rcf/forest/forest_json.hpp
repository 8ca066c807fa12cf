// The JSON state document of a Forest: writing, reading and validating it.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "error.hpp"
#include "rcf/forest/forest.hpp"

namespace ondrel::rcf {

/// The whole state as compact JSON text, or DetectorError::Runtime
/// "failed to serialize forest: {}".
Result<std::string> forest_to_json(const Forest& forest);

/// The reader on its own: a forest whose document parsed and passed validation, or the reader's
/// error text ("... at line L column C") or the validation's statement of what is wrong.
std::expected<Forest, std::string> forest_deserialize(std::span<const unsigned char> bytes);

/// forest_deserialize with its error wrapped as DetectorError::InvalidArgument
/// "invalid forest JSON: {}".
Result<Forest> forest_from_json(std::span<const unsigned char> bytes);

}  // namespace ondrel::rcf
