// NodeArena slot reuse, the NaN-ignoring box operations and the random cut.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "arena_slots.hpp"
#include "forest/point_store.hpp"
#include "forest/tree/cut.hpp"
#include "forest/tree/node_arena.hpp"

namespace ondrel::rcf {
namespace {

using test_support::slot_document;

/// Grows the box by the node in slot (its box, or its stored point for a leaf), range_sum
/// recomputed: the arena's extent of the node and the box's own steps.
void extend_with_node(BoundingBox& box, std::uint64_t slot, const NodeArena& arena,
                      const PointStore& store) {
  // For a leaf, extent_of gives its stored row as both lo and hi, so extending by a leaf is
  // extending by one point.
  const auto [lo, hi] = arena.extent_of(slot, store);
  box.extend_min_max(lo, hi);
  // The recompute follows the extension so that range_sum matches the widened min and max.
  box.recompute_range_sum();
}

TEST(RcfNodeArena, FreedSlotsAreReusedLastFreedFirst) {
  NodeArena arena;
  // With nothing freed yet, leaves take fresh slots in order, so the six allocations return 0 to
  // 5.
  for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(arena.alloc_leaf(i, 1), i);
  arena.free_slot(3);
  arena.free_slot(5);
  EXPECT_FALSE(arena.is_live(3));
  // The free list keeps slots in the order they were freed, the latest at the back.
  EXPECT_EQ(arena.free, (std::vector<std::uint64_t>{3, 5}));
  // Allocation takes from the back of the free list: 5 first, then 3, and only then a fresh slot,
  // 6.
  EXPECT_EQ(arena.alloc_leaf(10, 1), 5u);
  EXPECT_EQ(arena.alloc_leaf(11, 1), 3u);
  EXPECT_EQ(arena.alloc_leaf(12, 1), 6u);
  // A reused slot carries the new leaf's point, not the freed leaf's.
  EXPECT_EQ(arena.leaf(3).point_idx(), 11u);
}

TEST(RcfNodeArena, InternalNodesReuseTheBoxesOfFreedOnes) {
  NodeArena arena;
  // The width must be set before any internal node is allocated. Each internal node takes 2 *
  // width floats, so two nodes of width 2 fill 8.
  arena.width = 2;
  const std::uint64_t a = arena.alloc_internal(7, 8, 1, 0.5f, 3);
  const std::uint64_t b = arena.alloc_internal(9, 10, 0, 1.5f, 4);
  EXPECT_EQ(arena.boxes.size(), 8u);
  float* box = arena.box_of(arena.get(a));
  // The box holds the min values first and then the max values, giving min (1, 2) and max (3, 4),
  // whose range_sum is 2 + 2 = 4.
  box[0] = 1.0f, box[1] = 2.0f, box[2] = 3.0f, box[3] = 4.0f;
  arena.get(a).range_sum = 4.0;
  EXPECT_EQ(arena.node(a).internal(), (NodeInternal{7, 8, 1, 0.5f, 3, {{1, 2}, {3, 4}, 4.0}}));
  const std::uint32_t freed_box = arena.get(b).box;
  arena.free_slot(b);
  EXPECT_FALSE(slot_document(arena, b).has_value());
  // The freed slot and its box offset are both reused, so boxes stays at 8 floats.
  const std::uint64_t c = arena.alloc_internal(1, 2, 0, 0.0f, 2);
  EXPECT_EQ(c, b);
  EXPECT_EQ(arena.get(c).box, freed_box);
  EXPECT_EQ(arena.boxes.size(), 8u);
  // The document form turns back into the same arena.
  NodeArena back;
  // The document form is one optional node per slot, empty for freed ones, plus the free list.
  // adopt_document with the width rebuilds the slots and boxes from it and empties the document.
  for (std::uint64_t i = 0; i < arena.size(); ++i) back.document.push_back(slot_document(arena, i));
  back.free = arena.free;
  back.adopt_document(2);
  EXPECT_EQ(back, arena);
  EXPECT_TRUE(back.document.empty());
  // cut_dim 2 is out of range for width 2.
  EXPECT_THROW((void)arena.alloc_internal(1, 2, 2, 0.0f, 2), InternalFailure);  // cut_dim >= width
}

TEST(RcfNodeArena, FreedOrMissingSlotsAreInternalFailures) {
  NodeArena arena;
  arena.alloc_leaf(0, 1);
  arena.free_slot(0);
  // A freed slot and a slot never allocated both throw. So does freeing the same slot twice.
  EXPECT_THROW((void)arena.get(0), InternalFailure);
  EXPECT_THROW((void)arena.get(1), InternalFailure);
  EXPECT_THROW(arena.free_slot(0), InternalFailure);
  try {
    (void)arena.get(0);
  } catch (const InternalFailure& e) {
    EXPECT_EQ(e.message(), "accessed freed or uninitialized node");
  }
}

TEST(RcfBoundingBox, ExtendWithLeafAndNaNRule) {
  PointStore ps;
  // Row 0 is (3, 0) and row 1 is (5, 5).
  ps.store = FloatTable{2, 2, {3.0f, 0.0f, 5.0f, 5.0f}};
  NodeArena arena;
  const std::uint64_t slot = arena.alloc_leaf(0, 1);
  BoundingBox box = BoundingBox::from_point(std::vector<float>{1.0f, 2.0f});
  EXPECT_EQ(box.range_sum, 0.0);
  // Extending the box at (1, 2) by the row (3, 0) gives min (1, 0) and max (3, 2), so range_sum is
  // 2 + 2 = 4.
  extend_with_node(box, slot, arena, ps);
  EXPECT_EQ(box.min, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(box.max, (std::vector<float>{3.0f, 2.0f}));
  EXPECT_EQ(box.range_sum, 4.0);

  // The NaN side is dropped by the min and max, so dimension 0 takes the leaf's 5 at both ends.
  BoundingBox nan_box = BoundingBox::from_point(std::vector<float>{NAN, 1.0f});
  extend_with_node(nan_box, arena.alloc_leaf(1, 1), arena, ps);
  EXPECT_EQ(nan_box.min[0], 5.0f);
  EXPECT_EQ(nan_box.max[0], 5.0f);
}

TEST(RcfBoundingBox, MinMaxIgnoreNaNAndOrderSignedZeros) {
  // When one operand is NaN the other is returned. Only two NaNs give NaN.
  EXPECT_EQ(nan_min(NAN, 2.0f), 2.0f);
  EXPECT_EQ(nan_max(2.0f, NAN), 2.0f);
  EXPECT_TRUE(std::isnan(nan_min(NAN, NAN)));
  // -0 is the smaller of the two zeros in either argument order, which a plain < comparison would
  // not decide.
  EXPECT_TRUE(std::signbit(nan_min(0.0f, -0.0f)));
  EXPECT_TRUE(std::signbit(nan_min(-0.0f, 0.0f)));
  EXPECT_FALSE(std::signbit(nan_max(-0.0f, 0.0f)));
  EXPECT_FALSE(std::signbit(nan_max(0.0f, -0.0f)));
}

TEST(RcfCut, NextDown) {
  // tiny is the smallest positive subnormal, so the step below either zero is -tiny.
  const float tiny = std::bit_cast<float>(std::uint32_t{1});
  EXPECT_EQ(next_down_f32(0.0f), -tiny);
  EXPECT_EQ(next_down_f32(-0.0f), -tiny);
  EXPECT_EQ(next_down_f32(1.0f), std::nextafter(1.0f, 0.0f));
  EXPECT_EQ(next_down_f32(-1.0f), std::nextafter(-1.0f, -2.0f));
  // Infinity steps down to the largest finite float, -infinity stays put and NaN passes through.
  EXPECT_EQ(next_down_f32(INFINITY), std::numeric_limits<float>::max());
  EXPECT_EQ(next_down_f32(-INFINITY), -INFINITY);
  EXPECT_TRUE(std::isnan(next_down_f32(NAN)));
}

struct CutCase {
  std::vector<float> min, max, x;
  double u;
  std::uint64_t dim;
  float value;
};

// In the first case range_sum is 2, so u 0.25 gives r 0.5, which lies within dimension 0's span of
// 1 at 0 + 0.5. With u 0.75, r is 1.5, which passes dimension 0 and lands 0.5 into dimension 1.
TEST(RcfCut, SampleWalksTheSummedSpans) {
  const std::vector<CutCase> cases = {
      {{0, 0}, {1, 1}, {0.5f, 0.5f}, 0.25, 0, 0.5f},  // r 0.5 falls in dimension 0
      {{0, 0}, {1, 1}, {0.5f, 0.5f}, 0.75, 1, 0.5f},  // r 1.5: 0.5 into dimension 1
      {{0, 5}, {1, 5}, {0.5f, 5.0f}, 0.5, 0, 0.5f},   // zero span dimension never chosen
      {{1, 0}, {1, 0}, {3.0f, 0.0f}, 0.0, 0, 1.0f},   // the lowest cut is the low end
      {{0}, {0}, {0.0f}, 0.3, 0, 0.0f},               // no span: dimension 0 at lo
      {{1}, {2}, {1.5f}, 0.9999999999999999, 0, std::nextafter(2.0f, 0.0f)},  // kept below hi
  };
  for (const CutCase& c : cases) {
    // range_sum comes from min and max, so each test box is consistent with itself.
    const BoundingBox box{c.min, c.max, range_sum_of(c.min, c.max)};
    const Cut cut = Cut::sample(box, c.x, c.u);
    EXPECT_EQ(cut.dim, c.dim);
    EXPECT_EQ(cut.value, c.value);
  }
}

// A cut separates when the box lies at or below cut_val and the point above it, or the other way
// round. A cut equal to the box's max, 5, still counts, while 4 splits the box itself and 3 has
// the point inside.
TEST(RcfCut, SeparationNeedsThePointAloneOnOneSide) {
  const BoundingBox box{{1.0f}, {5.0f}, 4.0};
  EXPECT_TRUE((Cut{0, 6.0f}).separates(box, std::vector<float>{7.0f}));
  EXPECT_TRUE((Cut{0, 5.0f}).separates(box, std::vector<float>{7.0f}));
  EXPECT_FALSE((Cut{0, 4.0f}).separates(box, std::vector<float>{7.0f}));
  EXPECT_TRUE((Cut{0, 0.5f}).separates(box, std::vector<float>{0.0f}));
  EXPECT_FALSE((Cut{0, 3.0f}).separates(box, std::vector<float>{3.0f}));
}

}  // namespace
}  // namespace ondrel::rcf
