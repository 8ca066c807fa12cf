// The JSON state document of an OnlineIForest: writing it, reading and checking it.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "common/error.hpp"
#include "onlineiforest/detector.hpp"

namespace ondrel::oif {

/// The whole state as compact JSON text. Writing into memory has no failure of its own.
std::string online_iforest_to_json(const OnlineIForest& forest);

/// The reader on its own: a detector whose document parsed and passed the checks, or the
/// reader's error text ("... at line L column C") or the statement of what is wrong.
std::expected<OnlineIForest, std::string> online_iforest_deserialize(
    std::span<const unsigned char> bytes);

/// online_iforest_deserialize with its error wrapped as DetectorError::InvalidArgument
/// "invalid OnlineIForest JSON: {}".
Result<OnlineIForest> online_iforest_from_json(std::span<const unsigned char> bytes);

}  // namespace ondrel::oif
