// RcfTree insertion and deletion on small hand-made trees: shapes, masses and generator draws.
#include "forest/tree/rcf_tree.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "forest/tree/traversal.hpp"

namespace ondrel::rcf {
namespace {

/// A one-tree setting: a store of one-value (or dim-value) points, an empty tree, and the walk
/// and cut-search room of its mutations, which refresh every box on their path.
struct Fixture {
  PointStore store;
  RcfTree tree;
  LeafPath walk;
  CutSearchRoom room;

  explicit Fixture(std::uint64_t dim = 1, std::uint64_t seed = 5) {
    RcfConfig c;
    c.input_dim = dim;
    c.capacity = 16;
    c.num_trees = 1;
    store = PointStore::create(c);
    tree = RcfTree::create(16, dim, seed);
  }
  Mutation how() { return {store, Refresh::kFromChildren, LanePath::kFour, room}; }
  std::uint64_t add(std::vector<float> values) { return store.add_point(values).value(); }
  /// Inserts the point of row, walking to its leaf first.
  std::uint64_t insert_row(std::uint64_t row) {
    if (!tree.is_empty()) tree.path_to_leaf(store.row(row), walk);
    return tree.insert(row, walk, how());
  }
  std::uint64_t insert(std::vector<float> values) { return insert_row(add(values)); }
  /// Removes one copy of the point of row, which find_leaf_of accepts.
  void delete_point(std::uint64_t row) {
    tree.path_to_leaf(store.row(row), walk);
    tree.delete_located(walk, how());
  }
};

/// The leaf the values of row reach, or the error a deletion of row would meet (the checks an
/// update makes of an evicting tree). Changes nothing.
Result<std::uint64_t> find_leaf_of(const RcfTree& tree, std::uint64_t row,
                                   const PointStore& store) {
  LeafPath walk;
  if (!tree.is_empty()) tree.path_to_leaf(store.row(row), walk);
  ONDREL_TRY(tree.deletable(walk));
  return walk.leaf;
}

Xoshiro256PlusPlus advanced(Xoshiro256PlusPlus g, int n) {
  for (int i = 0; i < n; ++i) g.next_u64();
  return g;
}

TEST(RcfTree, InsertIntoEmptyTreeMakesALeafAndDrawsNothing) {
  Fixture f;
  const auto rng = f.tree.rng;
  EXPECT_EQ(f.insert({1.0f}), 0u);
  EXPECT_EQ(f.tree.root, 0u);
  EXPECT_EQ(f.tree.tree_mass, 1u);
  EXPECT_EQ(f.tree.arena.node(0).leaf(), (Node::Leaf{0, 1}));
  EXPECT_EQ(f.tree.rng, rng);
}

TEST(RcfTree, EqualPointRaisesTheLeafMassAndKeepsTheEarlierRow) {
  Fixture f(2);
  f.insert({0.0f, 1.0f});
  const auto rng = f.tree.rng;
  EXPECT_EQ(f.insert({-0.0f, 1.0f}), 0u);
  EXPECT_EQ(f.tree.arena.size(), 1u);
  EXPECT_EQ(f.tree.arena.leaf(0).mass, 2u);
  EXPECT_EQ(f.tree.tree_mass, 2u);
  EXPECT_EQ(f.tree.rng, rng);
}

TEST(RcfTree, SecondPointSplitsTheRootLeafWithOneDraw) {
  Fixture f;
  f.insert({0.5f});
  const auto rng = f.tree.rng;
  EXPECT_EQ(f.insert({2.0f}), 1u);
  EXPECT_EQ(f.tree.rng, advanced(rng, 1));
  EXPECT_EQ(f.tree.root, 2u);
  const Node::Internal root = f.tree.arena.node(2).internal();
  EXPECT_EQ(root.left, 0u);
  EXPECT_EQ(root.right, 1u);
  EXPECT_EQ(root.cut_dim, 0u);
  EXPECT_GE(root.cut_val, 0.5f);
  EXPECT_LT(root.cut_val, 2.0f);
  EXPECT_EQ(root.mass, 2u);
  EXPECT_EQ(root.bbox, (BoundingBox{{0.5f}, {2.0f}, 1.5}));
}

TEST(RcfTree, InsideThePointBecomesALeafSiblingAfterTwoDraws) {
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    Fixture f(1, seed);
    f.insert({1.0f});
    f.insert({5.0f});
    const auto rng = f.tree.rng;
    const std::uint64_t old_root = f.tree.root;
    f.insert({3.0f});
    EXPECT_EQ(f.tree.rng, advanced(rng, 2));
    EXPECT_EQ(f.tree.root, old_root);  // level 1 never wins: 3.0 is inside the root's box
    const Node::Internal root = f.tree.arena.node(old_root).internal();
    EXPECT_EQ(root.mass, 3u);
    const NodeSlot* split = nullptr;
    float split_leaf = 0.0f;  // the value of the leaf that 3.0 became the sibling of
    for (const auto& [child, value] : {std::pair{root.left, 1.0f}, std::pair{root.right, 5.0f}}) {
      if (f.tree.arena.get(child).is_internal()) {
        split = &f.tree.arena.internal(child);
        split_leaf = value;
      }
    }
    ASSERT_NE(split, nullptr);
    const float low_leaf = split_leaf;
    EXPECT_GE(split->cut_val, std::min(low_leaf, 3.0f));
    EXPECT_LT(split->cut_val, std::max(low_leaf, 3.0f));
  }
}

TEST(RcfTree, OutsideThePointMayBranchOffAboveTheRoot) {
  int above = 0;
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    Fixture f(1, seed);
    f.insert({1.0f});
    f.insert({5.0f});
    const std::uint64_t old_root = f.tree.root;
    f.insert({10.0f});
    const Node::Internal root = f.tree.arena.node(f.tree.root).internal();
    if (f.tree.root != old_root) {
      ++above;
      EXPECT_EQ(root.left, old_root);
      EXPECT_GE(root.cut_val, 5.0f);
      EXPECT_LT(root.cut_val, 10.0f);
    }
    EXPECT_EQ(root.bbox, (BoundingBox{{1.0f}, {10.0f}, 9.0}));
  }
  EXPECT_GT(above, 0);
  EXPECT_LT(above, 40);
}

