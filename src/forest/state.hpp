// The JSON state document of a Forest: writing, reading and validating it.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "common/error.hpp"
#include "forest/detector.hpp"

namespace ondrel::rcf {

/// The whole state as compact JSON text. Writing has no failure of its own (member names are
/// fixed, every value is a number, a flag, a list or a record), so the result always holds the
/// text; it is a Result because the class's writers report in that form, and running out of
/// memory is std::bad_alloc, reported at the boundary.
Result<std::string> forest_to_json(const Forest& forest);

/// The reader on its own: a forest whose document parsed and passed validation, or the reader's
/// error text ("... at line L column C") or the validation's statement of what is wrong.
std::expected<Forest, std::string> forest_deserialize(std::span<const unsigned char> bytes);

/// forest_deserialize with its error wrapped as DetectorError::InvalidArgument
/// "invalid forest JSON: {}".
Result<Forest> forest_from_json(std::span<const unsigned char> bytes);

}  // namespace ondrel::rcf
