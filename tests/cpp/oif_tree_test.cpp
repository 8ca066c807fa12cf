// Online isolation trees below Python: box arithmetic with signed zeros, the split draw (its
// 32-bit order and its wide-range form), thresholds, the split, eviction and collapse.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "onlineiforest/config.hpp"
#include "onlineiforest/tree.hpp"

namespace ondrel::oif {
namespace {

/// No bound on how far a count may lie above its parent's.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();


std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

struct MinMaxCase {
  float a, b, lower, upper;
};

TEST(OifBox, LowerAndUpperOrderSignedZerosAndSkipNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const MinMaxCase cases[] = {
      {1.0f, 2.0f, 1.0f, 2.0f},   {2.0f, 1.0f, 1.0f, 2.0f},     {-0.0f, 0.0f, -0.0f, 0.0f},
      {0.0f, -0.0f, -0.0f, 0.0f}, {-0.0f, -0.0f, -0.0f, -0.0f}, {nan, 3.0f, 3.0f, 3.0f},
      {3.0f, nan, 3.0f, 3.0f},    {-1.0f, -0.0f, -1.0f, -0.0f},
  };
  for (const MinMaxCase& c : cases) {
    EXPECT_EQ(bits(lower(c.a, c.b)), bits(c.lower)) << c.a << " " << c.b;
    EXPECT_EQ(bits(upper(c.a, c.b)), bits(c.upper)) << c.a << " " << c.b;
  }
}

TEST(OifDraw, BetweenIsThe32BitSumOfTheScaledWidth) {
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(seed);
    Xoshiro256PlusPlus copy = g;
    const float a = -1.75f + static_cast<float>(seed) * 0.1f;
    const float b = 3.3f;
    const float u =
        std::bit_cast<float>(static_cast<std::uint32_t>(copy.next_u64() >> 41) | 0x3F800000U) -
        1.0f;
    const float width = b - a;
    const float product = u * width;
    const float expected = a + product;
    EXPECT_EQ(bits(draw_between(g, a, b)), bits(expected));
    EXPECT_EQ(g, copy);
  }
}

TEST(OifDraw, AWidthBeyondThe32BitRangeStaysInsideTheRange) {
  const float big = std::numeric_limits<float>::max();
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(seed);
    Xoshiro256PlusPlus copy = g;
    const float v = draw_between(g, -big, big);
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_GE(v, -big);
    ASSERT_LE(v, big);
    // One draw, scaled in double precision.
    const double u =
        std::bit_cast<float>(static_cast<std::uint32_t>(copy.next_u64() >> 41) | 0x3F800000U) -
        1.0f;
    EXPECT_EQ(v, static_cast<float>(-static_cast<double>(big) + u * (2.0 * big)));
    EXPECT_EQ(g, copy);
  }
}

TEST(OifConfig, DepthLimitAndThresholds) {
  OnlineIForestConfig c;
  EXPECT_EQ(depth_limit(c), 6.0);
  c.window_size = 4;
  c.max_leaf_samples = 2;
  EXPECT_EQ(depth_limit(c), 1.0);
  EXPECT_EQ(depth_threshold(32, 0), 32u);
  EXPECT_EQ(depth_threshold(32, 5), 1024u);
  EXPECT_EQ(depth_threshold(1, 63), std::uint64_t{1} << 63);
  EXPECT_EQ(depth_threshold(1, 64), UINT64_MAX);
  EXPECT_EQ(depth_threshold(1, 200), UINT64_MAX);
  EXPECT_EQ(depth_threshold(2, 63), std::nullopt);
  EXPECT_EQ(depth_threshold(0, 100), 0u);
}

/// A tree of two dimensions fed the given points with the given threshold and limit.
OnlineITree fed(const std::vector<std::vector<float>>& points, std::uint64_t mls, double limit,
                std::uint64_t seed = 3) {
  OnlineITree tree(2, Xoshiro256PlusPlus::seed_with_splitmix64(seed));
  for (const auto& p : points) tree.insert(p, limit, mls);
  return tree;
}

TEST(OifTree, FirstPointIsALeafOfZeroExtentAndDrawsNothing) {
  OnlineITree tree = fed({{1.0f, -2.0f}}, 2, 1.0);
  ASSERT_EQ(tree.nodes().size(), 1u);
  EXPECT_EQ(tree.nodes()[0].height, 1u);
  EXPECT_EQ(tree.min_of(0)[1], -2.0f);
  EXPECT_EQ(tree.max_of(0)[0], 1.0f);
  EXPECT_EQ(tree.rng(), Xoshiro256PlusPlus::seed_with_splitmix64(3));
}

