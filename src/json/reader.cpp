// The JSON reader: grammar, string decoding, skipping and the error texts with their positions.
#include "json/reader.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "json/writer.hpp"

namespace ondrel::json {
namespace {

// Message texts shared by several failure paths; each EOF text names the construct that was open
// when the input ran out.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kKeyMustBeString = "key must be a string";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Value of one hex digit in either case, or -1 so that hex4 can report an invalid escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for bytes of the form 10xxxxxx, the only form allowed after a UTF-8 lead byte.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

/// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // One code point per step: an ASCII byte advances by one, and a lead byte fixes both the
  // sequence length and the range allowed for the second byte.
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // The second byte's range narrows per lead byte: E0 needs A0..BF (no overlong three-byte
    // forms), ED stops at 9F (no surrogates), F0 needs 90..BF (no overlong four-byte forms), F4
    // stops at 8F (nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Truncation is checked before any byte past the end is read; n - i cannot underflow because i
    // < n.
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (!continuation(p[i + k])) return false;
    }
    i += len;
  }
  return true;
}

// Encodes one code point in one to four bytes. Example: U+00E9 is below 0x800, so it gives 0xC0|3
// = C3, then 0x80|0x29 = A9.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

/// A string shown inside a message: quoted, with quotes, backslashes and control characters
/// escaped.
std::string quoted_for_message(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Names a number for the invalid type and invalid value messages: integers are exact, floats use
// the writer's format_f64.
std::string found_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float:
      break;
  }
  return "floating point `" + format_f64(n.f) + "`";
}

}  // namespace

// One name gives `a`, two give `a` or `b`, three or more give one of `a`, `b`, `c`; an empty span
// gives an empty string.
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() > 2) out.append("one of ");
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out.append(names.size() == 2 ? " or " : ", ");
    out.push_back('`');
    out.append(names[k]);
    out.push_back('`');
  }
  return out;
}

// ---- errors ----

bool Reader::fail_at(std::size_t pos, std::string message) {
  // Only the latest failure is kept. The function returns false, so callers can write `return
  // fail_at(...)`.
  failed_ = true;
  positioned_ = true;
  error_pos_ = pos;
  message_ = std::move(message);
  return false;
}

// Points one past the offending character, or at the end of the input on EOF. Because error_text
// takes the column as the offset from the line start, that column counts the offending character
// from 1.
bool Reader::fail_peek(std::string_view message) {
  return fail_at(pos_ < size_ ? pos_ + 1 : size_, std::string(message));
}

bool Reader::fail_here(std::string message) { return fail_at(pos_, std::move(message)); }

// The position stays open here; settle fixes it later where the enclosing record stands after
// trying to close it.
bool Reader::fail_unpositioned(std::string message) {
  failed_ = true;
  positioned_ = false;
  message_ = std::move(message);
  return false;
}

// After a failure inside a record, steps over a closing bracket of the expected form so that the
// error is placed after it; in array form a comma is also stepped over, and the next token is then
// peeked.
void Reader::try_close(bool object_form) {
  const int c = peek_token();
  if (object_form) {
    if (c == '}') ++pos_;
  } else if (c == ']') {
    ++pos_;
  } else if (c == ',') {
    ++pos_;
    peek_token();
  }
}

// The position is moved by try_close first, so the message is reported where the record ends, not
// at the value that caused it.
bool Reader::fail_record(bool object_form, std::string message) {
  try_close(object_form);
  return fail_here(std::move(message));
}

// Acts only when the inner failure left no position; a positioned error keeps the place of the
// original fault. Always returns false.
bool Reader::settle(bool object_form) {
  if (!positioned_) {
    try_close(object_form);
    positioned_ = true;
    error_pos_ = pos_;
  }
  return false;
}

