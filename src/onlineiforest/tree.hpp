// OnlineITree: one online isolation tree held as a flat node list, with its insertion, split,
// eviction, collapse and path length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/rng.hpp"
#include "onlineiforest/node.hpp"

namespace ondrel::oif {

/// An online isolation tree over points of `dim` values. Node 0 is the root; an empty node list
/// is an empty tree. Children come in adjacent pairs; pairs freed by a collapse are reused.
class OnlineITree {
 public:
  OnlineITree() = default;
  OnlineITree(std::uint64_t dim, Xoshiro256PlusPlus rng) : dim_(dim), rng_(rng) {}

  /// Counts p on its path, widening every box on the way, and splits the leaf it reaches once
  /// that leaf's count reaches its depth's threshold (and its depth is below `limit`).
  void insert(std::span<const float> p, double limit, std::uint64_t max_leaf_samples);
  /// Takes the evicted point q off the counts of its path and collapses the shallowest node on
  /// it whose count fell below its threshold; a root count of 0 empties the tree. `slack` is the
  /// window's length after the eviction plus one: no count is left above its parent's plus it.
  void evict(std::span<const float> q, std::uint64_t max_leaf_samples, std::uint64_t slack);
  /// The depth at which p lands, plus log2(height / max_leaf_samples) for a full leaf.
  /// leaf_terms[i] holds that logarithm for a height max_leaf_samples + i, where it has one.
  double path_length(std::span<const float> p, std::uint64_t max_leaf_samples,
                     std::span<const double> leaf_terms) const;

  bool empty() const { return nodes_.empty(); }
  std::uint64_t dim() const { return dim_; }
  const Xoshiro256PlusPlus& rng() const { return rng_; }
  const std::vector<TreeNode>& nodes() const { return nodes_; }
  const float* min_of(std::uint32_t i) const { return bounds_.data() + 2 * dim_ * i; }
  const float* max_of(std::uint32_t i) const { return min_of(i) + dim_; }

  // Building from a read state: a root, then children pairs, each filled in place.

  /// Makes the tree hold only a root with the given count, its box left for the caller to fill.
  void reset_root(std::uint64_t height);
  /// A new pair of leaves, both with zero count and boxes left for the caller to fill; returns
  /// the left one's index.
  std::uint32_t add_pair();
  TreeNode& node(std::uint32_t i) { return nodes_[i]; }
  float* min_of(std::uint32_t i) { return bounds_.data() + 2 * dim_ * i; }
  float* max_of(std::uint32_t i) { return min_of(i) + dim_; }

 private:
  void split_leaf(std::uint32_t leaf, std::uint64_t h);
  void collapse(std::uint32_t x);
  void bound_counts(std::uint32_t x, std::uint64_t parent_height, std::uint64_t slack);
  void clear();

  /// Number of values in every point and in each half of every box.
  std::uint64_t dim_ = 0;
  /// The tree's own generator: every draw of its splits comes from it.
  Xoshiro256PlusPlus rng_;
  /// The nodes; nodes_[0] is the root.
  std::vector<TreeNode> nodes_;
  /// Each node's box: dim_ minimums, then dim_ maximums, at 2 * dim_ * index.
  std::vector<float> bounds_;
  /// Left indices of pairs released by collapses.
  std::vector<std::uint32_t> free_pairs_;
  /// Not state: the pairs a collapse has still to release, kept to spare an allocation each time.
  std::vector<std::uint32_t> release_stack_;
};

}  // namespace ondrel::oif
