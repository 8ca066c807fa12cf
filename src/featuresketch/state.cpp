// FeatureSketch's JSON state document: writing, and reading with its version, configuration and
// structure checks.
#include "featuresketch/state.hpp"

#include <utility>

#include "featuresketch/records.hpp"
#include "featuresketch/validate.hpp"

namespace ondrel::fs {

namespace {

constexpr const char* kPrefix = "invalid FeatureSketch JSON: ";

}  // namespace

Result<std::string> feature_sketch_to_json(const FeatureSketch& sketch) {
  // The writer has no failure of its own: every member name is fixed and every value a number
  // or a list of records; running out of memory is reported at the boundary.
  return json::to_text(sketch);
}

Result<FeatureSketch> feature_sketch_from_json(std::span<const unsigned char> bytes) {
  auto sketch = json::from_text<FeatureSketch>(bytes);
  if (!sketch) return fail(DetectorError::invalid_argument(kPrefix + sketch.error()));
  if (sketch->format_version != FeatureSketch::kFormatVersion) {
    return fail(DetectorError::invalid_argument(std::string(kPrefix) +
                                                "unsupported format version"));
  }
  ONDREL_TRY(check_config(sketch->config));
  if (auto problem = validate_feature_sketch(*sketch)) {
    return fail(DetectorError::invalid_argument(kPrefix + std::move(*problem)));
  }
  sketch->restore_scratch();
  return std::move(*sketch);
}

}  // namespace ondrel::fs