std::string Reader::error_text() const {
  const std::size_t i = positioned_ ? error_pos_ : pos_;
  std::size_t line_start = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < i; ++k) {
    if (data_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return message_ + " at line " + std::to_string(line) + " column " +
         std::to_string(i - line_start);
}

// Consumes a literal, string or number to name it, so fail_here reports just after the value
// found; a bracket is named without being consumed. A malformed token fails with its own grammar
// message instead.
bool Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  // At the end of the input c is 0, which the default case reports as an expected value.
  const int c = pos_ < size_ ? data_[pos_] : 0;
  switch (c) {
    case 'n':
      ++pos_;
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string_view s;
      if (!read_string(s)) return false;
      found = "string " + quoted_for_message(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return fail_peek(kExpectedValue);
      Number n;
      if (!scan_number(n)) return false;
      found = found_number(n);
    }
  }
  return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::fail_number(const Number& n, std::string_view expected) {
  // A float where an integer is due is a wrong type; an integer out of range, such as a negative
  // one for an unsigned kind, is a wrong value.
  const char* what = n.kind == Number::Kind::Float ? "invalid type: " : "invalid value: ";
  return fail_here(what + found_number(n) + ", expected " + std::string(expected));
}

// ---- containers ----

bool Reader::enter() {
  // depth_ is a remaining-depth budget: the opening bracket that brings it to zero is refused, and
  // that bracket is not consumed.
  if (--depth_ == 0) return fail_peek("recursion limit exceeded");
  ++pos_;
  return true;
}

// Object and array forms each enter one level; any other value is left unread so that the caller
// can describe it with fail_invalid_type.
Open Reader::open_record() {
  const int c = peek_token();
  if (c == '{' || c == '[') {
    if (!enter()) return Open::Failed;
    return c == '{' ? Open::Object : Open::Array;
  }
  if (c == kEof) {
    fail_peek(kEofValue);
    return Open::Failed;
  }
  return Open::Other;
}

// Only '[' enters; the caller names any other value.
Open Reader::open_array() {
  const int c = peek_token();
  if (c == '[') return enter() ? Open::Array : Open::Failed;
  if (c == kEof) {
    fail_peek(kEofValue);
    return Open::Failed;
  }
  return Open::Other;
}

// Before the first key a comma is not allowed; every later key needs exactly one. The first key
// flips `first`, and after a comma it stays false.
Next Reader::next_key(bool& first, std::string_view& key) {
  int c = peek_token();
  if (c == '}') return Next::End;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_token();
  } else if (c == kEof) {
    fail_peek(kEofObject);
    return Next::Failed;
  } else if (first) {
    first = false;
  } else {
    fail_peek("expected `,` or `}`");
    return Next::Failed;
  }
  if (c == '"') {
    ++pos_;
    // When escapes were decoded, key views scratch_ and stays valid only until the next string is
    // read.
    return read_string(key) ? Next::Item : Next::Failed;
  }
  // '}' right after a comma is a trailing comma; at the end of the input a value was due.
  fail_peek(c == '}' ? kTrailingComma : c == kEof ? kEofValue : kKeyMustBeString);
  return Next::Failed;
}

bool Reader::expect_colon() {
  const int c = peek_token();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return fail_peek(c == kEof ? kEofObject : "expected `:`");
}

// Same comma protocol as next_key. Item leaves the position at the element, and the caller reads
// the element itself.
Next Reader::next_element(bool& first) {
  int c = peek_token();
  if (c == ']') return Next::End;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_token();
  } else if (c == kEof) {
    fail_peek(kEofList);
    return Next::Failed;
  } else if (first) {
    first = false;
  } else {
    fail_peek("expected `,` or `]`");
    return Next::Failed;
  }
  if (c == ']' || c == kEof) {
    fail_peek(c == ']' ? kTrailingComma : kEofValue);
    return Next::Failed;
  }
  return Next::Item;
}

// After the last of the N elements only ']' may follow. For example, [1,2,3] read as fixed<2>
// meets ',' then '3' and reports trailing characters, while [1,2,] reports a trailing comma.
bool Reader::end_fixed_array() {
  int c = peek_token();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    c = peek_token();
    return fail_peek(c == ']' ? kTrailingComma : kTrailingCharacters);
  }
  return fail_peek(c == kEof ? kEofList : kTrailingCharacters);
}

// An object that closes at once has no name, and that is reported as an expected value.
bool Reader::tagged_name(std::string_view& name) {
  const int c = peek_token();
  if (c == '"') {
    ++pos_;
    return read_string(name);
  }
  return fail_peek(c == '}' ? kExpectedValue : c == kEof ? kEofObject : kKeyMustBeString);
}

bool Reader::close_tagged() {
  const int c = peek_token();
  if (c == '}') {
    ++pos_;
    return true;
  }
  return fail_here(std::string(c == kEof ? kEofObject : kExpectedValue));
}

// Only whitespace may follow the top-level value; anything else is reported as trailing
// characters.
bool Reader::finish() {
  if (peek_token() != kEof) return fail_peek(kTrailingCharacters);
  return true;
}

// ---- scalars ----

