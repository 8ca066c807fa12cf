// The compact JSON writer of the state documents: numbers, flags, names and container brackets.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace ondrel::json {

/// Appends compact JSON text (no whitespace anywhere) to one growing buffer. Commas between
/// members and elements are the caller's: call `comma()` before every item but the first.
class Writer {
 public:
  Writer() { out_.reserve(128); }

  void write_u64(std::uint64_t v) {
    char buf[std::numeric_limits<std::uint64_t>::digits10 + 1];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out_.append(buf, end);
  }
  void write_i64(std::int64_t v) {
    char buf[std::numeric_limits<std::int64_t>::digits10 + 2];  // with the sign
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out_.append(buf, end);
  }
  void write_bool(bool v) { out_.append(v ? "true" : "false"); }
  void write_null() { out_.append("null"); }
  /// Shortest round-trip digits; plain notation for decimal exponents -5 to 15; `null` when
  /// not finite.
  void write_f64(double v);
  /// The same for 32-bit floats, with plain notation for decimal exponents -6 to 12.
  void write_f32(float v);
  /// A quoted string with `"`, `\` and control bytes escaped; other bytes unchanged.
  void write_string(std::string_view s);
  /// A member name and its colon.
  void write_key(std::string_view name) {
    write_string(name);
    out_.push_back(':');
  }

  void begin_object() { out_.push_back('{'); }
  void end_object() { out_.push_back('}'); }
  void begin_array() { out_.push_back('['); }
  void end_array() { out_.push_back(']'); }
  void comma() { out_.push_back(','); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

/// The 64-bit write form of a finite double ("1.0", "1e16", "-0.0"), as used in both the
/// document and the found-texts of reading errors. NaN and infinities give "null".
std::string format_f64(double v);

}  // namespace ondrel::json
