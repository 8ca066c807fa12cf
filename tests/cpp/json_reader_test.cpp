// JSON reader: syntax errors and their positions, number kinds, strings, depth and skipping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codecs.hpp"
#include "json/record.hpp"

namespace ondrel::json {
namespace {

/// One field of every scalar kind, all of them optional in the document.
struct Probe {
  // Each field has a default, so a document names only the member it probes and the others keep
  // these values.
  std::uint64_t c = 0;
  std::size_t n = 0;
  std::uint32_t v32 = 0;
  std::uint8_t v8 = 0;
  std::int64_t i = 0;
  double d = 0.0;
  float f = 0.0f;
  bool b = false;
  std::vector<double> xs;
  // The only field that accepts null, read as empty.
  std::optional<std::uint64_t> o;
};

// The codec chosen for a field sets the type named in errors: counter reports u64 and size reports
// usize.
constexpr auto json_record(tag<Probe>) {
  return record_of<Probe>(
      "Probe", field("c", &Probe::c, counter).with_default(0),
      field("n", &Probe::n, size).with_default(0), field("v32", &Probe::v32, u32).with_default(0),
      field("v8", &Probe::v8, u8).with_default(0), field("i", &Probe::i, i64).with_default(0),
      field("d", &Probe::d, f64).with_default(0.0), field("f", &Probe::f, f32).with_default(0.0f),
      field("b", &Probe::b, boolean).with_default(false),
      field("xs", &Probe::xs, list(f64)).with_default(),
      field("o", &Probe::o, optional(counter)).with_default());
}

// Folds a read into one string, "ok" or the error text, so each case is a pair of strings.
std::string outcome(std::string_view text) {
  const auto r = from_text<Probe>(text);
  return r ? "ok" : r.error();
}

// Fails the test on an error but still returns a default Probe, so the caller's field access stays
// defined.
Probe read(std::string_view text) {
  auto r = from_text<Probe>(text);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(Probe{});
}

struct Case {
  std::string text;
  std::string message;
};

// Prints the input beside any mismatch, so a failing case can be found in the table.
void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.text;
}

// A column is the number of characters consumed on its line when the error is found, the offending
// one included: in {"n" 1} the 1 is the sixth character. Empty input fails at column 0, three
// blanks at column 3.
TEST(JsonReader, SyntaxErrorsWithPositions) {
  // Where the input ends mid-value the error is EOF instead of a grammar error: tru before } is a
  // bad identifier at the }, while nul at the end is EOF. A comma where a key belongs is reported
  // as a non-string key.
  expect_all({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"n")", "EOF while parsing an object at line 1 column 4"},
      {R"({"n" 1})", "expected `:` at line 1 column 6"},
      {R"({"n":1 "c":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"n":1,})", "trailing comma at line 1 column 8"},
      {R"({"n":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"n":)", "EOF while parsing a value at line 1 column 5"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"n":tru})", "expected ident at line 1 column 9"},
      {R"({"b":nul)", "EOF while parsing a value at line 1 column 8"},
      {R"({"n":@})", "expected value at line 1 column 6"},
      {R"({"xs":[1 2]})", "expected `,` or `]` at line 1 column 10"},
      {R"({"xs":[1,]})", "trailing comma at line 1 column 10"},
      {R"({"xs":[1)", "EOF while parsing a list at line 1 column 8"},
      {R"({"xs":[,1]})", "expected value at line 1 column 8"},
      {R"({"n":1}x)", "trailing characters at line 1 column 8"},
      {R"({"n":1} {)", "trailing characters at line 1 column 9"},
  });
}