bool Reader::ident(std::string_view rest) {
  // The caller has consumed the first letter already. pos_ advances before the comparison, so a
  // mismatch is reported just after the wrong byte.
  for (const char expected : rest) {
    if (pos_ == size_) return fail_here(std::string(kEofValue));
    if (data_[pos_++] != static_cast<unsigned char>(expected)) return fail_here("expected ident");
  }
  return true;
}

bool Reader::read_bool(bool& out) {
  const int c = peek_token();
  if (c == 't' || c == 'f') {
    ++pos_;
    out = c == 't';
    return ident(out ? "rue" : "alse");
  }
  if (c == kEof) return fail_peek(kEofValue);
  return fail_invalid_type("a boolean");
}

// Only peeks: anything but 'n' leaves the position for the caller to read the value, and is_null
// is true only after a complete `null`.
bool Reader::read_null(bool& is_null) {
  is_null = peek_token() == 'n';
  if (!is_null) return true;
  ++pos_;
  return ident("ull");
}

bool Reader::read_number(Number& out, std::string_view expected) {
  const int c = peek_token();
  // Only '-' or a digit starts a number; anything else is named in an invalid type error.
  if (c == '-' || (c >= '0' && c <= '9')) return scan_number(out);
  if (c == kEof) return fail_peek(kEofValue);
  return fail_invalid_type(expected);
}

// Builds sig exactly until it would pass 64 bits, then only counts digits (too_long). lead is the
// decimal exponent of the first digit, so "12345" gives sig 12345 and lead 4; a single "0" leaves
// nonzero false, and "01" is refused.
bool Reader::scan_integer_part(Mantissa& m) {
  if (pos_ == size_) return fail_here(std::string(kEofValue));
  const unsigned char first = data_[pos_++];
  if (first == '0') {
    if (pos_ < size_ && is_digit(data_[pos_])) return fail_peek(kInvalidNumber);
    return true;
  }
  if (first < '1' || first > '9') return fail_here(std::string(kInvalidNumber));
  const std::size_t begin = pos_ - 1;
  m.sig = first - '0';
  m.nonzero = true;
  while (pos_ < size_ && is_digit(data_[pos_])) {
    const unsigned d = data_[pos_++] - '0';
    if (m.too_long) continue;
    // sig*10+d must not pass the maximum: with sig 1844674407370955161, d=5 still fits exactly (it
    // gives the maximum), but d=6 sets too_long.
    if (m.sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      m.too_long = true;
    } else {
      m.sig = m.sig * 10 + d;
    }
  }
  m.lead = static_cast<std::int64_t>(pos_ - begin) - 1;
  return true;
}

// Only while the number is still zero does the first nonzero fraction digit set lead to its
// negative place: "0.005" gives lead -3.
bool Reader::scan_fraction(Mantissa& m) {
  ++pos_;  // '.'
  const std::size_t begin = pos_;
  for (; pos_ < size_ && is_digit(data_[pos_]); ++pos_) {
    if (!m.nonzero && data_[pos_] != '0') {
      m.nonzero = true;
      m.lead = -static_cast<std::int64_t>(pos_ - begin + 1);
    }
  }
  // At least one digit must follow '.'.
  if (pos_ == begin) return fail_peek(pos_ < size_ ? kInvalidNumber : kEofValue);
  return true;
}

// Adds the exponent to lead, so that lead stays the decimal exponent of the first nonzero digit:
// "0.005e4" gives -3 + 4 = 1.
bool Reader::scan_exponent(Mantissa& m, bool& vanished) {
  ++pos_;  // 'e' or 'E'
  bool negative = false;
  if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) negative = data_[pos_++] == '-';
  if (pos_ == size_) return fail_here(std::string(kEofValue));
  if (!is_digit(data_[pos_++])) return fail_here(std::string(kInvalidNumber));
  std::int32_t e = data_[pos_ - 1] - '0';
  while (pos_ < size_ && is_digit(data_[pos_])) {
    const int d = data_[pos_++] - '0';
    // Guards e*10+d against passing the 32-bit limit.
    if (e > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
      // An exponent beyond 32 bits: an infinite magnitude is refused, a vanishing one is zero.
      if (m.nonzero && !negative) return fail_here(std::string(kOutOfRange));
      while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
      // Reached for a zero mantissa or a negative exponent; either way the value is zero.
      vanished = true;
      return true;
    }
    e = e * 10 + d;
  }
  m.lead += negative ? -e : e;
  return true;
}

