// StrOrBytes: the `json` argument of from_json, a str or bytes-like content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "python/binding/python.hpp"

namespace ondrel::binding {

/// The JSON text given to from_json, owned; both variants are read as bytes.
class StrOrBytes {
 public:
  enum class Kind : std::uint64_t {
    Str = 0,    ///< a str, held as its UTF-8 form
    Bytes = 1,  ///< bytes, a bytearray or a sequence of integers 0 to 255
  };

  /// A str (tried first) or bytes-like content; otherwise TypeError "failed to extract enum
  /// StrOrBytes ('Str | Bytes')" with one line per variant telling why it failed.
  static StrOrBytes extract(PyObject* object);

  /// The content: UTF-8 text for Str, the bytes as given for Bytes.
  std::string_view content() const { return content_; }

 private:
  /// Tells the binding's tests (tests/ext) which variant was extracted; nothing else asks.
  friend struct StrOrBytesForTesting;

  StrOrBytes(Kind kind, std::string content) : kind_(kind), content_(std::move(content)) {}

  Kind kind_;
  std::string content_;
};

}  // namespace ondrel::binding
