// Walk helpers shared by the tree queries: routing, masses and descents without recursion.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "forest/kernels/lane_path.hpp"
#include "forest/tree/node_arena.hpp"
#include "forest/tree/rcf_tree.hpp"

namespace ondrel::rcf {

/// The child a point goes to: left when x[cut_dim] <= cut_val, else right (a NaN goes right).
inline std::uint64_t route(const NodeSlot& node, std::span<const float> x) {
  ONDREL_CHECK(node.cut_dim < x.size(), "cut dimension out of range");
  return x[node.cut_dim] <= node.cut_val ? node.left : node.right;
}

/// Descends from the tree's root to the leaf that x reaches, recording into path the internal
/// nodes passed with their siblings (path[0] is the root's entry). The tree must not be empty.
/// Read-only, so concurrent queries use their own path buffers.
inline std::uint64_t descend(const RcfTree& tree, std::span<const float> x,
                             std::vector<PathEntry>& path) {
  path.clear();
  std::uint64_t slot = tree.root;
  const std::size_t limit = tree.arena.size();
  while (true) {
    const NodeSlot& in = tree.arena.get(slot);
    if (!in.is_internal()) return slot;
    const std::uint64_t next = route(in, x);
    path.push_back({slot, next == in.left ? in.right : in.left});
    ONDREL_CHECK(path.size() <= limit, "tree walk longer than the arena: not a tree");
    slot = next;
  }
}

// The read-only walks of the forest's queries (traversal.cpp). Each takes its own scratch
// buffers, so that queries run side by side on one tree.

/// The L1 distance of q outside box: per dimension, how far q lies below min or above max (a NaN
/// adds nothing), summed in 32-bit floats in dimension order.
float gap_to_box(const BoundingBox& box, std::span<const float> q);
/// gap_to_box of the box with sides min and max.
float gap_to_box(std::span<const float> min, std::span<const float> max, std::span<const float> q);

namespace detail {

/// a when c holds, else b, selected by a mask: for conditions a branch predictor cannot learn.
inline double select_f64(bool c, double a, double b) {
  const std::uint64_t mask = 0ULL - static_cast<std::uint64_t>(c);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) |
                               (std::bit_cast<std::uint64_t>(b) & ~mask));
}

}  // namespace detail

/// The chance that a random cut of a box extended by a query separates the query: 0.0 for no
/// gap, 1.0 for a box of no extent, else gap / (range_sum + gap) in 64 bits.
inline double separation_probability(float gap, double range_sum) {
  // Whether the query lies inside the box is unpredictable: the ratio is formed either way and
  // the result selected without a branch.
  const double s = static_cast<double>(gap);
  const double ratio = s / (range_sum + s);
  return detail::select_f64(gap == 0.0f, 0.0, detail::select_f64(range_sum == 0.0, 1.0, ratio));
}

/// An internal node on a query's way down at which the query lies outside the node's box: the
/// only nodes the scores combine on the way back up (at the others p is 0.0 and the deeper
/// result is kept as it is).
struct ScoreStep {
  /// The node.
  const NodeSlot* node = nullptr;
  /// The L1 distance of the query outside the node's box (gap_to_box), not 0.
  float gap = 0.0f;
  /// The node's depth (the root is 0). A tree has fewer internal nodes than box indices, so
  /// every depth of a tree fits 32 bits.
  std::uint32_t depth = 0;

  /// The separation probability of the query at the node: separation_probability, whose case
  /// of no gap does not arise here.
  double p() const {
    const double range_sum = node->range_sum;
    const double s = static_cast<double>(gap);
    // Nodes with a gap are few per walk and their boxes rarely of no extent: a branch the
    // predictor learns.
    return range_sum == 0.0 ? 1.0 : s / (range_sum + s);
  }

  /// The deeper result mixed with the node's weight by p(), or kept when p() is 0.0 (which with
  /// a gap takes a vanishing ratio, so the branch is predictable).
  double mix(double deeper, double weight) const {
    const double chance = p();
    return chance != 0.0 ? deeper * (1.0 - chance) + chance * weight : deeper;
  }
};

/// The walk of a query from the root to a leaf: steps[i], i < count, are the nodes passed with
/// a gap, the root's side first. steps is kept as room from walk to walk, so its size is not
/// the count.
struct ScorePath {
  /// The nodes passed with a gap, then room.
  std::vector<ScoreStep> steps;
  /// The number of nodes passed with a gap.
  std::size_t count = 0;
  /// The number of internal nodes passed: the leaf's depth.
  std::size_t depth = 0;
  /// The leaf reached; kNoNode for a tree that was not walked.
  std::uint64_t leaf = kNoNode;
};

/// Walks q from the root of a non-empty tree to the leaf it reaches, recording the steps with a
/// gap.
void descend_scored(const RcfTree& tree, std::span<const float> q, ScorePath& path);