// Integers that fit 64 bits are kept exact; everything else is converted from the validated
// text with std::from_chars, which rounds correctly, so every double the writer produces reads
// back to the same bits.
bool Reader::scan_number(Number& out) {
  // Precondition: the caller has seen '-' or a digit at pos_, because data_[pos_] is read without
  // a bounds check.
  const std::size_t start = pos_;
  const bool negative = data_[pos_] == '-';
  if (negative) ++pos_;
  Mantissa m;
  if (!scan_integer_part(m)) return false;
  // Too many digits make the number a float even without '.' or an exponent.
  bool is_float = m.too_long;
  if (pos_ < size_ && data_[pos_] == '.') {
    if (!scan_fraction(m)) return false;
    is_float = true;
  }
  // Float is the default kind; only the plain-integer branch below changes it.
  out.kind = Number::Kind::Float;
  if (pos_ < size_ && (data_[pos_] | 0x20) == 'e') {
    bool vanished = false;
    if (!scan_exponent(m, vanished)) return false;
    if (vanished) {
      out.f = negative ? -0.0 : 0.0;
      return true;
    }
    is_float = true;
  }
  // "-0" becomes the float -0.0 so that its sign survives; negatives down to -2^63 are Signed (0 -
  // 2^63 wraps to the int64 minimum); larger magnitudes below 2^64 become doubles.
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.u = m.sig;
    } else if (m.sig == 0) {
      out.f = -0.0;
    } else if (m.sig <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::Signed;
      out.i = static_cast<std::int64_t>(0 - m.sig);
    } else {
      out.f = -static_cast<double>(m.sig);
    }
    return true;
  }
  // The whole text, sign included, is handed to from_chars.
  const auto* first = reinterpret_cast<const char*>(data_ + start);
  const auto* last = reinterpret_cast<const char*>(data_ + pos_);
  if (std::from_chars(first, last, out.f).ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike; the first digit's exponent tells them apart.
    if (m.nonzero && m.lead > 0) return fail_here(std::string(kOutOfRange));
    out.f = negative ? -0.0 : 0.0;
  }
  return true;
}

// Same grammar as scan_number, but no value is built, so a skipped number of any size or exponent
// passes. Same precondition: a '-' or a digit stands at pos_.
bool Reader::skip_number() {
  if (data_[pos_] == '-') ++pos_;
  const unsigned char c = pos_ < size_ ? data_[pos_++] : 0;
  if (c == '0') {
    if (pos_ < size_ && is_digit(data_[pos_])) return fail_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
  } else {
    return fail_here(std::string(kInvalidNumber));
  }
  if (pos_ < size_ && data_[pos_] == '.') {
    ++pos_;
    const std::size_t frac_start = pos_;
    while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
    if (pos_ == frac_start) return fail_peek(kInvalidNumber);
  }
  if (pos_ < size_ && (data_[pos_] | 0x20) == 'e') {
    ++pos_;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
    const unsigned char d = pos_ < size_ ? data_[pos_++] : 0;
    if (!is_digit(d)) return fail_here(std::string(kInvalidNumber));
    while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
  }
  return true;
}

// ---- strings ----