// A number stopping at a dot, exponent or sign is invalid at the next character, or EOF if the
// input ends there. The 1 and 400 zeros after the five characters {"d": end at column 406.
TEST(JsonReader, NumberGrammar) {
  expect_all({
      {R"({"n":01})", "invalid number at line 1 column 7"},
      {R"({"d":1.})", "invalid number at line 1 column 8"},
      {R"({"d":1.)", "EOF while parsing a value at line 1 column 7"},
      {R"({"d":1e})", "invalid number at line 1 column 8"},
      {R"({"d":1e+})", "invalid number at line 1 column 9"},
      {R"({"d":1e)", "EOF while parsing a value at line 1 column 7"},
      {R"({"d":-})", "invalid number at line 1 column 7"},
      {R"({"d":-)", "EOF while parsing a value at line 1 column 6"},
      {R"({"d":.5})", "expected value at line 1 column 6"},
      {R"({"d":+1})", "expected value at line 1 column 6"},
      {R"({"d":1e400})", "number out of range at line 1 column 10"},
      {R"({"d":-1e400})", "number out of range at line 1 column 11"},
      {R"({"d":1e999999999999})", "number out of range at line 1 column 17"},
      {"{\"d\":1" + std::string(400, '0') + "}", "number out of range at line 1 column 406"},
      // A number that fails its grammar does so before its kind is checked.
      {R"({"n":1e400})", "number out of range at line 1 column 10"},
  });
}

// Decimal text converts to the nearest double, including halfway and very long inputs.
TEST(JsonReader, NumbersConvertExactly) {
  EXPECT_EQ(read(R"({"d":5})").d, 5.0);
  EXPECT_EQ(read(R"({"d":1E2})").d, 100.0);
  EXPECT_EQ(read(R"({"d":1e+2})").d, 100.0);
  EXPECT_EQ(read(R"({"d":0.5e-3})").d, 0.0005);
  EXPECT_EQ(read(R"({"d":-9223372036854775808})").d, -9223372036854775808.0);
  EXPECT_EQ(read(R"({"d":123456789012345678901234567890})").d, 1.2345678901234568e29);
  // 2.5e-324 is just over half the smallest subnormal, so it rounds up to it rather than to zero.
  EXPECT_EQ(read(R"({"d":2.5e-324})").d, 5e-324);
  EXPECT_EQ(read(R"({"d":1.7976931348623157e308})").d, 1.7976931348623157e308);
  // The digit-gathering conversion would land one unit in the last place away from these.
  EXPECT_EQ(read(R"({"d":-1.2323224184988217})").d, -1.2323224184988217);
  EXPECT_EQ(read(R"({"d":0.30000000000000004})").d, 0.30000000000000004);
  // Negative values too small for a double give -0.0, however large the exponent.
  for (const char* zero :
       {R"({"d":-0})", R"({"d":-0.0})", R"({"d":-1e-400})", R"({"d":-1e-999999999999})"}) {
    const double d = read(zero).d;
    EXPECT_TRUE(d == 0.0 && std::signbit(d)) << zero;
  }
  // Positive underflow, and a zero mantissa with any exponent, give +0.0, never an out-of-range
  // error.
  for (const char* zero : {R"({"d":1e-400})", R"({"d":0e999999999999})", R"({"d":0.000e400})"}) {
    const double d = read(zero).d;
    EXPECT_TRUE(d == 0.0 && !std::signbit(d)) << zero;
  }
  EXPECT_EQ(read("{\"d\":0." + std::string(400, '0') + "1}").d, 0.0);
  EXPECT_EQ(read(R"({"c":18446744073709551615})").c, 18446744073709551615ULL);
  EXPECT_EQ(read(R"({"i":-9223372036854775808})").i, INT64_MIN);
  EXPECT_EQ(read(R"({"i":9223372036854775807})").i, INT64_MAX);
  EXPECT_EQ(read(R"({"v32":4294967295,"v8":255})").v32, 4294967295u);
  // 32-bit fields: integers round directly, other numbers through the double.
  EXPECT_EQ(read(R"({"f":16777217})").f, 16777216.0f);
  EXPECT_EQ(read(R"({"f":0.1})").f, 0.1f);
  // Past the float range the value becomes infinity, unlike an out-of-range double, which is an
  // error.
  EXPECT_EQ(read(R"({"f":1e39})").f, std::numeric_limits<float>::infinity());
  EXPECT_EQ(read(R"({"f":-1e39})").f, -std::numeric_limits<float>::infinity());
}

