// OnlineITree: insertion with widening, the split into synthetic points, eviction with at most
// one collapse, and the path length. Every walk follows one path or an explicit stack.
#include "onlineiforest/tree.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "common/checked_arithmetic.hpp"
#include "common/checked_size.hpp"
#include "common/math/correctly_rounded.hpp"
#include "onlineiforest/config.hpp"

namespace ondrel::oif {
namespace {

std::uint64_t saturating_increment(std::uint64_t h) { return h == UINT64_MAX ? h : h + 1; }
std::uint64_t saturating_decrement(std::uint64_t h) { return h == 0 ? h : h - 1; }
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return checked_sum(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

void OnlineITree::clear() {
  nodes_.clear();
  bounds_.clear();
  free_pairs_.clear();
}

void OnlineITree::reset_root(std::uint64_t height) {
  clear();
  const std::uint64_t values = ondrel::detail::alloc_product(2, dim_);
  ondrel::detail::ensure_allocatable(bounds_, values);
  bounds_.resize(values);
  nodes_.push_back(TreeNode{.height = height});
}

std::uint32_t OnlineITree::add_pair() {
  if (!free_pairs_.empty()) {
    const std::uint32_t left = free_pairs_.back();
    free_pairs_.pop_back();
    nodes_[left] = TreeNode{};
    nodes_[left + 1] = TreeNode{};
    return left;
  }
  // Indices are 32-bit: a tree this large could not be held in memory anyway.
  if (nodes_.size() > std::numeric_limits<std::uint32_t>::max() - 2) throw std::bad_alloc();
  const auto left = static_cast<std::uint32_t>(nodes_.size());
  const std::uint64_t slots = ondrel::detail::alloc_product(nodes_.size() + 2, 2 * dim_);
  ondrel::detail::ensure_allocatable(bounds_, slots);
  bounds_.resize(slots);
  nodes_.resize(nodes_.size() + 2);
  return left;
}

void OnlineITree::insert(std::span<const float> p, double limit, std::uint64_t max_leaf_samples) {
  ONDREL_CHECK(p.size() == dim_, "inserted point has the tree's width");
  if (nodes_.empty()) {
    reset_root(1);
    std::copy(p.begin(), p.end(), min_of(0));
    std::copy(p.begin(), p.end(), max_of(0));
    return;
  }
  const std::uint64_t n = dim_;
  std::uint32_t i = 0;
  std::uint64_t depth = 0;
  for (;;) {
    TreeNode& node = nodes_[i];
    node.height = saturating_increment(node.height);
    widen(min_of(i), max_of(i), p.data(), n);
    if (node.is_leaf()) break;
    ONDREL_CHECK(node.dimension < p.size(), "split dimension is below the point's length");
    i = node.child(p[node.dimension]);
    ++depth;
  }
  const std::uint64_t h = nodes_[i].height;
  if (!(limit > static_cast<double>(depth)) || depth >= kMaxSplitDepth) return;
  const std::optional<std::uint64_t> threshold = depth_threshold(max_leaf_samples, depth);
  if (!threshold || h < *threshold) return;
  const float* min = min_of(i);
  const float* max = max_of(i);
  for (std::uint64_t j = 0; j < dim_; ++j) {
    if (min[j] < max[j]) {
      split_leaf(i, h);
      return;
    }
  }
}

void OnlineITree::split_leaf(std::uint32_t leaf, std::uint64_t h) {
  // The pair first: growing the lists moves the boxes, so pointers are taken only after.
  const std::uint32_t left = add_pair();
  const std::uint64_t dim = dim_;
  const float* min = min_of(leaf);
  const float* max = max_of(leaf);

  std::uint64_t active = 0;
  for (std::uint64_t j = 0; j < dim; ++j) active += min[j] < max[j] ? 1 : 0;
  std::uint64_t k = uniform_below_widening(rng_, active);
  std::uint64_t d = dim;
  for (std::uint64_t j = 0; j < dim; ++j) {
    if (min[j] < max[j] && k-- == 0) {
      d = j;
      break;
    }
  }
  ONDREL_CHECK(d < dim, "selected active dimension exists");
  const float v = draw_between(rng_, min[d], max[d]);

  // Each synthetic point widens its side's box coordinate by coordinate, split dimension first.
  float* side_min[2] = {min_of(left), min_of(left + 1)};
  float* side_max[2] = {max_of(left), max_of(left + 1)};
  std::uint64_t count[2] = {0, 0};
  const auto take = [&](int side, std::uint64_t j, float x) {
    if (count[side] == 1) {
      side_min[side][j] = x;
      side_max[side][j] = x;
    } else {
      side_min[side][j] = lower(side_min[side][j], x);
      side_max[side][j] = upper(side_max[side][j], x);
    }
  };
  for (std::uint64_t s = 0; s < h; ++s) {
    const float x = draw_between(rng_, min[d], max[d]);
    const int side = x < v ? 0 : 1;
    ++count[side];
    take(side, d, x);
    for (std::uint64_t j = 0; j < dim; ++j) {
      if (j == d) continue;
      take(side, j, min[j] == max[j] ? min[j] : draw_between(rng_, min[j], max[j]));
    }
  }
  // A side that no synthetic point reached takes the leaf's box cut at v.
  for (int side = 0; side < 2; ++side) {
    if (count[side] != 0) continue;
    std::copy(min, min + dim, side_min[side]);
    std::copy(max, max + dim, side_max[side]);
    (side == 0 ? side_max[0][d] : side_min[1][d]) = v;
  }
  nodes_[left].height = count[0];
  nodes_[left + 1].height = count[1];
  TreeNode& node = nodes_[leaf];
  node.dimension = d;
  node.value = v;
  node.left = left;
}

void OnlineITree::collapse(std::uint32_t x) {
  TreeNode& node = nodes_[x];
  const std::uint32_t left = node.left;
  float* min = min_of(x);
  float* max = max_of(x);
  const float* left_min = min_of(left);
  const float* left_max = max_of(left);
  const float* right_min = min_of(left + 1);
  const float* right_max = max_of(left + 1);
  for (std::uint64_t j = 0; j < dim_; ++j) {
    min[j] = lower(left_min[j], right_min[j]);
    max[j] = upper(left_max[j], right_max[j]);
  }
  node.left = TreeNode::kLeaf;
  // Release the subtree pair by pair, from an explicit stack.
  std::vector<std::uint32_t>& stack = release_stack_;
  stack.assign(1, left);
  while (!stack.empty()) {
    const std::uint32_t pair = stack.back();
    stack.pop_back();
    for (std::uint32_t c = pair; c < pair + 2; ++c) {
      if (!nodes_[c].is_leaf()) stack.push_back(nodes_[c].left);
    }
    free_pairs_.push_back(pair);
  }
}

// A state the update writes keeps every count within the window's length plus one of its
// parent's, which the reader checks. A count read at that bound would pass it once its parent
// counts an eviction the count itself does not take (the point went to the sibling), and the
// state would no longer read: such a count is held at the bound, with the counts below it. In a
// state the update wrote itself no count is ever above it, so nothing changes there.
void OnlineITree::bound_counts(std::uint32_t x, std::uint64_t parent_height, std::uint64_t slack) {
  const std::uint64_t limit = saturating_add(parent_height, slack);
  if (nodes_[x].height <= limit) return;
  nodes_[x].height = limit;
  std::vector<std::uint32_t>& stack = release_stack_;
  stack.assign(1, x);
  while (!stack.empty()) {
    const TreeNode& node = nodes_[stack.back()];
    stack.pop_back();
    if (node.is_leaf()) continue;
    const std::uint64_t below = saturating_add(node.height, slack);
    for (std::uint32_t c = node.left; c < node.left + 2; ++c) {
      if (nodes_[c].height > below) {
        nodes_[c].height = below;
        stack.push_back(c);
      }
    }
  }
}

void OnlineITree::evict(std::span<const float> q, std::uint64_t max_leaf_samples,
                        std::uint64_t slack) {
  if (nodes_.empty()) return;
  TreeNode& root = nodes_[0];
  root.height = saturating_decrement(root.height);
  if (!root.is_leaf()) {
    if (root.height < max_leaf_samples) {
      collapse(0);
    } else {
      std::uint32_t i = 0;
      for (std::uint64_t depth = 1;; ++depth) {
        const TreeNode& parent = nodes_[i];
        ONDREL_CHECK(parent.dimension < q.size(), "split dimension is below the point's length");
        const std::uint32_t c = parent.child(q[parent.dimension]);
        bound_counts(c == parent.left ? c + 1 : parent.left, parent.height, slack);
        TreeNode& child = nodes_[c];
        child.height = saturating_decrement(child.height);
        if (child.is_leaf()) break;
        const std::optional<std::uint64_t> threshold = depth_threshold(max_leaf_samples, depth);
        if (!threshold || child.height < *threshold) {
          collapse(c);
          break;
        }
        i = c;
      }
    }
  }
  if (nodes_[0].height == 0) clear();
}

double OnlineITree::path_length(std::span<const float> p, std::uint64_t max_leaf_samples,
                                std::span<const double> leaf_terms) const {
  if (nodes_.empty()) return 0.0;
  std::uint32_t i = 0;
  std::uint64_t depth = 0;
  while (!nodes_[i].is_leaf()) {
    const TreeNode& node = nodes_[i];
    ONDREL_CHECK(node.dimension < p.size(), "split dimension is below the point's length");
    i = node.child(p[node.dimension]);
    ++depth;
  }
  double term = static_cast<double>(depth);
  const std::uint64_t h = nodes_[i].height;
  if (h >= max_leaf_samples) {
    const std::uint64_t offset = h - max_leaf_samples;
    term += offset < leaf_terms.size()
                ? leaf_terms[offset]
                : math::log2(static_cast<double>(h) / static_cast<double>(max_leaf_samples));
  }
  return term;
}

}  // namespace ondrel::oif
