// RcfTree: one random cut tree over rows of the point store, with its insertion and deletion.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/rng.hpp"
#include "forest/bounding_box.hpp"
#include "forest/indices.hpp"
#include "forest/kernels/lane_path.hpp"
#include "forest/point_store.hpp"
#include "forest/tree/node_arena.hpp"

namespace ondrel::rcf {

/// An internal node passed on the way down, with the child not taken.
struct PathEntry {
  /// Slot of the internal node.
  std::uint64_t node = kNoNode;
  /// Slot of its child that the walk did not take.
  std::uint64_t sibling = kNoNode;

  friend bool operator==(const PathEntry&, const PathEntry&) = default;
};

/// How a mutation brings the boxes and masses above the change up to date.
enum class Refresh : std::uint8_t {
  /// Every node on the path rebuilt from its children: right for any tree.
  kFromChildren,
  /// Boxes rebuilt only up to the first one the change leaves as it was, and masses moved by
  /// the one point: the same values, for a tree whose boxes and masses are those rebuilt from
  /// its children and whose leaves' rows do not change (a self-consistent forest's).
  kUntilUnchanged,
};

/// One random cut tree; persisted fields in the order of the JSON record, then scratch buffers.
struct RcfTree {
  /// Slot of the root node; kNoNode when the tree is empty.
  std::uint64_t root = kNoNode;
  /// Number of point copies the tree holds (the root's mass).
  std::uint64_t tree_mass = 0;
  /// The nodes; their boxes' width is the tree's dims.
  NodeArena arena;
  /// The tree's generator, used only by the random cut.
  Xoshiro256PlusPlus rng;
  /// Not persisted: the internal nodes of the last walk from the root, with the siblings.
  std::vector<PathEntry> path;
  /// Not persisted: the growing box of the cut search.
  BoundingBox search_box;
  /// Not persisted: the spans of the cut search's box extended by the new point.
  std::vector<float> search_spans;
  /// Not persisted: the cut search's draws, one per level.
  std::vector<double> search_draws;

  /// An empty tree with room for 2 * capacity + 4 nodes, its generator seeded from seed.
  static RcfTree create(std::uint64_t capacity, std::uint64_t dims, std::uint64_t seed);

  bool is_empty() const { return root == kNoNode; }
  /// Values per point and box: the forest's dim.
  std::uint64_t dims() const { return arena.width; }
  /// Walks from the root to the leaf that x reaches, recording path; the tree must not be empty.
  std::uint64_t path_to_leaf(std::span<const float> x);
  /// Removes one copy of the point of the leaf just located (path must be that leaf's walk).
  /// A Refresh::kUntilUnchanged mutation takes the box kernels of lane_path.
  void delete_located(std::uint64_t leaf_slot, const PointStore& store,
                      Refresh refresh = Refresh::kFromChildren,
                      LanePath lane_path = LanePath::kFour);
  /// Rebuilds the box and mass of the nodes of the first k entries of path, bottom-up.
  void refresh_path(std::size_t k, const PointStore& store);
  /// Inserts the point of row; returns the row the tree now holds for it (row, or an equal one's).
  std::uint64_t insert(std::uint64_t row, const PointStore& store,
                       Refresh refresh = Refresh::kFromChildren,
                       LanePath lane_path = LanePath::kFour);
  /// Asks for the boxes of the nodes on path and the records of their siblings, which a
  /// mutation along path reads next.
  void prefetch_path() const;
  /// Asks for the values of the siblings of the nodes on path (boxes, or the points of leaves),
  /// which a deletion's box rebuilds read; best once prefetch_path has asked for their records.
  /// Nothing for boxes narrower than a cache line.
  void prefetch_siblings(const PointStore& store) const;
  /// insert into a non-empty tree whose path holds the walk of row's values to leaf_slot.
  std::uint64_t insert_at_leaf(std::uint64_t row, const PointStore& store, std::uint64_t leaf_slot,
                               Refresh refresh = Refresh::kFromChildren,
                               LanePath lane_path = LanePath::kFour);
  /// Adds delta to the masses of the nodes of the first k entries of path.
  void shift_masses(std::size_t k, std::int64_t delta);
  /// refresh_path after the point x entered below the first k entries of path, for a tree of
  /// Refresh::kUntilUnchanged: each box grows by x until one already holds it.
  void grow_path(std::size_t k, std::span<const float> x, LanePath lane_path);
  /// refresh_path after a point left below the first k entries of path, for a tree of
  /// Refresh::kUntilUnchanged: boxes rebuilt from the children until one comes out as it was.
  void shrink_path(std::size_t k, const PointStore& store, LanePath lane_path);

  /// Equality of the persisted fields.
  friend bool operator==(const RcfTree& a, const RcfTree& b) {
    return a.root == b.root && a.tree_mass == b.tree_mass && a.arena == b.arena && a.rng == b.rng &&
           a.arena.width == b.arena.width;
  }
};

}  // namespace ondrel::rcf
