// RcfTree: one random cut tree over rows of the point store, the walk a mutation takes, and its
// insertion and deletion.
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

/// The walk from a tree's root to the leaf that a point reaches, as path_to_leaf records it: the
/// internal nodes passed with their siblings, root first, and the leaf. A mutation reads the walk
/// of its point, so no other change of the tree may come between the walk and the mutation. The
/// caller keeps it, so that its room is reused from walk to walk.
struct LeafPath {
  /// The internal nodes passed; path[0] is the root's entry.
  std::vector<PathEntry> path;
  /// Slot of the leaf reached; kNoNode before a walk.
  std::uint64_t leaf = kNoNode;

  /// No walk, keeping the room.
  void clear() {
    path.clear();
    leaf = kNoNode;
  }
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

/// The buffers of an insertion's cut search, reused from insertion to insertion (an update holds
/// its forest alone, so one set serves every tree).
struct CutSearchRoom {
  /// The growing box of the search over boxes built from the children.
  BoundingBox box;
  /// The spans of a level's box extended by the new point.
  std::vector<float> spans;
  /// The search's draws, one per level.
  std::vector<double> draws;
};

/// What a mutation needs beside its walk: the store its leaves name, how the boxes above the
/// change are refreshed, the kernels a Refresh::kUntilUnchanged refresh takes for them, and the
/// cut search's buffers.
struct Mutation {
  const PointStore& store;
  Refresh refresh;
  LanePath lane_path;
  CutSearchRoom& room;
};

/// One random cut tree; fields in the order of the JSON record.
struct RcfTree {
  /// Slot of the root node; kNoNode when the tree is empty.
  std::uint64_t root = kNoNode;
  /// Number of point copies the tree holds (the root's mass).
  std::uint64_t tree_mass = 0;
  /// The nodes; their boxes' width is the tree's dims.
  NodeArena arena;
  /// The tree's generator, used only by the random cut.
  Xoshiro256PlusPlus rng;

  /// An empty tree with room for 2 * capacity + 4 nodes, its generator seeded from seed.
  static RcfTree create(std::uint64_t capacity, std::uint64_t dims, std::uint64_t seed);

  bool is_empty() const { return root == kNoNode; }
  /// Values per point and box: the forest's dim.
  std::uint64_t dims() const { return arena.width; }
  /// Walks from the root to the leaf that x reaches, recording the walk; returns the leaf. The
  /// tree must not be empty.
  std::uint64_t path_to_leaf(std::span<const float> x, LeafPath& walk) const;
  /// Whether the point of the leaf walk reached can be deleted: DetectorError::Runtime "cannot
  /// delete from an empty tree" (walk unused) or "leaf mass is already 0" when not.
  Status deletable(const LeafPath& walk) const;
  /// Removes one copy of the point of the leaf walk reached (accepted by deletable).
  void delete_located(const LeafPath& walk, const Mutation& how);
  /// Inserts the point of row, whose values walk located (unused in an empty tree); returns the
  /// row the tree now holds for it (row, or an equal one's).
  std::uint64_t insert(std::uint64_t row, const LeafPath& walk, const Mutation& how);
  /// Asks for the boxes of the nodes on walk and the records of their siblings, which a
  /// mutation along walk reads next.
  void prefetch_path(const LeafPath& walk) const;
  /// Asks for the values of the siblings of the nodes on walk (boxes, or the points of leaves),
  /// which a deletion's box rebuilds read; best once prefetch_path has asked for their records.
  /// Nothing for boxes narrower than a cache line.
  void prefetch_siblings(const LeafPath& walk, const PointStore& store) const;
  /// Rebuilds the box and mass of the nodes of the first k entries of walk, bottom-up.
  void refresh_path(const LeafPath& walk, std::size_t k, const PointStore& store);
  /// Adds delta to the masses of the nodes of the first k entries of walk.
  void shift_masses(const LeafPath& walk, std::size_t k, std::int64_t delta);
  /// refresh_path after the point x entered below the first k entries of walk, for a tree of
  /// Refresh::kUntilUnchanged: each box grows by x until one already holds it.
  void grow_path(const LeafPath& walk, std::size_t k, std::span<const float> x, LanePath lane_path);
  /// refresh_path after a point left below the first k entries of walk, for a tree of
  /// Refresh::kUntilUnchanged: boxes rebuilt from the children until one comes out as it was.
  void shrink_path(const LeafPath& walk, std::size_t k, const PointStore& store,
                   LanePath lane_path);

  /// Equality of the persisted fields.
  friend bool operator==(const RcfTree& a, const RcfTree& b) {
    return a.root == b.root && a.tree_mass == b.tree_mass && a.arena == b.arena && a.rng == b.rng &&
           a.arena.width == b.arena.width;
  }
};

/// One walk of locate_each: the tree, the values it routes, and where the walk is recorded.
struct LeafWalk {
  /// The tree walked.
  const RcfTree* tree = nullptr;
  /// The values routed.
  std::span<const float> x;
  /// The walk's record.
  LeafPath* walk = nullptr;
};

/// RcfTree::path_to_leaf of each walk's values in its tree, into its record, all of them one
/// level per round: the walks are independent, so their node loads overlap. The trees must be
/// non-empty and the records distinct. The walks are reordered; their records are the result.
void locate_each(std::span<LeafWalk> walks);

}  // namespace ondrel::rcf
