// The state document of a FeatureSketch: its name in messages, its version, configuration and
// structure checks, and the scratch rebuilt after reading.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "common/validation.hpp"
#include "featuresketch/config.hpp"
#include "featuresketch/detector.hpp"
#include "featuresketch/records.hpp"
#include "featuresketch/validate.hpp"
#include "json/state.hpp"

template <>
struct ondrel::json::StateDocument<ondrel::fs::FeatureSketch> {
  static constexpr std::string_view name = "FeatureSketch";
  /// "unsupported format version", then the configuration with the constructor's own messages,
  /// then what would make a later call index outside a list or divide by zero.
  static Result<validation::Problem> check(const fs::FeatureSketch& sketch) {
    if (sketch.format_version != fs::FeatureSketch::kFormatVersion) {
      return validation::say("unsupported format version");
    }
    ONDREL_TRY(fs::check_config(sketch.config));
    return fs::validate_feature_sketch(sketch);
  }
  static void fix_up(fs::FeatureSketch& sketch) { sketch.restore_scratch(); }
};
