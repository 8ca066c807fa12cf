// JSON writer: float text of both widths, string escapes, and bit-exact float round trips.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "json/codecs.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace ondrel::json {
namespace {

// Each call starts from a fresh Writer, so the taken text holds exactly the one number.
std::string f64_text(double v) {
  Writer w;
  w.write_f64(v);
  return w.take();
}

std::string f32_text(float v) {
  Writer w;
  w.write_f32(v);
  return w.take();
}

struct F64Case {
  double value;
  const char* text;
};

TEST(JsonWriter, F64TextFollowsTheExponentLayout) {
  // Integral values keep a trailing .0 and stay in plain form through 1e15, then switch to
  // exponent form at 1e16, with no plus sign and no .0. Small values stay plain down to 1e-5 and
  // switch at 1e-6. 9007199254740993.0 has no double of its own, so the literal rounds to 2^53 and
  // the text shows ...992. 5e-324 is the smallest subnormal.
  const F64Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {0.00123, "0.00123"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1.2345e15, "1234500000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

struct F32Case {
  float value;
  const char* text;
};

TEST(JsonWriter, F32TextUsesShortestFloatDigitsAndItsOwnRange) {
  // Float digits are the shortest that identify the float, so 0.1f prints as 0.1. The plain-form
  // range is narrower than for doubles: plain up to 1e12 and down to 1e-6, exponent form from 1e13
  // and at 1e-7.
  const F32Case cases[] = {
      {0.1f, "0.1"},
      {-0.0f, "-0.0"},
      {1.25f, "1.25"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

TEST(JsonWriter, NonFiniteFloatsAreNull) {
  for (const double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
    // NaN and both infinities have no JSON number form, and casting them to float keeps them
    // non-finite, so both widths must give null.
    EXPECT_EQ(f64_text(v), "null");
    EXPECT_EQ(f32_text(static_cast<float>(v)), "null");
  }
  EXPECT_EQ(format_f64(std::nan("")), "null");
}

TEST(JsonWriter, StringEscapes) {
  Writer w;
  w.write_string("a\"b\\c\b\t\n\f\r\x01\x1f/\xc3\xa9");
  EXPECT_EQ(w.text(), "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f/\xc3\xa9\"");
}

TEST(JsonWriter, IntegersAndFlags) {
  Writer w;
  w.write_u64(std::numeric_limits<std::uint64_t>::max());
  w.comma();
  w.write_i64(std::numeric_limits<std::int64_t>::min());
  w.comma();
  w.write_bool(true);
  w.comma();
  w.write_null();
  EXPECT_EQ(w.text(), "18446744073709551615,-9223372036854775808,true,null");
}

// Written floats read back to the same bits: the shortest digits and a correctly rounding reader.
TEST(JsonWriter, FloatsRoundTripBitForBit) {
  // A fixed seed makes every failing value reproducible.
  std::mt19937_64 gen(12345);
  for (int k = 0; k < 200000; ++k) {
    const std::uint64_t bits = gen();
    // A finite random pattern is kept as is. A pattern with an all-ones exponent is replaced by
    // its top 53 bits scaled into [0, 1) and shrunk by a further 2^-(k % 40), which also adds many
    // small magnitudes.
    const double d = std::isfinite(std::bit_cast<double>(bits))
                         ? std::bit_cast<double>(bits)
                         : std::ldexp(static_cast<double>(bits >> 11), -53 - (k % 40));
    // Bits are compared rather than values, so a sign lost from -0.0 would fail.
    const auto back = from_text<double>(to_text(d, f64), f64);
    ASSERT_TRUE(back.has_value()) << to_text(d, f64);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(d))
        << to_text(d, f64);

    // The upper 32 bits of the same draw give the float pattern; its fallback uses 24 bits, which
    // a float holds exactly.
    const auto fbits = static_cast<std::uint32_t>(bits >> 32);
    const float f = std::isfinite(std::bit_cast<float>(fbits))
                        ? std::bit_cast<float>(fbits)
                        : std::ldexp(static_cast<float>(fbits >> 8), -24 - (k % 30));
    const auto fback = from_text<float>(to_text(f, f32), f32);
    ASSERT_TRUE(fback.has_value()) << to_text(f, f32);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(*fback), std::bit_cast<std::uint32_t>(f))
        << to_text(f, f32);
  }
}

}  // namespace
}  // namespace ondrel::json
