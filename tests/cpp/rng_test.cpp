// Generator vectors: SplitMix64 seeding, xoshiro256++ outputs and the draw conversions.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/rng.hpp"

namespace ondrel {
namespace {

// The SplitMix64 expansion of seed 0 is pinned word by word, together with the first xoshiro256++
// output drawn from that state.
TEST(Rng, SplitMix64OfZero) {
  const auto g = Xoshiro256PlusPlus::seed_with_splitmix64(0);
  EXPECT_EQ(g.s[0], 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(g.s[1], 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(g.s[2], 0x06C45D188009454FULL);
  EXPECT_EQ(g.s[3], 0xF88BB8A8724C81ECULL);
  // g is const, so the draw is taken from a copy, which leaves the seeded words above untouched.
  auto copy = g;
  EXPECT_EQ(copy.next_u64(), 0x53175D61490B23DFULL);
}

// All-zero entropy must yield exactly the state seed_with_splitmix64(0) gives. This is checked
// both by equality and by the same first output as the test above.
TEST(Rng, AllZeroEntropyFallsBackToSplitMix64OfZero) {
  std::array<unsigned char, 32> zeros{};
  auto g = Xoshiro256PlusPlus::from_entropy_bytes(zeros);
  EXPECT_EQ(g, Xoshiro256PlusPlus::seed_with_splitmix64(0));
  EXPECT_EQ(g.next_u64(), 0x53175D61490B23DFULL);
}

// Byte k lands in word k / 8 at bit 8 × (k % 8). Byte 0 = 1 makes s[0] = 1, and byte 9 = 2 sits in
// bits 8..15 of s[1], giving 2 << 8 = 0x200.
TEST(Rng, EntropyBytesAreLittleEndianWords) {
  std::array<unsigned char, 32> bytes{};
  bytes[0] = 1;
  bytes[9] = 2;
  const auto g = Xoshiro256PlusPlus::from_entropy_bytes(bytes);
  EXPECT_EQ(g.s[0], 1u);
  EXPECT_EQ(g.s[1], 0x200u);
  EXPECT_EQ(g.s[2], 0u);
}

// With n = 1 the carry test compares a 32-bit low half against 2^32 - 1, which it can never
// exceed. So every call takes exactly one output, as the reference copy confirms after each draw.
TEST(Rng, WideningBelowOneConsumesOneOutput) {
  auto g = Xoshiro256PlusPlus::seed_with_splitmix64(7);
  auto reference = g;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(uniform_below_widening(g, 1), 0u);
    reference.next_u64();
    EXPECT_EQ(g, reference);
  }
}

// Covers the half-open [0, 1) bound for both widths and the bound below n in both widening
// regimes: 10 is below 2^32 and 2^40 + 3 is above it.
TEST(Rng, UnitConversionsStayInRange) {
  auto g = Xoshiro256PlusPlus::seed_with_splitmix64(1);
  for (int i = 0; i < 1000; ++i) {
    const double d = uniform_unit_f64(g);
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 1.0);
    const float f = uniform_unit_f32(g);
    EXPECT_GE(f, 0.0f);
    EXPECT_LT(f, 1.0f);
    EXPECT_LT(uniform_below_widening(g, 10), 10u);
    EXPECT_LT(uniform_below_widening(g, (1ULL << 40) + 3), (1ULL << 40) + 3);
  }
}

// The first output of seed_with_splitmix64(0), 0x53175D61490B23DF, through each conversion; the
// values come from a separate script that follows the written steps.
TEST(Rng, ConversionVectorsOfSeedZero) {
  // g is reset to seed0 before each conversion, so every expected value comes from the same single
  // output.
  const auto seed0 = Xoshiro256PlusPlus::seed_with_splitmix64(0);
  auto g = seed0;
  // Hex float literals give exact bits, so these EXPECT_EQ checks on floating values compare bit
  // for bit. As a fraction the output is about 0.3245.
  EXPECT_EQ(uniform_unit_f64(g), 0x1.4c5d7585242c8p-2);
  g = seed0;
  // -2 + 0.3245 × 5 ≈ -0.377, which matches the expected literal.
  EXPECT_EQ(uniform_range_f64(g, -2.0, 3.0), -0x1.822cb4664b218p-2);
  g = seed0;
  EXPECT_EQ(uniform_unit_f32(g), 0x1.4c5d7p-2f);
  g = seed0;
  // -2.5 + 0.3245 × 6.5 ≈ -0.390.
  EXPECT_EQ(uniform_range_f32(g, -2.5f, 4.0f), -0x1.8fa0ap-2f);
  struct Case {
    std::uint64_t n, expected;
  };
  // The first two cases take the below-2^32 path and the last two the 64-bit one. For n = 10, 10 ×
  // 0.3245 floors to 3.
  for (const Case c : {Case{10, 3}, Case{0xFFFFFFFF, 1394040161},
                       Case{(1ULL << 40) + 3, 356874281290ULL},
                       Case{~0ULL, 5987356902031041503ULL}}) {
    g = seed0;
    EXPECT_EQ(uniform_below_widening(g, c.n), c.expected) << c.n;
  }
}

// Each conversion of one output, recomputed from the raw output by other means (exact scaling by
// a power of two instead of bit patterns), bit for bit, and each consumes exactly one output.
TEST(Rng, SingleDrawConversionsFollowTheRawOutput) {
  struct Range {
    double low, high;
  };
  const Range ranges[] = {{0.0, 1.0}, {-2.0, 3.0}, {1e-3, 1e3}, {-1e300, 1e300}, {5.0, 5.5}};
  const std::uint64_t moduli[] = {1, 2, 6, 1000, 1ULL << 32, (1ULL << 63) + 1, ~0ULL};
  for (const std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xDEADBEEFULL}) {
    auto g = Xoshiro256PlusPlus::seed_with_splitmix64(seed);
    for (int i = 0; i < 200; ++i) {
      // raw_source exposes the output the conversions should see without advancing g. one_step is
      // the state every single-draw conversion must leave behind.
      auto raw_source = g;
      const std::uint64_t x = raw_source.next_u64();
      const auto one_step = raw_source;

      auto h = g;
      // The f64 unit draw keeps the top 53 bits scaled by 2^-53. The range draws below keep the
      // top 52 bits by 2^-52 (f64) or the top 23 bits by 2^-23 (f32).
      EXPECT_EQ(uniform_unit_f64(h), std::ldexp(static_cast<double>(x >> 11), -53));
      EXPECT_EQ(h, one_step);
      for (const Range r : ranges) {
        h = g;
        const double unit = std::ldexp(static_cast<double>(x >> 12), -52);
        // The expected value uses the same order of operations, unit × width + low, so the bits
        // must match exactly rather than approximately.
        const double expected = unit * (r.high - r.low) + r.low;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(uniform_range_f64(h, r.low, r.high)),
                  std::bit_cast<std::uint64_t>(expected));
        EXPECT_EQ(h, one_step);

        h = g;
        const float low = static_cast<float>(r.low), high = static_cast<float>(r.high);
        const float unit32 = std::ldexp(static_cast<float>(x >> 41), -23);
        // Ranges whose float width high - low is not finite are skipped here. Such widths throw,
        // as InvalidRangesAreInternalFailures checks.
        if (std::isfinite(high - low)) {
          const float expected32 = unit32 * (high - low) + low;
          EXPECT_EQ(std::bit_cast<std::uint32_t>(uniform_range_f32(h, low, high)),
                    std::bit_cast<std::uint32_t>(expected32));
          EXPECT_EQ(h, one_step);
        }
        h = g;
        EXPECT_EQ(uniform_unit_f32(h), unit32);
      }
      for (const std::uint64_t n : moduli) {
        h = g;
        // uniform_below is plain modulo of one output: for n = 6, an output of 14 gives 2.
        EXPECT_EQ(uniform_below(h, n), x % n);
        EXPECT_EQ(h, one_step);
      }
      // g advances one output per iteration, so the 200 iterations walk consecutive outputs of
      // each seed.
      g.next_u64();
    }
  }
}