bool Reader::hex4(std::uint32_t& out) {
  // With fewer than four bytes left, the position moves to the end before reporting EOF inside the
  // string.
  if (size_ - pos_ < 4) {
    pos_ = size_;
    return fail_here(std::string(kEofString));
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(data_[pos_++]);
    if (v < 0) return fail_here(std::string(kInvalidEscape));
    // Digits come most significant first: "00e9" gives 0xE9.
    out = (out << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

bool Reader::parse_unicode_escape() {
  std::uint32_t n = 0;
  if (!hex4(n)) return false;
  // A trailing surrogate on its own is refused; a leading one must be followed directly by the
  // escape of a trailing one.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(std::string(kLoneSurrogate));
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(scratch_, n);
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (const unsigned char expected : {'\\', 'u'}) {
    if (pos_ == size_) return fail_here(std::string(kEofString));
    if (data_[pos_++] != expected) return fail_here("unexpected end of hex escape");
  }
  std::uint32_t n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(std::string(kLoneSurrogate));
  // Example: D83D then DE00 gives (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
  push_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool Reader::parse_escape() {
  if (pos_ == size_) return fail_here(std::string(kEofString));
  // The byte after the backslash; its decoded text goes into scratch_.
  const unsigned char c = data_[pos_++];
  switch (c) {
    case '"':
      scratch_.push_back('"');
      return true;
    case '\\':
      scratch_.push_back('\\');
      return true;
    case '/':
      scratch_.push_back('/');
      return true;
    case 'b':
      scratch_.push_back('\b');
      return true;
    case 'f':
      scratch_.push_back('\f');
      return true;
    case 'n':
      scratch_.push_back('\n');
      return true;
    case 'r':
      scratch_.push_back('\r');
      return true;
    case 't':
      scratch_.push_back('\t');
      return true;
    case 'u':
      return parse_unicode_escape();
    default:
      return fail_here(std::string(kInvalidEscape));
  }
}

bool Reader::read_string(std::string_view& out) {
  // Called with pos_ just past the opening quote. Without escapes, out views the input directly;
  // with escapes, plain runs and decoded escapes collect in scratch_, and out views it until the
  // next string read.
  std::size_t start = pos_;
  bool escaped = false;
  scratch_.clear();
  for (;;) {
    while (pos_ < size_) {
      const unsigned char c = data_[pos_];
      // Stops at the closing quote, an escape, or a raw control byte, which is not allowed inside
      // a string.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == size_) return fail_here(std::string(kEofString));
    const unsigned char c = data_[pos_];
    const auto* segment = reinterpret_cast<const char*>(data_ + start);
    if (c == '"') {
      if (escaped) {
        scratch_.append(segment, pos_ - start);
        out = scratch_;
      } else {
        out = std::string_view(segment, pos_ - start);
      }
      ++pos_;
      // UTF-8 is checked on the finished text, after the closing quote, so a failure is reported
      // at that point.
      if (!valid_utf8(out)) return fail_here("invalid unicode code point");
      return true;
    }
    if (c != '\\') {
      ++pos_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // The plain run before the backslash is flushed before the escape appends its own text.
    scratch_.append(segment, pos_ - start);
    escaped = true;
    ++pos_;
    if (!parse_escape()) return false;
    start = pos_;
  }
}

bool Reader::skip_escape() {
  if (pos_ == size_) return fail_here(std::string(kEofString));
  switch (data_[pos_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      std::uint32_t ignored = 0;
      return hex4(ignored);
    }
    default:
      return fail_here(std::string(kInvalidEscape));
  }
}

// A skipped string is only checked for its grammar: its bytes and escapes are never used.
bool Reader::skip_string() {
  for (;;) {
    while (pos_ < size_) {
      const unsigned char c = data_[pos_];
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == size_) return fail_here(std::string(kEofString));
    const unsigned char c = data_[pos_++];
    if (c == '"') return true;
    if (c != '\\')
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (!skip_escape()) return false;
  }
}

// ---- skipping ----

bool Reader::skip_value() {
  // Iterative: open brackets go on skip_stack_, so skipping uses neither recursion nor the depth_
  // budget. Each pass reads one value, closes the containers that end after it, and in an object
  // then reads the key and colon of the next member.
  skip_stack_.clear();
  for (;;) {
    // A value is due here.
    int c = peek_token();
    // An opening bracket is not a finished value, so a comma may not follow it directly, while ']'
    // or '}' may: "[]" closes at once.
    bool opened = false;
    switch (c) {
      case kEof:
        return fail_peek(kEofValue);
      case 'n':
        ++pos_;
        if (!ident("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!ident("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!ident("alse")) return false;
        break;
      case '"':
        ++pos_;
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        ++pos_;
        skip_stack_.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return fail_peek(kExpectedValue);
        if (!skip_number()) return false;
    }
    // A scalar at the top level is the whole value.
    if (skip_stack_.empty()) return true;
    // Close every container that ends here, then step past the comma to the next value.
    bool after_value = !opened;
    char frame = skip_stack_.back();
    for (;;) {
      c = peek_token();
      if (c == ',' && after_value) {
        ++pos_;
        break;
      }
      if (c == kEof) return fail_peek(frame == '[' ? kEofList : kEofObject);
      const bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
      // A non-closing token right after an opening bracket starts its first value; after a value
      // it is an error, as in "[1 2]".
      if (!closes) {
        if (after_value)
          return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      ++pos_;
      skip_stack_.pop_back();
      if (skip_stack_.empty()) return true;
      frame = skip_stack_.back();
      after_value = true;
    }
    // In an object, the next value is preceded by a string key and a colon; after a comma, '}' is
    // reported as a key that must be a string.
    if (frame == '{') {
      c = peek_token();
      if (c != '"') return fail_peek(c == kEof ? kEofObject : kKeyMustBeString);
      ++pos_;
      if (!skip_string()) return false;
      c = peek_token();
      if (c != ':') return fail_peek(c == kEof ? kEofObject : "expected `:`");
      ++pos_;
    }
  }
}

}  // namespace ondrel::json
