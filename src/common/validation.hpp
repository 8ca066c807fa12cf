// Building blocks of every detector's state check: a problem statement made of parts.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::validation {

/// What is wrong with a document just read, or nullopt when nothing is: the reader prefixes the
/// class's "invalid … JSON: " and reports it as DetectorError::InvalidArgument.
using Problem = std::optional<std::string>;

inline std::string piece(const char* s) { return std::string(s); }
inline std::string piece(std::string_view s) { return std::string(s); }
inline std::string piece(const std::string& s) { return s; }
template <std::unsigned_integral N>
std::string piece(N n) {
  return std::to_string(static_cast<std::uint64_t>(n));
}

/// The statement made of its parts, unsigned numbers in decimal.
template <class... Parts>
Problem say(const Parts&... parts) {
  std::string out;
  ((out += piece(parts)), ...);
  return out;
}

}  // namespace ondrel::validation
