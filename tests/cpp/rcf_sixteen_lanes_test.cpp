// The sixteen-lane box kernels give the bits of the dimension-order forms they stand in for.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/rng.hpp"
#include "cut_draws.hpp"
#include "forest/bounding_box.hpp"
#include "forest/kernels/lane_path.hpp"
#include "forest/kernels/sixteen_lanes.hpp"
#include "forest/tree/cut.hpp"

namespace ondrel::rcf {
namespace {

bool processor_has_sixteen_lanes() { return lane_path_available(LanePath::kSixteen); }

/// A positive float of a random mantissa and an exponent in [low, low + spread].
float scaled(Xoshiro256PlusPlus& g, int low, int spread) {
  const int e = low + static_cast<int>(g.next_u64() % static_cast<std::uint64_t>(spread + 1));
  return std::ldexp(static_cast<float>(1.0 + uniform_unit_f64(g)), e);
}

struct SpanCase {
  const char* name;
  std::size_t width;
  int low;
  int spread;
  /// One span in this many is 0.0 (0: none).
  std::uint64_t zeros;
};

// Spans whose exponents lie close enough together sum exactly in any order; those spread wider
// make the order matter, where the kernel must fall back to the dimension order. Either way
// the bits are the dimension order's.
TEST(RcfSixteenLanes, RangeSumIsTheSumInDimensionOrder) {
  if (!processor_has_sixteen_lanes()) GTEST_SKIP() << "no AVX-512F";
  const std::vector<SpanCase> cases = {
      {"equal exponents", 32, 0, 0, 0},    {"spread 10", 17, -5, 10, 0},
      {"spread 23 wide", 64, -3, 23, 0},   {"spread 24", 32, 0, 24, 4},
      {"spread 25", 31, -10, 25, 0},       {"spread 40", 48, -20, 40, 3},
      {"subnormal", 16, -149, 20, 2},      {"near the top", 100, 100, 27, 0},
      {"one lane of a block", 33, 0, 30, 0}, {"many", 300, -8, 16, 5},
  };
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(3);
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> lo(c.width);
    std::vector<float> hi(c.width);
    for (int trial = 0; trial < 300; ++trial) {
      for (std::size_t i = 0; i < c.width; ++i) {
        lo[i] = static_cast<float>(uniform_unit_f64(g) - 0.5) * 4.0f;
        const bool zero = c.zeros != 0 && g.next_u64() % c.zeros == 0;
        hi[i] = zero ? lo[i] : lo[i] + scaled(g, c.low, c.spread);
      }
      if (trial % 50 == 7) hi[trial % c.width] = INFINITY;
      if (trial % 50 == 9) {
        lo[0] = -3.0e38f;
        hi[0] = 3.0e38f;
      }
      const double expected = range_sum_of(lo, hi);
      const double got = sixteen::range_sum(lo.data(), hi.data(), c.width);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected))
          << "trial " << trial << ": " << got << " against " << expected;
    }
  }
}

// The search of one level finds the same cut with the sixteen-lane spans and prefix sums as in
// dimension order, for draws spread over [0, 1) and aimed at the ends of every dimension's place
// along the spans, and for spans near and past the range where their sum's order matters.
TEST(RcfSixteenLanes, SearchLevelFindsTheCutOfTheDimensionOrderSearch) {
  if (!processor_has_sixteen_lanes()) GTEST_SKIP() << "no AVX-512F";
  const std::vector<SpanCase> cases = {
      {"thirty-two", 32, -2, 3, 0},  {"seventeen", 17, -10, 12, 4}, {"forty-eight", 48, -6, 22, 0},
      {"sixty-four", 64, -9, 24, 8}, {"spread 30", 20, -15, 30, 0}, {"coarse", 24, 0, 0, 2},
  };
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(5);
  std::size_t separating = 0;
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> mn(c.width);
    std::vector<float> mx(c.width);
    std::vector<float> x(c.width);
    std::vector<float> spans(c.width);
    for (int trial = 0; trial < 200; ++trial) {
      for (std::size_t i = 0; i < c.width; ++i) {
        mn[i] = static_cast<float>(uniform_unit_f64(g) - 0.5);
        const bool zero = c.zeros != 0 && g.next_u64() % c.zeros == 0;
        mx[i] = zero ? mn[i] : mn[i] + scaled(g, c.low, c.spread);
        const std::uint64_t where = g.next_u64() % 6;
        x[i] = where == 0   ? mn[i] - scaled(g, c.low, c.spread)
               : where == 1 ? mx[i] + scaled(g, c.low, c.spread)
               : where == 2 ? std::nextafter(mx[i], INFINITY)
                            : mn[i];
      }
      if (trial % 40 == 3) x.assign(mn.begin(), mn.end());  // inside
      const std::vector<double> draws = cut_draws(mn, mx, x, g, 6);
      for (const double u : draws) {
        std::optional<Cut> four;
        std::optional<Cut> sixteen;
        bool outside_four = false;
        bool outside_sixteen = false;
        outside_four = Cut::search_level(mn.data(), mx.data(), x, u, spans.data(), &four, true,
                                         LanePath::kFour);
        outside_sixteen = Cut::search_level(mn.data(), mx.data(), x, u, spans.data(), &sixteen,
                                            true, LanePath::kSixteen);
        ASSERT_EQ(outside_four, outside_sixteen) << "trial " << trial << " draw " << u;
        ASSERT_EQ(four.has_value(), sixteen.has_value()) << "trial " << trial << " draw " << u;
        if (four) {
          ++separating;
          ASSERT_EQ(four->dim, sixteen->dim) << "trial " << trial << " draw " << u;
          ASSERT_EQ(std::bit_cast<std::uint32_t>(four->value),
                    std::bit_cast<std::uint32_t>(sixteen->value))
              << "trial " << trial << " draw " << u;
        }
      }
    }
  }
  // Separating cuts were among the levels compared, not only misses.
  EXPECT_GT(separating, 500U);
}

}  // namespace
}  // namespace ondrel::rcf
