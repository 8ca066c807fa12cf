// The state document of an MStream: its name in messages and its check.
#pragma once

#include <string_view>

#include "common/validation.hpp"
#include "json/state.hpp"
#include "mstream/detector.hpp"
#include "mstream/records.hpp"
#include "mstream/validate.hpp"

template <>
struct ondrel::json::StateDocument<ondrel::mstream::MStream> {
  static constexpr std::string_view name = "MStream";
  static validation::Problem check(const mstream::MStream& detector) {
    return mstream::validate_mstream(detector);
  }
};
