// Forest::update: the invariants of trees, samplers and store over seeded streams, determinism,
// refusals that change nothing, the warm-up and clones.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "arena_slots.hpp"
#include "fnv_digest.hpp"
#include "forest/detector.hpp"

namespace ondrel::rcf {
namespace {

// Compares bit patterns, so -0 and +0, or two NaNs with different payloads, differ here where
// float == would treat them otherwise.
bool same_bits(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

/// Checks one tree against the store and returns the multiset of rows it holds (row -> copies).
std::map<std::uint64_t, std::uint64_t> check_tree(const RcfTree& tree, const PointStore& store) {
  // Maps each row to its total leaf mass, so a row held by a leaf of mass 3 counts three copies.
  std::map<std::uint64_t, std::uint64_t> held;
  const auto& nodes = tree.arena.slots;
  // Counts visits per slot, which catches a slot reached twice and, after the walk, a live slot
  // never reached.
  std::vector<int> seen(nodes.size(), 0);
  if (tree.root == kNoNode) {
    EXPECT_EQ(tree.tree_mass, 0u);
  } else {
    // Post-order over an explicit stack: each internal node's box and mass from its children.
    struct Frame {
      std::uint64_t slot;
      bool expanded;
    };
    // Each internal node is pushed again as expanded before its children. Since the children pop
    // first, its own check runs only after both subtrees are done.
    std::vector<Frame> stack{{tree.root, false}};
    while (!stack.empty()) {
      const Frame f = stack.back();
      stack.pop_back();
      EXPECT_LT(f.slot, nodes.size());
      const Node node = tree.arena.node(f.slot);
      if (const Node::Leaf* leaf = node.as_leaf()) {
        EXPECT_EQ(++seen[f.slot], 1);
        EXPECT_GE(leaf->mass, 1u);
        EXPECT_TRUE(store.occupied.at(leaf->point_idx));
        held[leaf->point_idx] += leaf->mass;
        continue;
      }
      const Node::Internal& in = node.internal();
      if (!f.expanded) {
        EXPECT_EQ(++seen[f.slot], 1);
        stack.push_back({f.slot, true});
        stack.push_back({in.left, false});
        stack.push_back({in.right, false});
        continue;
      }
      EXPECT_EQ(in.mass, tree.arena.get(in.left).mass + tree.arena.get(in.right).mass);
      const auto [lmin, lmax] = tree.arena.extent_of(in.left, store);
      const auto [rmin, rmax] = tree.arena.extent_of(in.right, store);
      // Rebuilds the node's box from its children's extents with the NaN-ignoring min and max. The
      // check is bit for bit, so signed zeros must match too.
      std::vector<float> mn(lmin.begin(), lmin.end()), mx(lmax.begin(), lmax.end());
      for (std::size_t i = 0; i < mn.size(); ++i) {
        mn[i] = nan_min(mn[i], rmin[i]);
        mx[i] = nan_max(mx[i], rmax[i]);
      }
      EXPECT_TRUE(same_bits(in.bbox.min, mn));
      EXPECT_TRUE(same_bits(in.bbox.max, mx));
      // range_sum must equal the recomputed value exactly, not just approximately.
      EXPECT_EQ(in.bbox.range_sum, range_sum_of(mn, mx));
      EXPECT_LT(in.cut_dim, tree.dims());
      // The cut splits the children: everything left is at most cut_val, nothing right is.
      EXPECT_LE(lmax[in.cut_dim], in.cut_val);
      EXPECT_GT(rmin[in.cut_dim], in.cut_val);
    }
    // The tree's mass is the root's mass, and an empty tree has mass 0.
    EXPECT_EQ(tree.tree_mass, tree.arena.get(tree.root).mass);
  }
  std::vector<std::uint64_t> freed;
  // Every live slot must be reached exactly once. The non-live slots, sorted, must be exactly the
  // free list, each listed once.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!tree.arena.is_live(i)) {
      freed.push_back(i);
    } else {
      EXPECT_EQ(seen[i], 1) << "slot " << i << " unreachable";
    }
  }
  std::vector<std::uint64_t> free_sorted = tree.arena.free;
  std::sort(free_sorted.begin(), free_sorted.end());
  EXPECT_EQ(free_sorted, freed);
  // Routing leads each held point to its own leaf.
  LeafPath walk;
  for (const auto& [row, copies] : held) {
    // Routing a held row's own values from the root must end at the leaf that stores that row.
    const std::uint64_t slot = tree.path_to_leaf(store.row(row), walk);
    EXPECT_EQ(tree.arena.leaf(slot).point_idx(), row);
  }
  return held;
}

/// The relations between samplers, trees and the store that every update keeps.
void check_forest(const Forest& f) {
  const PointStore& ps = f.point_store;
  // Counts, for each row, the sampler entries across all trees that name it.
  std::vector<std::uint64_t> refs(ps.capacity, 0);
  ASSERT_EQ(f.trees.size(), f.samplers.size());
  for (std::size_t t = 0; t < f.trees.size(); ++t) {
    const Sampler& s = f.samplers[t];
    ASSERT_LE(s.size, s.capacity);
    std::map<std::uint64_t, std::uint64_t> slots;
    for (std::uint64_t k = 0; k < s.size; ++k) {
      if (k > 0) {
        // Each sampler is a max-heap on weight, with the parent of entry k at (k - 1) / 2.
        EXPECT_GE(s.weights[(k - 1) / 2], s.weights[k]);
      }
      ++slots[s.point_indices[k]];
      ++refs.at(s.point_indices[k]);
    }
    // Entries past size must be kNoPoint.
    for (std::uint64_t k = s.size; k < s.capacity; ++k) EXPECT_EQ(s.point_indices[k], kNoPoint);
    // Each sampler entry is one unit of leaf mass, so a tree's row multiset must equal its
    // sampler's.
    EXPECT_EQ(check_tree(f.trees[t], ps), slots) << "tree " << t;
  }
  std::uint64_t occupied = 0;
  for (std::uint64_t r = 0; r < ps.capacity; ++r) {
    EXPECT_EQ(ps.ref_count[r], refs[r]) << "row " << r;
    // A row is occupied exactly when some sampler references it, and ref_count must equal that
    // number of references.
    EXPECT_EQ(static_cast<bool>(ps.occupied[r]), refs[r] > 0) << "row " << r;
    occupied += ps.occupied[r] ? 1 : 0;
  }
  EXPECT_EQ(ps.size, occupied);
  // Rows on the free list lie below next_free and are unoccupied.
  for (const std::uint64_t r : ps.free_list) {
    EXPECT_LT(r, ps.next_free);
    EXPECT_FALSE(ps.occupied[r]);
  }
}

// Six trees of capacity 12 fill up after a few dozen points, so evictions start early in a
// 1500-point stream.
RcfConfig small_config(std::uint64_t input_dim, std::uint64_t shingle, bool internal) {
  RcfConfig c;
  c.input_dim = input_dim;
  c.shingle_size = shingle;
  c.internal_shingling = internal;
  c.num_trees = 6;
  c.capacity = 12;
  return c;
}

/// A stream with many repeats, signed zeros and a few far points.
std::vector<float> next_point(Xoshiro256PlusPlus& g, std::size_t len) {
  static const float kValues[] = {-1.0f, -0.0f, 0.0f, 0.5f, 1.0f, 2.5f};
  std::vector<float> p(len);
  // Two thirds of the points draw from six fixed values, giving duplicates and signed zeros. The
  // rest are uniform in [-10, 10).
  const bool repeat_heavy = g.next_u64() % 3 != 0;
  for (float& v : p) {
    if (repeat_heavy) {
      v = kValues[g.next_u64() % 6];
    } else {
      v = static_cast<float>(uniform_unit_f64(g) * 20.0 - 10.0);
    }
  }
  return p;
}

// With internal shingling an update takes input_dim values. Otherwise it takes the whole shingle
// of input_dim * shingle_size values.
std::size_t update_len(const RcfConfig& c) {
  return c.internal_shingling ? c.input_dim : c.input_dim * c.shingle_size;
}

struct StreamCase {
  const char* name;
  RcfConfig config;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class RcfStream : public testing::TestWithParam<StreamCase> {};

TEST_P(RcfStream, InvariantsHoldThroughEvictionsAndDuplicates) {
  const RcfConfig c = GetParam().config;
  Forest f = Forest::create(c, 11).value();
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(3);
  std::uint64_t evictions = 0;
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(f.update(next_point(g, update_len(c))).has_value());
    // plan lists the last update's entries, and the evicting ones are counted.
    for (const UpdatePlanEntry& e : f.plan) evictions += e.evict ? 1 : 0;
    // The checks run every 50 updates and on each of the last 19.
    if (i % 50 == 0 || i > 1480) {
      check_forest(f);
      if (testing::Test::HasFailure()) FAIL() << "after update " << i;
    }
  }
  EXPECT_EQ(f.entries_seen, 1500u);
  // More than 100 evictions show that the eviction path was actually exercised.
  EXPECT_GT(evictions, 100u);
}

INSTANTIATE_TEST_SUITE_P(Configs, RcfStream,
                         testing::Values(StreamCase{"plain", small_config(2, 1, true)},
                                         StreamCase{"internal_shingling", small_config(2, 3, true)},
                                         StreamCase{"external_shingling",
                                                    small_config(2, 2, false)},
                                         StreamCase{"one_dim", small_config(1, 1, false)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RcfUpdate, SameSeedSameStateDifferentSeedDifferent) {
  const RcfConfig c = small_config(3, 2, true);
  Forest a = Forest::create(c, 77).value();
  Forest b = Forest::create(c, 77).value();
  Forest other = Forest::create(c, 78).value();
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(1);
  for (int i = 0; i < 400; ++i) {
    const auto p = next_point(g, 3);
    ASSERT_TRUE(a.update(p).has_value());
    ASSERT_TRUE(b.update(p).has_value());
    ASSERT_TRUE(other.update(p).has_value());
  }
  EXPECT_EQ(a, b);
  // A different seed must lead to some difference in the state after 400 updates.
  EXPECT_FALSE(a == other);
}

TEST(RcfUpdate, CloneIsEqualAndIndependent) {
  const RcfConfig c = small_config(2, 1, true);
  Forest f = Forest::create(c, 5).value();
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(2);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(f.update(next_point(g, 2)).has_value());
  Forest copy = f.clone();
  EXPECT_EQ(copy, f);
  const Forest snapshot = f.clone();
  // g2 is a copy of the point generator, so f can later replay exactly the points the copy
  // received.
  auto g2 = g;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(copy.update(next_point(g, 2)).has_value());
  }
  // Updating the copy leaves the original untouched.
  EXPECT_EQ(f, snapshot);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(f.update(next_point(g2, 2)).has_value());
  // Fed the same points, the original reaches the copy's state, so the clone kept nothing shared.
  EXPECT_EQ(f, copy);
}

TEST(RcfUpdate, RefusalsChangeNothing) {
  RcfConfig c = small_config(3, 2, true);
  Forest f = Forest::create(c, 9).value();
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(4);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(f.update(next_point(g, 3)).has_value());
  const Forest before = f.clone();
  struct Refusal {
    std::vector<float> point;
    std::string display;
  };
  // Non-finite values and wrong lengths are both refused. Internal shingling with input_dim 3
  // expects 3 values.
  const std::vector<Refusal> refusals = {
      {{1, NAN, 2}, "invalid argument: point values must be finite"},
      {{INFINITY, 0, 2}, "invalid argument: point values must be finite"},
      {{1, 0, -INFINITY}, "invalid argument: point values must be finite"},
      {{1, 2, 3, 4, 5, 6}, "dimension mismatch: expected 3, got 6"},
      {{}, "dimension mismatch: expected 3, got 0"},
  };
  for (const Refusal& r : refusals) {
    const auto status = f.update(r.point);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().display(), r.display);
    EXPECT_EQ(f, before);
    // The shingle buffer is also checked on its own, so a refused point must not have been shifted
    // in.
    EXPECT_EQ(f.point_store.shingle_buf, before.point_store.shingle_buf);
  }
  Forest ext = Forest::create(small_config(3, 2, false), 9).value();
  const auto status = ext.update(std::vector<float>{1, 2, 3});
  // External shingling expects the whole shingle, 3 * 2 = 6 values.
  EXPECT_EQ(status.error().display(), "dimension mismatch: expected 6, got 3");
  EXPECT_EQ(ext.entries_seen, 0u);
}

TEST(RcfUpdate, ImpossibleEvictionFromAReadStateChangesNothing) {
  RcfConfig c = small_config(1, 1, true);
  c.num_trees = 1;
  c.capacity = 2;
  Forest f = Forest::create(c, 1).value();
  // A full sampler whose tree is empty, as only an inconsistent document can hold.
  f.samplers[0].size = 2;
  f.samplers[0].weights = {1e300, 0.0};
  f.samplers[0].point_indices = {0, 0};
  const Forest before = f.clone();
  const auto status = f.update(std::vector<float>{1.0f});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().display(), "runtime error: cannot delete from an empty tree");
  EXPECT_EQ(f, before);
}