// Integers outside a field's range are invalid values; numbers with a fraction or exponent, and
// integers beyond both 64-bit ranges, are floating point in shortest form, so 18446744073709551616
// shows as 1.8446744073709552e19 and -0 as -0.0. Scalars are reported after being read, lists and
// maps at their opening: column 5 in {"n":[1]}.
TEST(JsonReader, WrongKindsAndRanges) {
  expect_all({
      {R"({"n":1.0})", "invalid type: floating point `1.0`, expected usize at line 1 column 8"},
      {R"({"n":1e16})", "invalid type: floating point `1e16`, expected usize at line 1 column 9"},
      {R"({"n":-1})", "invalid value: integer `-1`, expected usize at line 1 column 7"},
      {R"({"n":-0})", "invalid type: floating point `-0.0`, expected usize at line 1 column 7"},
      {R"({"c":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {R"({"c":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
      {R"({"v32":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"v8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"v8":-3})", "invalid value: integer `-3`, expected u8 at line 1 column 8"},
      {R"({"i":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
      {R"({"i":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 25"},
      {R"({"i":0.5})", "invalid type: floating point `0.5`, expected i64 at line 1 column 8"},
      {R"({"n":null})", "invalid type: null, expected usize at line 1 column 9"},
      {R"({"d":null})", "invalid type: null, expected f64 at line 1 column 9"},
      {R"({"n":true})", "invalid type: boolean `true`, expected usize at line 1 column 9"},
      {R"({"f":false})", "invalid type: boolean `false`, expected f32 at line 1 column 10"},
      {R"({"n":"x\"y\n"})", R"(invalid type: string "x\"y\n", expected usize at line 1 column 13)"},
      {R"({"n":[1]})", "invalid type: sequence, expected usize at line 1 column 5"},
      {R"({"n":{}})", "invalid type: map, expected usize at line 1 column 5"},
      {R"({"b":1})", "invalid type: integer `1`, expected a boolean at line 1 column 6"},
      {R"({"b":"true"})", R"(invalid type: string "true", expected a boolean at line 1 column 11)"},
      {R"({"xs":5})", "invalid type: integer `5`, expected a sequence at line 1 column 7"},
      {R"({"xs":{}})", "invalid type: map, expected a sequence at line 1 column 6"},
      {R"({"xs":[1,null]})", "invalid type: null, expected f64 at line 1 column 13"},
      {R"({"o":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {"5", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
      {R"("x")", R"(invalid type: string "x", expected struct Probe at line 1 column 3)"},
      {"null", "invalid type: null, expected struct Probe at line 1 column 4"},
  });
  // null gives an empty optional; a number fills it.
  EXPECT_FALSE(read(R"({"o":null})").o.has_value());
  EXPECT_EQ(read(R"({"o":7})").o, 7u);
  // Integers and decimals alike fill a list of doubles.
  EXPECT_EQ(read(R"({"b":true,"xs":[1,2.5,-3]})").xs, (std::vector<double>{1.0, 2.5, -3.0}));
}

// Raw bytes outside valid UTF-8 are refused with a message of their own, and surrogate escapes are
// checked in pairs as they are decoded; a full pair, a Latin escape, \/ and \b all pass.
TEST(JsonReader, StringsAndMemberNames) {
  expect_all({
      {R"({"a)", "EOF while parsing a string at line 1 column 3"},
      {R"({"a\q":1})", "invalid escape at line 1 column 5"},
      {R"({"a\)", "EOF while parsing a string at line 1 column 4"},
      {R"({"\u12)", "EOF while parsing a string at line 1 column 6"},
      {R"({"\u12x4":1})", "invalid escape at line 1 column 7"},
      {R"({"\uDC00":1})", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"({"\uD800":1})", "unexpected end of hex escape at line 1 column 9"},
      {R"({"\uD800\n":1})", "unexpected end of hex escape at line 1 column 10"},
      {R"({"\uD800\u0041":1})", "lone leading surrogate in hex escape at line 1 column 14"},
      {"{\"a\x01\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
      {"{\"\xc0\xaf\":1}", "invalid unicode code point at line 1 column 5"},
      {"{\"\xed\xa0\x80\":1}", "invalid unicode code point at line 1 column 6"},
      {R"({"\uD83D\uDE00\u00e9\/\b":1})", "ok"},
  });
  // Escaped names are compared after decoding.
  EXPECT_EQ(read(R"({"\u006e":4})").n, 4u);
}

// Unknown members such as zz are skipped, not decoded: depth, string contents and number range go
// unchecked, so 5000 nested arrays, bad bytes and 1e999999 all pass. Their grammar is still
// checked, with messages of its own: a trailing comma in a skipped list is "expected value", and a
// number ending at a dot is invalid even at the end of input.
TEST(JsonReader, SkippedMembers) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  expect_all({
      {R"({"zz":{"deep":[1,{"x":null,"y":[true,false,"s\"\u0041"]}],"e":-1.5e-3},"n":2})", "ok"},
      {"{\"zz\":" + deep + "}", "ok"},
      {"{\"zz\":\"\xff\\uDC00\"}", "ok"},
      {R"({"zz":1e999999})", "ok"},
      {R"({"zz":[1,]})", "expected value at line 1 column 10"},
      {R"({"zz":{"a":1,}})", "key must be a string at line 1 column 14"},
      {R"({"zz":{"a" 1}})", "expected `:` at line 1 column 12"},
      {R"({"zz":[1 2]})", "expected `,` or `]` at line 1 column 10"},
      {R"({"zz":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 14"},
      {R"({"zz":[1)", "EOF while parsing a list at line 1 column 8"},
      {R"({"zz":{"a":1)", "EOF while parsing an object at line 1 column 12"},
      {R"({"zz":1.})", "invalid number at line 1 column 9"},
      {R"({"zz":1.)", "invalid number at line 1 column 8"},
      {R"({"zz":-)", "invalid number at line 1 column 7"},
      {R"({"zz":"a\x"})", "invalid escape at line 1 column 10"},
      {R"({"zz":tx})", "expected ident at line 1 column 8"},
      {R"({"zz":})", "expected value at line 1 column 7"},
  });
}