TEST(RcfTree, DeletionLowersMassOrLiftsTheSibling) {
  Fixture f;
  const std::uint64_t a = f.insert({1.0f});
  f.insert_row(a);
  f.insert_row(a);
  const std::uint64_t b = f.insert({5.0f});
  EXPECT_EQ(f.tree.tree_mass, 4u);
  const auto arena_before = f.tree.arena;
  f.delete_point(a);
  EXPECT_EQ(f.tree.arena.leaf(0).mass, 2u);
  EXPECT_EQ(f.tree.arena.get(f.tree.root).mass, 3u);
  EXPECT_EQ(f.tree.arena.size(), arena_before.size());

  const std::uint64_t root = f.tree.root;
  f.delete_point(b);  // b's leaf (slot 1) and the root are freed, leaf first
  EXPECT_EQ(f.tree.root, 0u);
  EXPECT_EQ(f.tree.arena.free, (std::vector<std::uint64_t>{1, root}));
  EXPECT_EQ(f.tree.tree_mass, 2u);

  f.delete_point(a);
  f.delete_point(a);
  EXPECT_EQ(f.tree.root, kNoNode);
  EXPECT_EQ(f.tree.tree_mass, 0u);
  EXPECT_EQ(f.tree.arena.free, (std::vector<std::uint64_t>{1, root, 0}));
  EXPECT_EQ(f.insert({7.0f}), 2u);  // a single leaf again, in the last freed slot
  EXPECT_EQ(f.tree.root, 0u);
}

TEST(RcfTree, FindLeafOfReportsImpossibleDeletions) {
  Fixture f;
  const std::uint64_t a = f.add({1.0f});
  const auto empty = find_leaf_of(f.tree, a, f.store);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "runtime error: cannot delete from an empty tree");
  f.insert_row(a);
  EXPECT_EQ(find_leaf_of(f.tree, a, f.store).value(), 0u);
  f.tree.arena.leaf(0).mass = 0;
  const auto zero = find_leaf_of(f.tree, a, f.store);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().display(), "runtime error: leaf mass is already 0");
}

TEST(RcfTree, ACycleInTheNodesIsAnInternalFailureNotAHang) {
  Fixture f;
  f.insert({1.0f});
  f.insert({5.0f});
  NodeSlot& root = f.tree.arena.internal(f.tree.root);
  root.left = f.tree.root;
  root.right = f.tree.root;
  EXPECT_THROW(f.tree.path_to_leaf(std::vector<float>{0.0f}, f.walk), InternalFailure);
  EXPECT_THROW((void)find_leaf_of(f.tree, 0, f.store), InternalFailure);
}

}  // namespace
}  // namespace ondrel::rcf
