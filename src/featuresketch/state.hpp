// The JSON state document of a FeatureSketch: writing, reading and the checks after reading.
#pragma once

#include <span>
#include <string>

#include "common/error.hpp"
#include "featuresketch/detector.hpp"

namespace ondrel::fs {

/// The whole state as compact JSON text.
Result<std::string> feature_sketch_to_json(const FeatureSketch& sketch);

/// A detector read from a document, or InvalidArgument: "invalid FeatureSketch JSON: {}" with
/// the reader's error, "invalid FeatureSketch JSON: unsupported format version", the
/// configuration's own message, or "invalid FeatureSketch JSON: {}" with what would make a
/// later call index outside a list or divide by zero.
Result<FeatureSketch> feature_sketch_from_json(std::span<const unsigned char> bytes);

}  // namespace ondrel::fs
