// The state document of an OnlineIForest: its name in messages, the record it is read as, the
// detector built from that record with every node checked, and its own writer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/state.hpp"
#include "onlineiforest/detector.hpp"
#include "onlineiforest/records.hpp"

template <>
struct ondrel::json::StateDocument<ondrel::oif::OnlineIForest> {
  static constexpr std::string_view name = "OnlineIForest";
  using Record = oif::OnlineIForestRecord;
  /// The detector with its trees flattened, or the statement of an input_dim that unpickling
  /// could not rebuild or of the first node, tree or window point that a later call would trip on.
  static std::expected<oif::OnlineIForest, std::string> build(const oif::OnlineIForestRecord&);
  /// Written from the flat trees with an explicit stack, so depth never drives recursion.
  static std::string write(const oif::OnlineIForest& forest);
};
