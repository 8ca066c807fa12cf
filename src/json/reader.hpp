// The JSON reader of the state documents: tokens, numbers, strings, skipping and error positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ondrel::json {

/// A number as the grammar reads it: an integer that fits 64 bits keeps its sign class
/// (unsigned without "-", signed with it); "-0", fractions, exponents and longer integers are
/// doubles.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  ///< the value of an Unsigned
  std::int64_t i = 0;   ///< the value of a Signed
  double f = 0.0;       ///< the value of a Float
};

/// What an opening bracket turned out to be.
enum class Open : std::uint8_t { Failed, Object, Array, Other };
/// The outcome of stepping to the next member or element.
enum class Next : std::uint8_t { Failed, End, Item };

/// Reads one document from bytes in place. Every reading function returns false (or Failed)
/// after recording the first error; reading stops there. Errors carry a byte position, which
/// `error_text` renders as "{message} at line {L} column {C}".
class Reader {
 public:
  static constexpr int kEof = -1;
  /// Containers that may be open at once, the document's outermost one included, plus one.
  static constexpr int kDepthAllowance = 128;

  explicit Reader(std::span<const unsigned char> bytes)
      : data_(bytes.data()), size_(bytes.size()) {}
  explicit Reader(std::string_view text)
      : data_(reinterpret_cast<const unsigned char*>(text.data())), size_(text.size()) {}

  /// Skips whitespace and returns the next byte without consuming it, or kEof.
  int peek_token() {
    while (pos_ < size_) {
      const unsigned char c = data_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return kEof;
  }
  /// Consumes the byte that peek_token returned.
  void advance() { ++pos_; }
  std::size_t position() const { return pos_; }

  // Containers. An opened container holds one level of the depth allowance until `leave`.

  /// A record's opening: `{` or `[` is consumed and entered; Other for any other value (nothing
  /// consumed, so the caller can report it with fail_invalid_type).
  Open open_record();
  /// The same for a value that must be an array.
  Open open_array();
  /// Takes one level of the allowance and consumes the bracket at the current position.
  bool enter();
  void leave() { ++depth_; }
  /// The next member name of an open object; End when `}` is next (not consumed: see close()).
  /// The name views the input, or a scratch buffer when it holds escapes (valid until the next
  /// string is read).
  Next next_key(bool& first, std::string_view& key);
  /// The `:` after a member name.
  bool expect_colon();
  /// Steps to the next element of an open array; End when `]` is next (not consumed).
  Next next_element(bool& first);
  /// Consumes the closing bracket that next_key or next_element reported as End.
  void close() { ++pos_; }
  /// After the last element of a fixed-length array: its `]`, else the trailing-value errors.
  bool end_fixed_array();
  /// After the variant's record inside a tagged object: its `}`.
  bool close_tagged();
  /// The name of a tagged object, right after its `{`.
  bool tagged_name(std::string_view& name);

  // Values.

  /// Any number, after whitespace; another kind of value fails with "invalid type" naming
  /// `expected`.
  bool read_number(Number& out, std::string_view expected);
  /// `true` or `false`; another kind fails with "invalid type" naming "a boolean".
  bool read_bool(bool& out);
  /// Consumes `null` when it is next; otherwise consumes nothing.
  bool read_null(bool& is_null);
  /// A string after its opening quote has been consumed, escapes decoded, UTF-8 checked.
  bool read_string(std::string_view& out);
  /// Skips one value of any depth (an explicit stack, no recursion, no depth allowance).
  bool skip_value();
  /// Only whitespace may follow the document.
  bool finish();

  // Errors. Each returns false, so a reader function can end with `return r.fail_...`.

  /// A syntax error found by looking at the next byte: positioned one past it.
  bool fail_peek(std::string_view message);
  /// An error at the current reading position.
  bool fail_here(std::string message);
  /// "invalid type: {found}, expected {expected}" for the value at the current position, which
  /// is read as far as naming it needs (a malformed one reports its own syntax error).
  bool fail_invalid_type(std::string_view expected);
  /// A number of the right kind out of the field's range ("invalid value: integer ..."), or a
  /// float where an integer is expected ("invalid type: floating point ...").
  bool fail_number(const Number& n, std::string_view expected);
  /// An error of a record reader itself (missing or repeated member, short array form): its
  /// position is taken after trying to close the record (`}` or `]` is consumed when next).
  bool fail_record(bool object_form, std::string message);
  /// An error whose position the enclosing container gives when it settles.
  bool fail_unpositioned(std::string message);
  /// Called by a container when a value inside it failed: an error still without position gets
  /// the one after trying to close the container. Always returns false.
  bool settle(bool object_form);

  bool failed() const { return failed_; }
  /// The error as "{message} at line {L} column {C}".
  std::string error_text() const;

 private:
  /// The digits of a number as far as its conversion needs them.
  struct Mantissa {
    std::uint64_t sig = 0;  // the leading digits, while they fit 64 bits
    bool too_long = false;  // integer digits beyond 64 bits were dropped from sig
    bool nonzero = false;   // some digit is not 0
    std::int64_t lead = 0;  // decimal exponent of the first nonzero digit
  };
  bool scan_number(Number& out);
  bool scan_integer_part(Mantissa& m);
  bool scan_fraction(Mantissa& m);
  /// Sets `vanished` for an exponent beyond 32 bits that makes the value zero.
  bool scan_exponent(Mantissa& m, bool& vanished);
  bool skip_number();
  bool skip_string();
  bool parse_escape();
  bool parse_unicode_escape();
  bool skip_escape();
  bool hex4(std::uint32_t& out);
  bool ident(std::string_view rest);
  void try_close(bool object_form);
  bool fail_at(std::size_t pos, std::string message);

  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int depth_ = kDepthAllowance;
  std::string scratch_;     // decoded strings with escapes
  std::string skip_stack_;  // open containers of a skipped value
  bool failed_ = false;
  bool positioned_ = false;
  std::size_t error_pos_ = 0;
  std::string message_;
};

/// A list of names in messages: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

}  // namespace ondrel::json
