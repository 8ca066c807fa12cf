// Self-consistent forests: which states count as one, and that the update's shortcuts for them
// give the very states of rebuilding every box from its children.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/rng.hpp"
#include "cut_draws.hpp"
#include "forest/consistency.hpp"
#include "forest/detector.hpp"
#include "forest/kernels/lane_path.hpp"
#include "forest/state.hpp"
#include "forest/tree/cut.hpp"
#include "forest/tree/traversal.hpp"

namespace ondrel::rcf {
namespace {

struct ShortcutStream {
  const char* name;
  std::uint64_t input_dim;
  std::uint64_t shingle_size;
  std::uint64_t capacity;
  std::uint64_t trees;
  bool internal_shingling;
  /// Values from a few levels, signed zeros among them, so that duplicates and copies arise.
  bool coarse;
};

void PrintTo(const ShortcutStream& s, std::ostream* os) { *os << s.name; }

RcfConfig config_of(const ShortcutStream& s) {
  RcfConfig c;
  c.input_dim = s.input_dim;
  c.shingle_size = s.shingle_size;
  c.capacity = s.capacity;
  c.num_trees = s.trees;
  c.internal_shingling = s.internal_shingling;
  return c;
}

std::vector<float> draw_point(Xoshiro256PlusPlus& g, std::size_t n, bool coarse, int t) {
  std::vector<float> p(n);
  for (float& v : p) {
    const double u = uniform_unit_f64(g);
    if (!coarse) {
      v = static_cast<float>(std::sin(t / 11.0) + u * 0.5);
      continue;
    }
    const std::uint64_t k = g.next_u64() % 6;
    v = k == 0 ? -0.0f : k == 1 ? 0.0f : static_cast<float>(static_cast<int>(u * 3.0));
  }
  return p;
}

class RcfShortcuts : public ::testing::TestWithParam<ShortcutStream> {};

/// Feeds the stream to a forest taking the shortcuts with the kernels of path and to one
/// rebuilding every box, and compares states and scores along the way.
void expect_shortcuts_change_nothing(const ShortcutStream& s, LanePath path) {
  Forest fast = Forest::create(config_of(s), 17).value();
  fast.lane_path = path;
  Forest full = fast;
  full.consistency.set(ConsistencyMark::kInconsistent);
  const std::size_t len = s.internal_shingling ? s.input_dim : s.input_dim * s.shingle_size;
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(4);
  for (int t = 0; t < 1500; ++t) {
    const std::vector<float> p = draw_point(g, len, s.coarse, t);
    ASSERT_TRUE(fast.update(p).has_value());
    ASSERT_TRUE(full.update(p).has_value());
    if (t % 150 == 149) {
      ASSERT_TRUE(fast == full) << "after update " << t;
      ASSERT_TRUE(is_self_consistent(fast)) << "after update " << t;
      const std::vector<float> q = draw_point(g, len, s.coarse, t);
      EXPECT_EQ(fast.score(q).value(), full.score(q).value());
    }
  }
  EXPECT_EQ(json::write_state(fast).value(), json::write_state(full).value());
  EXPECT_EQ(fast.consistency.get(), ConsistencyMark::kConsistent);
}

TEST_P(RcfShortcuts, UpdatesGiveTheStatesOfRebuildingEveryBox) {
  expect_shortcuts_change_nothing(GetParam(), widest_lane_path());
}

// Where the processor has them, the default runs above take sixteen lanes for the boxes and
// gaps of wide forests; these take the narrower forms.
TEST_P(RcfShortcuts, EightLaneGapsAndFourLaneBoxesGiveTheSameStates) {
  expect_shortcuts_change_nothing(
      GetParam(), lane_path_available(LanePath::kEight) ? LanePath::kEight : LanePath::kFour);
}

TEST_P(RcfShortcuts, FourLaneGapsGiveTheScoresOfEightLaneOnes) {
  expect_shortcuts_change_nothing(GetParam(), LanePath::kFour);
}

INSTANTIATE_TEST_SUITE_P(Streams, RcfShortcuts,
                         ::testing::Values(ShortcutStream{"plain_4", 4, 1, 32, 8, false, false},
                                           ShortcutStream{"shingled_8", 1, 8, 32, 8, true, false},
                                           ShortcutStream{"coarse_3", 3, 1, 16, 10, false, true},
                                           ShortcutStream{"shingled_32", 1, 32, 32, 6, true, false},
                                           ShortcutStream{"coarse_13", 13, 1, 24, 6, false, true},
                                           ShortcutStream{"coarse_20", 20, 1, 24, 6, false, true},
                                           ShortcutStream{"plain_48", 48, 1, 32, 6, false, false}),
                         [](const ::testing::TestParamInfo<ShortcutStream>& info) {
                           return info.param.name;
                         });

std::span<const unsigned char> bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

/// A forest of 13-value points after enough updates to evict, with internal nodes in tree 0.
Forest fed_forest() {
  Forest f = Forest::create(config_of({"", 13, 1, 24, 6, false, true}), 5).value();
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(8);
  for (int t = 0; t < 400; ++t) EXPECT_TRUE(f.update(draw_point(g, 13, false, t)).has_value());
  return f;
}

/// The first internal node of tree 0.
NodeSlot& first_internal(Forest& f) {
  for (NodeSlot& slot : f.trees[0].arena.slots) {
    if (slot.is_internal()) return slot;
  }
  ADD_FAILURE() << "no internal node";
  return f.trees[0].arena.slots[0];
}

/// The first leaf of tree 0 that is part of the tree.
NodeSlot& first_leaf(Forest& f) {
  for (NodeSlot& slot : f.trees[0].arena.slots) {
    if (slot.is_leaf()) return slot;
  }
  ADD_FAILURE() << "no leaf";
  return f.trees[0].arena.slots[0];
}

TEST(RcfConsistency, ABuiltOrReadForestIsConsistentAndEachBrokenInvariantIsSeen) {
  const Forest f = fed_forest();
  EXPECT_TRUE(is_self_consistent(f));
  Forest back = json::read_state<Forest>(bytes(json::write_state(f).value())).value();
  EXPECT_EQ(back.consistency.get(), ConsistencyMark::kUnknown);
  EXPECT_TRUE(known_consistent(back));
  EXPECT_EQ(back.consistency.get(), ConsistencyMark::kConsistent);

  struct Broken {
    const char* what;
    std::function<void(Forest&)> change;
  };
  const std::vector<Broken> cases = {
      {"a box wider than its children's",
       [](Forest& x) { x.trees[0].arena.box_of(first_internal(x))[0] -= 1.0f; }},
      {"a box holding NaN",
       [](Forest& x) {
         NodeSlot& in = first_internal(x);
         x.trees[0].arena.box_of(in)[0] = NAN;
       }},
      {"a range_sum that is not its box's", [](Forest& x) { first_internal(x).range_sum += 1.0; }},
      {"an internal mass that is not its children's", [](Forest& x) { ++first_internal(x).mass; }},
      {"a leaf mass its sampler does not hold", [](Forest& x) { ++first_leaf(x).mass; }},
      {"a reference count off by one",
       [](Forest& x) { ++x.point_store.ref_count[first_leaf(x).point_idx()]; }},
      {"a held row not occupied",
       [](Forest& x) { x.point_store.occupied[first_leaf(x).point_idx()] = false; }},
      {"a leaf its own row does not reach",
       [](Forest& x) {
         NodeSlot& in = first_internal(x);
         std::swap(in.left, in.right);
       }},
  };
  for (const Broken& c : cases) {
    Forest g = f;
    c.change(g);
    EXPECT_FALSE(is_self_consistent(g)) << c.what;
  }
}

/// Boxes of one shape of the bound test: their width and how their values are drawn.
struct BoundCase {
  const char* name;
  std::size_t width;
  /// Centre of the values: far from 0, a box's spans are small next to its values.
  float centre;
  /// Spread of the values.
  float spread;
  /// Values from a few levels, signed zeros among them.
  bool coarse;
};

// The bound of the cut search never rules out a level at which the search finds a separating
// cut, for draws spread over [0, 1) and for draws aimed at the ends of each outside dimension's
// place along the spans, where the sums' rounding decides; and it does rule out most levels.
TEST(RcfCutBound, NoLevelWithASeparatingCutIsRuledOut) {
  const std::vector<BoundCase> cases = {
      {"one", 1, 0.0f, 1.0f, false},
      {"three", 3, 0.0f, 1.0f, false},
      {"four", 4, 0.5f, 1.0f, false},
      {"thirteen coarse", 13, 0.0f, 1.0f, true},
      {"thirty-two", 32, 0.0f, 1.0f, false},
      {"thirty-two far", 32, 3.0e4f, 1.0f, false},
      {"sixty-four tiny", 64, 0.0f, 1.0e-30f, false},
      {"forty-eight coarse", 48, 0.0f, 2.0f, true},
  };
  // The kernels a forest takes on this processor.
  const LanePath path = widest_lane_path();
  Xoshiro256PlusPlus rng = Xoshiro256PlusPlus::seed_with_splitmix64(17);
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = [&] {
      if (c.coarse) {
        const std::uint64_t level = rng.next_u64() % 5;
        return level == 0 ? -0.0f : c.spread * (static_cast<float>(level) - 2.0f);
      }
      return c.centre + c.spread * static_cast<float>(uniform_unit_f64(rng) - 0.5);
    };
    std::size_t levels = 0;
    std::size_t ruled_out = 0;
    std::vector<float> mn(c.width);
    std::vector<float> mx(c.width);
    std::vector<float> x(c.width);
    std::vector<float> spans(c.width);
    for (int trial = 0; trial < 400; ++trial) {
      for (std::size_t i = 0; i < c.width; ++i) {
        const float a = value();
        const float b = value();
        mn[i] = nan_min(a, b);
        mx[i] = nan_max(a, b);
        // Mostly inside, as near the top of a tree, sometimes just outside.
        const std::uint64_t where = rng.next_u64() % 8;
        x[i] = where == 0 ? value() : where == 1 ? std::nextafter(mx[i], INFINITY) : mn[i];
      }
      if (!Cut::lies_outside(mn.data(), mx.data(), x, path)) continue;
      // The draws: spread, and at the ends of every dimension's place along the spans.
      const std::vector<double> draws = cut_draws(mn, mx, x, rng, 8);
      for (const double u : draws) {
        std::optional<Cut> cut;
        ASSERT_TRUE(
            Cut::search_level(mn.data(), mx.data(), x, u, spans.data(), &cut, true, path));
        const bool may = Cut::may_separate(mn.data(), mx.data(), x, u, path);
        ++levels;
        ruled_out += may ? 0 : 1;
        if (cut) {
          ASSERT_TRUE(may) << "draw " << u << " trial " << trial;
        }
      }
    }
    // With one dimension, the only one is where x lies outside.
    if (c.width > 1) {
      EXPECT_GT(ruled_out, levels / 4);
    }
  }
}

}  // namespace
}  // namespace ondrel::rcf