TEST(RcfUpdate, StoreGrowthThatWouldOverflowChangesNothing) {
  Forest f = Forest::create(small_config(1, 1, true), 1).value();
  // Both fields are set to 2^63 - 2, where growing the store's capacity would overflow. The error
  // is raised before anything changes.
  f.point_store.capacity = 9223372036854775806ULL;
  f.point_store.next_free = 9223372036854775806ULL;
  const Forest before = f.clone();
  const auto status = f.update(std::vector<float>{1.0f});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().display(), "overflow: point store capacity growth overflows usize");
  EXPECT_EQ(f, before);
}

using Fnv = test_support::FnvDigest;

std::uint64_t state_digest(const Forest& f) {
  Fnv h;
  // Hashes every field of the trees, samplers and store in a fixed order. Slots are tagged 0 when
  // freed, 1 for a leaf and 2 for an internal node, so a change of structure or of any bit changes
  // the digest.
  for (const RcfTree& t : f.trees) {
    h.add(t.root), h.add(t.tree_mass), h.add(t.rng.s), h.add(t.dims()), h.add_list(t.arena.free);
    for (std::uint64_t k = 0; k < t.arena.size(); ++k) {
      const std::optional<Node> slot = test_support::slot_document(t.arena, k);
      if (!slot) {
        h.add(0);
      } else if (const Node::Leaf* l = slot->as_leaf()) {
        h.add(1), h.add(l->point_idx), h.add(l->mass);
      } else {
        const Node::Internal& i = slot->internal();
        h.add(2), h.add(i.left), h.add(i.right), h.add(i.cut_dim), h.add(i.cut_val), h.add(i.mass);
        h.add_list(i.bbox.min), h.add_list(i.bbox.max), h.add(i.bbox.range_sum);
      }
    }
  }
  for (const Sampler& s : f.samplers)
    h.add_list(s.weights), h.add_list(s.point_indices), h.add(s.size);
  const PointStore& p = f.point_store;
  h.add_list(p.store.data), h.add_list(p.ref_count), h.add_list(p.free_list), h.add(p.next_free);
  h.add(p.size), h.add_list(p.shingle_buf), h.add(p.entries_seen);
  // occupied is copied into a vector of char so that add_list sees plain elements rather than
  // vector<bool>'s packed bits.
  h.add_list(std::vector<char>(p.occupied.begin(), p.occupied.end()));
  h.add(f.entries_seen), h.add(f.rng.s);
  return h.value();
}