/// One tree's walk in progress inside descend_scored_all: the tree's arrays and the path's
/// room, so that a step reads no more than the records it needs.
struct TreeWalk {
  /// The tree's slot records.
  const NodeSlot* slots = nullptr;
  /// The tree's box pool.
  const float* boxes = nullptr;
  /// The record of the slot reached.
  const NodeSlot* node = nullptr;
  /// The internal node left last, whose step is not recorded yet (null at the root).
  const NodeSlot* pending = nullptr;
  /// The first value of pending's box.
  const float* pending_box = nullptr;
  /// Where the path's next step goes.
  ScoreStep* cursor = nullptr;
  /// Steps that may be written without growing: the path's room, at most limit.
  std::size_t room = 0;
  /// Internal nodes passed so far.
  std::size_t depth = 0;
  /// Number of slot records.
  std::size_t slot_count = 0;
  /// Bound of the depth: a longer walk repeats a node, so the links are not a tree.
  std::size_t limit = 0;
  /// Values per box side (the arena's width), at least the query's length.
  std::size_t width = 0;
  /// Where the walk is recorded.
  ScorePath* path = nullptr;
};

/// Buffers of descend_scored_all, reused from call to call.
struct MultiDescent {
  /// paths[i]: the walk in trees[i].
  std::vector<ScorePath> paths;
  /// Room for the walks, one per tree.
  std::vector<TreeWalk> walks;
};

/// The rows that the trees' leaves name: rows rows of cols values from data on. A walk that
/// reaches its leaf asks for the leaf's row, so that the row is at hand when the walk's result
/// compares it with the query, after the other walks.
struct LeafRows {
  const float* data = nullptr;
  std::uint64_t rows = 0;
  std::size_t cols = 0;
};

/// descend_scored in every tree for which walk(tree) holds, all of them one level per round: the
/// walks are independent, so their node loads overlap instead of waiting one after the other.
/// With ordered_boxes no box's min lies above its max and no box holds NaN (as in a
/// self-consistent forest), which allows a shorter form of the gap's terms, taken with the
/// kernels of path. The leaves' rows are asked for in leaf_rows (none when it is empty).
void descend_scored_all(std::span<const RcfTree> trees, std::span<const float> q,
                        bool (*walk)(const RcfTree&), MultiDescent& out, bool ordered_boxes,
                        LanePath path, LeafRows leaf_rows);

/// The walk result of q in a non-empty tree before normalisation, from the walk that
/// descend_scored recorded for q: the leaf's hit or miss weight, mixed bottom-up with each
/// ancestor's miss weight by its separation probability. Weights is a score kind: static
/// hit_weight(depth, leaf mass), miss_weight(depth, node mass) and damping(leaf mass, tree mass),
/// a template parameter so that the weights inline into the loop.
template <class Weights>
double score_up(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                const ScorePath& path) {
  // Combined in the order the recursive definition returns: the leaf, then each ancestor from
  // the deepest up; the ancestors without a gap, whose p is 0.0, keep the result as it is.
  const NodeSlot& leaf = tree.arena.leaf(path.leaf);
  const std::uint64_t leaf_depth = path.depth;
  ONDREL_CHECK(path.count <= path.steps.size(), "score path deeper than its steps");
  double result =
      store.row_equals(leaf.point_idx(), q)
          ? Weights::damping(leaf.mass, tree.tree_mass) * Weights::hit_weight(leaf_depth, leaf.mass)
          : Weights::miss_weight(leaf_depth, leaf.mass);
  for (std::size_t i = path.count; i-- > 0;) {
    const ScoreStep& step = path.steps[i];
    result = step.mix(result, Weights::miss_weight(step.depth, step.node->mass));
  }
  return result;
}

/// The density walk's way back up, from the walk that descend_scored recorded for q: the leaf's
/// mass on a hit, mixed bottom-up with each ancestor's mass by its separation probability.
double density_up(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                  const ScorePath& path);

/// A leaf reached by the near-neighbour walk.
struct NeighborCandidate {
  /// The tree's score of the leaf: 1 / (depth + 1) times log2(tree mass + 1).
  double score = 0.0;
  /// The point-store row of the leaf.
  std::uint64_t point = kNoPoint;
  /// L1 distance of the query to the stored point.
  double distance = 0.0;
};

/// A pending node of an explicit-stack walk.
struct WalkFrame {
  /// Slot of the node.
  std::uint64_t slot = kNoNode;
  /// Depth of the node (the root is 0).
  std::uint64_t depth = 0;
};

/// Appends, in depth-first order (near child first), the leaves of a non-empty tree that the
/// pruned walk reaches: below the root only nodes whose separation probability exceeds
/// threshold are entered, and the far child only when it exceeds 0.5.
void near_neighbor_visit(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                         double threshold, std::vector<NeighborCandidate>& out,
                         std::vector<WalkFrame>& stack);

/// The best leaf of one imputation search.
struct ImputeCandidate {
  /// The point-store row of the leaf.
  std::uint64_t point = kNoPoint;
  /// L1 distance to the query over the positions not missing.
  double distance = 0.0;
};

/// The imputation search of a non-empty tree: both children of a cut in a missing dimension
/// (left first), the routed child otherwise; the nearest leaf wins, or with centrality below 1.0
/// a later leaf also by chance (one draw from rng at every leaf after the first).
ImputeCandidate impute_visit(const RcfTree& tree, std::span<const float> q,
                             std::span<const std::uint8_t> missing, const PointStore& store,
                             Xoshiro256PlusPlus& rng, double centrality,
                             std::vector<WalkFrame>& stack);

}  // namespace ondrel::rcf