/// Nested lists of themselves, to reach any depth.
struct Nest {
  // A list of itself, so nesting depth is its only content.
  std::vector<Nest> inner;
};

// Reads and writes a Nest as a list of Nests, one container per level of recursion.
struct NestCodec {
  void write(Writer& w, const Nest& v) const { list(NestCodec{}).write(w, v.inner); }
  bool read(Reader& r, Nest& v) const { return list(NestCodec{}).read(r, v.inner); }
};

// 127 nested arrays read and write back unchanged; the 128th opening bracket is refused at column
// 128.
TEST(JsonReader, DepthAllowance) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto ok = from_text<Nest>(nested(127), NestCodec{});
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(to_text(*ok, NestCodec{}), nested(127));
  const auto deep = from_text<Nest>(nested(128), NestCodec{});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  // The allowance is given back on leaving: many siblings at depth 126 are fine.
  std::string siblings(1, '[');
  // An outer array around two 126-deep lists reaches depth 127 twice; the second fits only if the
  // first gave its levels back.
  siblings += nested(126) + "," + nested(126) + "]";
  EXPECT_TRUE(from_text<Nest>(siblings, NestCodec{}).has_value());
}

TEST(JsonReader, PositionsOnLaterLines) {
  expect_all({
      {"{\n  \"n\": 1,\n  \"c\": -1\n}",
       "invalid value: integer `-1`, expected u64 at line 3 column 9"},
      {"{\n\n  \"n\" 1}", "expected `:` at line 3 column 7"},
      {"{\"a\n\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\r\n\t\"n\" : 1 ,\r\n \"xs\" : [ 1 , 2 ] \r\n}\r\n", "ok"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
  });
}

}  // namespace
}  // namespace ondrel::json
