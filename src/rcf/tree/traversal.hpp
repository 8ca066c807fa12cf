// Walk helpers shared by the tree queries: routing, masses and descents without recursion.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "rcf/node_arena.hpp"
#include "rcf/tree/rcf_tree.hpp"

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

/// The chance that a random cut of a box extended by a query separates the query: 0.0 for no
/// gap, 1.0 for a box of no extent, else gap / (range_sum + gap) in 64 bits.
double separation_probability(float gap, double range_sum);

/// The per-node weights of one score kind (anomaly or displacement); one walk serves both.
struct ScoreVisitor {
  /// Weight of a leaf holding the query: (depth, leaf mass).
  double (*hit_weight)(std::uint64_t depth, std::uint64_t leaf_mass);
  /// Weight of a node the query is separated at: (depth, node mass).
  double (*miss_weight)(std::uint64_t depth, std::uint64_t mass);
  /// Damping of duplicates at a hit: (leaf mass, tree mass).
  double (*damping)(std::uint64_t leaf_mass, std::uint64_t tree_mass);
  /// The tree's result scaled to a score: (tree mass, walk result).
  double (*normalizer)(std::uint64_t tree_mass, double result);
};

/// An internal node on a query's way down, with what the scores combine on the way back up.
struct ScoreStep {
  /// The separation probability of the query at the node.
  double p = 0.0;
  /// The node's mass.
  std::uint64_t mass = 0;
};

/// The walk of a query from the root to a leaf: steps[d] is the internal node at depth d.
struct ScorePath {
  /// The internal nodes passed, the root's first.
  std::vector<ScoreStep> steps;
  /// The leaf reached; kNoNode for a tree that was not walked.
  std::uint64_t leaf = kNoNode;
};

/// Walks q from the root of a non-empty tree to the leaf it reaches, recording each step.
void descend_scored(const RcfTree& tree, std::span<const float> q, ScorePath& path);

/// One tree's walk in progress inside descend_scored_all.
struct TreeWalk {
  /// The tree walked.
  const RcfTree* tree = nullptr;
  /// The slot reached.
  std::uint64_t slot = kNoNode;
  /// The internal node left last, whose step is not recorded yet (null at the root).
  const NodeSlot* pending = nullptr;
  /// Where the walk is recorded.
  ScorePath* path = nullptr;
  /// The longest path the tree's arena allows.
  std::size_t limit = 0;
};

/// Buffers of descend_scored_all, reused from call to call.
struct MultiDescent {
  /// paths[i]: the walk in trees[i].
  std::vector<ScorePath> paths;
  /// The walks still descending.
  std::vector<TreeWalk> walks;
};

/// descend_scored in every tree for which walk(tree) holds, all of them one level per round: the
/// walks are independent, so their node loads overlap instead of waiting one after the other.
void descend_scored_all(std::span<const RcfTree> trees, std::span<const float> q,
                        bool (*walk)(const RcfTree&), MultiDescent& out);

/// The walk result of q in a non-empty tree before normalisation: the leaf's hit or miss weight,
/// mixed bottom-up with each ancestor's miss weight by its separation probability.
double score_visit(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                   const ScoreVisitor& visitor, ScorePath& path);
/// The way back up of score_visit, from the walk that descend_scored recorded for q.
double score_up(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                const ScoreVisitor& visitor, const ScorePath& path);

/// The density walk of q in a non-empty tree: the leaf's mass on a hit, mixed bottom-up with
/// each ancestor's mass by its separation probability.
double density_visit(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                     ScorePath& path);
/// The way back up of density_visit, from the walk that descend_scored recorded for q.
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
