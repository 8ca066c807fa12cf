// The state document of a Forest: its name in messages, its check and what a read forest needs.
#pragma once

#include <string_view>

#include "common/validation.hpp"
#include "forest/detector.hpp"
#include "forest/records.hpp"
#include "forest/validate.hpp"
#include "json/state.hpp"

template <>
struct ondrel::json::StateDocument<ondrel::rcf::Forest> {
  static constexpr std::string_view name = "forest";
  static validation::Problem check(const rcf::Forest& forest) {
    return rcf::validate_forest(forest);
  }
  /// The arenas taken from their document form, the store's stated dim dropped, and the scratch
  /// room a built forest has.
  static void fix_up(rcf::Forest& forest);
};