// The widening draw is the top word of (first output, second output) as a two-word fraction
// times n; the second output is consumed only when the first leaves the carry undecided. The
// reference computes the exact product and checks both the value and the outputs consumed.
TEST(Rng, WideningDrawIsTheExactTwoWordProduct) {
  using u128 = unsigned __int128;
  // The moduli straddle 2^32 on both sides (2^32 - 1, 2^32, 2^32 + 1) and reach 2^64 - 1, so both
  // regimes meet their edge widths.
  const std::uint64_t ns[] = {1,
                              2,
                              3,
                              10,
                              (1ULL << 31) + 1,
                              3000000000ULL,
                              0xFFFFFFFFULL,
                              1ULL << 32,
                              (1ULL << 32) + 1,
                              (1ULL << 40) + 3,
                              1ULL << 63,
                              (1ULL << 63) + 12345,
                              ~0ULL - 1,
                              ~0ULL};
  // Outcomes per regime (n below 2^32, n from 2^32): one output, two without carry, two with.
  int seen[2][3] = {};
  for (const std::uint64_t n : ns) {
    auto g = Xoshiro256PlusPlus::seed_with_splitmix64(n);
    for (int i = 0; i < 500; ++i) {
      // peek computes the next two outputs and the states after one and after two, without
      // touching g.
      auto peek = g;
      const std::uint64_t x1 = peek.next_u64();
      const auto after_one = peek;
      const std::uint64_t x2 = peek.next_u64();
      const auto after_two = peek;

      std::uint64_t expected, first_guess;
      bool second_draw;
      const bool wide = n >= (1ULL << 32);
      if (!wide) {
        // Below 2^32 the fraction is the top half of x1 followed by the top half of x2, and
        // expected is floor(y × n / 2^64).
        const std::uint64_t y = (x1 & 0xFFFFFFFF00000000ULL) | (x2 >> 32);
        expected = static_cast<std::uint64_t>((static_cast<u128>(y) * n) >> 64);
        // The second digit adds less than n to the low half of m. So a carry into m >> 32 is
        // possible only when that low half exceeds 2^32 - n; otherwise one output decides the
        // result.
        const std::uint64_t m = (x1 >> 32) * n;
        first_guess = m >> 32;
        second_draw = (m & 0xFFFFFFFFULL) > (1ULL << 32) - n;
      } else {
        // From 2^32 on, x1 is a whole 64-bit digit. (x2 × n) >> 64 is below n, so a carry needs
        // the low word of top above 2^64 - n, which is what 0 - n wraps to.
        const u128 top = static_cast<u128>(x1) * n;
        expected = static_cast<std::uint64_t>((top + ((static_cast<u128>(x2) * n) >> 64)) >> 64);
        first_guess = static_cast<std::uint64_t>(top >> 64);
        second_draw = static_cast<std::uint64_t>(top) > 0 - n;
      }
      const std::uint64_t got = uniform_below_widening(g, n);
      ASSERT_EQ(got, expected) << "n " << n << " draw " << i;
      ASSERT_LT(got, n);
      // The generator must have consumed exactly the one or two outputs that second_draw predicts.
      ASSERT_EQ(g, second_draw ? after_two : after_one) << "n " << n << " draw " << i;
      // Bucket 0 is one output, bucket 1 is two outputs with first_guess unchanged, and bucket 2
      // is two outputs where the carry changed the result.
      ++seen[wide][second_draw ? (expected != first_guess ? 2 : 1) : 0];
    }
  }
  // Each of the six regime-and-outcome pairs must occur at least once across the moduli.
  for (const auto& regime : seen) {
    for (const int count : regime) EXPECT_GT(count, 0);
  }
}

TEST(Rng, InvalidRangesAreInternalFailures) {
  auto g = Xoshiro256PlusPlus::seed_with_splitmix64(3);
  const double inf = std::numeric_limits<double>::infinity();
  // Rejected inputs here are an empty range, a reversed range, an infinite bound, a width that
  // overflows to infinity, a NaN bound, and n = 0 for both integer draws.
  EXPECT_THROW(uniform_range_f64(g, 1.0, 1.0), InternalFailure);
  EXPECT_THROW(uniform_range_f64(g, 2.0, 1.0), InternalFailure);
  EXPECT_THROW(uniform_range_f64(g, 0.0, inf), InternalFailure);
  EXPECT_THROW(uniform_range_f64(g, -DBL_MAX, DBL_MAX), InternalFailure);
  EXPECT_THROW(uniform_range_f64(g, std::nan(""), 1.0), InternalFailure);
  EXPECT_THROW(uniform_range_f32(g, -FLT_MAX, FLT_MAX), InternalFailure);
  EXPECT_THROW(uniform_below(g, 0), InternalFailure);
  EXPECT_THROW(uniform_below_widening(g, 0), InternalFailure);
}

}  // namespace
}  // namespace ondrel