TEST(OifTree, SplitDrawsDimensionValueThenEveryActiveCoordinatePerSyntheticPoint) {
  // Dimension 1 has no extent, so each synthetic point takes one draw (dimension 0); the split
  // itself takes one for the dimension and one for the value.
  OnlineITree tree = fed({{0.0f, 5.0f}, {1.0f, 5.0f}}, 2, 1.0);
  ASSERT_EQ(tree.nodes().size(), 3u);
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(3);
  EXPECT_EQ(uniform_below_widening(g, 1), 0u);
  const float v = draw_between(g, 0.0f, 1.0f);
  const float x0 = draw_between(g, 0.0f, 1.0f);
  const float x1 = draw_between(g, 0.0f, 1.0f);
  EXPECT_EQ(tree.rng(), g);
  const TreeNode& root = tree.nodes()[0];
  EXPECT_EQ(root.dimension, 0u);
  EXPECT_EQ(root.value, v);
  EXPECT_EQ(root.height, 2u);
  const std::uint64_t left = (x0 < v ? 1 : 0) + (x1 < v ? 1 : 0);
  EXPECT_EQ(tree.nodes()[root.left].height, left);
  EXPECT_EQ(tree.nodes()[root.left + 1].height, 2 - left);
  // The fixed dimension is copied, never drawn.
  EXPECT_EQ(tree.min_of(root.left + 1)[1], 5.0f);
  EXPECT_EQ(tree.max_of(root.left + 1)[1], 5.0f);
}

TEST(OifTree, AnEmptySideTakesTheLeafBoxCutAtTheValue) {
  // Find a seed whose two synthetic points fall on one side.
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    OnlineITree tree = fed({{0.0f, 0.0f}, {1.0f, 0.0f}}, 2, 1.0, seed);
    const TreeNode& root = tree.nodes()[0];
    const TreeNode& l = tree.nodes()[root.left];
    const TreeNode& r = tree.nodes()[root.left + 1];
    if (l.height != 0 && r.height != 0) continue;
    const std::uint32_t empty = l.height == 0 ? root.left : root.left + 1;
    EXPECT_EQ(tree.min_of(empty)[0], empty == root.left ? 0.0f : root.value);
    EXPECT_EQ(tree.max_of(empty)[0], empty == root.left ? root.value : 1.0f);
    return;
  }
  FAIL() << "no seed put both synthetic points on one side";
}

TEST(OifTree, EvictionCollapsesTheRootBelowItsThresholdToTheChildrensUnion) {
  OnlineITree tree = fed({{0.0f, 0.0f}, {1.0f, 1.0f}}, 2, 1.0);
  ASSERT_EQ(tree.nodes().size(), 3u);
  const TreeNode root = tree.nodes()[0];
  const float union_min0 = lower(tree.min_of(root.left)[0], tree.min_of(root.left + 1)[0]);
  tree.evict(std::vector<float>{0.0f, 0.0f}, 2, kUnbounded);
  EXPECT_TRUE(tree.nodes()[0].is_leaf());
  EXPECT_EQ(tree.nodes()[0].height, 1u);
  EXPECT_EQ(tree.min_of(0)[0], union_min0);
  tree.evict(std::vector<float>{1.0f, 1.0f}, 2, kUnbounded);
  EXPECT_TRUE(tree.empty());
  // The emptied tree starts again with a new root and reuses nothing stale.
  tree.insert(std::vector<float>{4.0f, 4.0f}, 1.0, 2);
  EXPECT_EQ(tree.nodes().size(), 1u);
  EXPECT_EQ(tree.min_of(0)[0], 4.0f);
}

TEST(OifTree, EvictionsEmptyTheTreeAndReleasedPairsAreReused) {
  // Depth limit 3 with threshold 1: every leaf below depth 3 splits at each insertion.
  std::vector<std::vector<float>> points;
  for (int i = 0; i < 6; ++i) points.push_back({static_cast<float>(i), static_cast<float>(-i)});
  OnlineITree tree = fed(points, 1, 3.0, 11);
  const std::size_t slots = tree.nodes().size();
  ASSERT_GT(slots, 3u);
  for (const auto& p : points) tree.evict(p, 1, kUnbounded);
  // Counts fall to 0 on the way, collapsing subtrees; the root reaches 0 and the tree empties.
  EXPECT_TRUE(tree.empty());
  OnlineITree again = fed(points, 1, 3.0, 11);
  again.evict(points[0], 8, kUnbounded);  // the root falls below 8: the whole tree collapses
  EXPECT_TRUE(again.nodes()[0].is_leaf());
  again.insert(points[1], 3.0, 1);  // a split reuses a released pair instead of growing
  EXPECT_EQ(again.nodes().size(), slots);
}

TEST(OifTree, PathLengthAddsTheLogOfAFullLeaf) {
  OnlineITree tree = fed({{1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}}, 2, 1.0);
  EXPECT_EQ(tree.path_length(std::vector<float>{0.0f, 0.0f}, 2, {}), 1.0);
  EXPECT_EQ(tree.path_length(std::vector<float>{0.0f, 0.0f}, 8, {}), 0.0);
  EXPECT_EQ(OnlineITree(2, {}).path_length(std::vector<float>{0.0f, 0.0f}, 2, {}), 0.0);
}

TEST(OifTree, NoLeafSplitsAtDepthSixty) {
  // Threshold 0 and an infinite depth limit would split on every insertion.
  OnlineITree tree(1, Xoshiro256PlusPlus::seed_with_splitmix64(1));
  for (int i = 0; i < 400; ++i) {
    tree.insert(std::vector<float>{static_cast<float>(i % 2)}, INFINITY, 0);
  }
  std::uint64_t deepest = 0;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [i, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    if (!tree.nodes()[i].is_leaf()) {
      stack.push_back({tree.nodes()[i].left, d + 1});
      stack.push_back({tree.nodes()[i].left + 1, d + 1});
    }
  }
  EXPECT_EQ(deepest, kMaxSplitDepth);
}

}  // namespace
}  // namespace ondrel::oif
