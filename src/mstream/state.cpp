// MStream's JSON state document: writing, and reading followed by validation.
#include "mstream/state.hpp"

#include <utility>

#include "mstream/records.hpp"
#include "mstream/validate.hpp"

namespace ondrel::mstream {

Result<std::string> mstream_to_json(const MStream& detector) {
  // The writer has no failure of its own: every member name is fixed and every value a number,
  // a list or a record; running out of memory is reported at the boundary.
  return json::to_text(detector);
}

Result<MStream> mstream_from_json(std::span<const unsigned char> bytes) {
  auto detector = json::from_text<MStream>(bytes);
  if (!detector) {
    return fail(DetectorError::invalid_argument("invalid MStream JSON: " + detector.error()));
  }
  if (auto problem = validate_mstream(*detector)) {
    return fail(DetectorError::invalid_argument("invalid MStream JSON: " + *problem));
  }
  return std::move(*detector);
}

}  // namespace ondrel::mstream