TEST(RcfUpdate, SeededStreamsEndInPinnedStates) {
  // Pins the exact draws, cuts, weights and slot reuse, so that a change anywhere in the update
  // that alters any bit of the state is noticed. The weights go through our own log, correctly
  // rounded, so the values hold on every C library.
  struct Pinned {
    RcfConfig config;
    std::uint64_t digest;
  };
  RcfConfig defaults;
  defaults.input_dim = 4;
  RcfConfig decayed = small_config(2, 4, true);
  decayed.time_decay = 0.01;
  // The three configs are the defaults with input_dim 4, a decayed and internally shingled one,
  // and an externally shingled one. Each runs 3000 points from generator seed 99 on a forest
  // seeded 1234.
  for (const Pinned& pin :
       {Pinned{defaults, 14164114548223666136ULL}, Pinned{decayed, 18216417634372589716ULL},
        Pinned{small_config(3, 2, false), 3545294866983358979ULL}}) {
    Forest f = Forest::create(pin.config, 1234).value();
    Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(99);
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE(f.update(next_point(g, update_len(pin.config))).has_value());
    }
    EXPECT_EQ(state_digest(f), pin.digest);
  }
}

TEST(RcfUpdate, WarmUpOnlyFillsTheShingle) {
  RcfConfig c = small_config(1, 4, true);
  Forest f = Forest::create(c, 3).value();
  const Forest fresh = f.clone();
  // The first three entries of a shingle of 4 only shift the buffer. No tree, sampler or generator
  // changes.
  for (float v : {1.0f, 2.0f, 3.0f}) ASSERT_TRUE(f.update(std::vector<float>{v}).has_value());
  EXPECT_EQ(f.rng, fresh.rng);
  EXPECT_EQ(f.trees, fresh.trees);
  EXPECT_EQ(f.samplers, fresh.samplers);
  EXPECT_EQ(f.entries_seen, 3u);
  EXPECT_EQ(f.point_store.entries_seen, 3u);
  // The new values enter at the back, so after 1, 2, 3 the initial 0 is still in front.
  EXPECT_EQ(f.point_store.shingle_buf, (std::vector<float>{0, 1, 2, 3}));
  // The fourth entry completes the shingle (1, 2, 3, 4), which lands in row 0. All six trees take
  // it as a lone root leaf of mass 1, in plan order and with no eviction.
  ASSERT_TRUE(f.update(std::vector<float>{4.0f}).has_value());
  const auto row0 = f.point_store.row(0);
  EXPECT_EQ(std::vector<float>(row0.begin(), row0.end()), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(f.point_store.ref_count[0], c.num_trees);
  ASSERT_EQ(f.plan.size(), c.num_trees);
  for (std::size_t i = 0; i < f.plan.size(); ++i) {
    EXPECT_FALSE(f.plan[i].evict);
    EXPECT_EQ(f.plan[i].tree_index, i);
    EXPECT_EQ(f.trees[i].arena.node(f.trees[i].root).leaf(), (Node::Leaf{0, 1}));
  }
  // Two draws per tree whose sampler is not full.
  auto expected = fresh.rng;
  // Six trees at two draws each is twelve draws.
  for (std::uint64_t i = 0; i < 2 * c.num_trees; ++i) expected.next_u64();
  EXPECT_EQ(f.rng, expected);
}

TEST(RcfUpdate, RepeatedPointReleasesItsNewRow) {
  RcfConfig c = small_config(2, 1, false);
  c.initial_accept_fraction = 1.0;  // every tree takes every point while not full
  Forest f = Forest::create(c, 8).value();
  ASSERT_TRUE(f.update(std::vector<float>{1, 2}).has_value());
  // The repeat is first stored in row 1. Found equal to row 0, row 1 goes back on the free list,
  // and each tree's leaf mass rises to 2, so row 0 has 2 * 6 = 12 references.
  ASSERT_TRUE(f.update(std::vector<float>{1, 2}).has_value());
  EXPECT_EQ(f.point_store.size, 1u);
  EXPECT_EQ(f.point_store.free_list, std::vector<std::uint64_t>{1});
  EXPECT_EQ(f.point_store.ref_count[0], 2 * c.num_trees);
  EXPECT_EQ(f.point_store.entries_seen, 2u);
  for (const RcfTree& t : f.trees) EXPECT_EQ(t.arena.node(t.root).leaf(), (Node::Leaf{0, 2}));
  // The next distinct point takes row 1 back from the free list.
  ASSERT_TRUE(f.update(std::vector<float>{3, 4}).has_value());
  EXPECT_TRUE(f.point_store.free_list.empty());
  EXPECT_TRUE(f.point_store.occupied[1]);
}

TEST(RcfSampler, AcceptanceProbabilityAndStrictHeapTop) {
  // With capacity 4 and fraction 0.5 the acceptance is certain at sizes 0 to 2, one half at 3.
  Sampler s = Sampler::create(4);
  auto rng = Xoshiro256PlusPlus::seed_with_splitmix64(1);
  int taken_at_three = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.propose(rng, 0.0, 0.5).has_value());
    s.accept(static_cast<double>(i), i);
  }
  // Each proposal at size 3 succeeds with probability 0.5, about 1000 of 2000, and 850 to 1150
  // allows for chance.
  for (int i = 0; i < 2000; ++i) taken_at_three += s.propose(rng, 0.0, 0.5).has_value() ? 1 : 0;
  EXPECT_GT(taken_at_three, 850);
  EXPECT_LT(taken_at_three, 1150);
  // At size 3 the sampler is not yet full, so weight 10 enters and becomes the heap top.
  s.accept(10.0, 3);
  EXPECT_EQ(s.weights[0], 10.0);
  EXPECT_EQ(s.point_indices[0], 3u);
  // Full: replaces the top and sifts down.
  s.accept(-5.0, 4);
  EXPECT_EQ(s.weights[0], 2.0);
  EXPECT_EQ(s.point_indices[0], 2u);
  // An offset making every weight huge never beats the heap top; a tiny one always does.
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(s.propose(rng, -1e6, 0.5).has_value());
    const auto e = s.propose(rng, 1e6, 0.5);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->evict);
    // An eviction always names the heap top's point.
    EXPECT_EQ(e->evicted_point, 2u);
  }
  // A capacity-1 sampler accepts its first entry even at weight 0.
  Sampler tie = Sampler::create(1);
  tie.accept(0.0, 7);
  EXPECT_EQ(tie.size, 1u);
}

}  // namespace
}  // namespace ondrel::rcf
