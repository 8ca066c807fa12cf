// validate_forest: one check per rule that keeps a read forest's indices, walks and sizes sound.
#include "forest/validate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/checked_arithmetic.hpp"
#include "common/validation.hpp"
#include "forest/indices.hpp"

namespace ondrel::rcf {
namespace {

using validation::Problem;
using validation::say;

/// The configuration values that later updates compute with: a capacity of 0 makes the default
/// decay 0.1 / capacity infinite, and a decay or accept fraction the constructor refuses turns
/// sampler weights or acceptance into NaN or infinities, which the next document writes as null.
/// A weight's offset is time_decay * t for a 64-bit update count t, so a decay whose product
/// with 2^64 overflows drives the weights to minus infinity once t grows far enough (after two
/// updates for a decay near the largest double): such a document is refused too. An input_dim
/// of 0 breaks no later call, but unpickling builds Forest(input_dim) before it sets the state,
/// and the constructor refuses 0.
Problem check_config_values(const RcfConfig& config) {
  if (config.input_dim == 0) return say("config input_dim must be > 0");
  if (config.capacity == 0) return say("config capacity must be > 0");
  if (!std::isfinite(config.time_decay) || config.time_decay < 0.0) {
    return say("config time_decay must be finite and >= 0.0");
  }
  if (!std::isfinite(config.time_decay * 0x1p64)) {
    return say("config time_decay is too large: time_decay * 2^64 overflows f64");
  }
  const double fraction = config.initial_accept_fraction;
  if (!std::isfinite(fraction) || fraction < 0.0 || fraction > 1.0) {
    return say("config initial_accept_fraction must be finite and in [0.0, 1.0]");
  }
  return std::nullopt;
}

/// The index of the first value of a 32-bit field that is not finite, if any. The reader rounds a
/// number beyond the 32-bit range to an infinity, which the writer would write as null; 64-bit
/// fields need no such check, since the reader refuses a number beyond the double range.
std::optional<std::size_t> first_non_finite(std::span<const float> values) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!std::isfinite(values[k])) return k;
  }
  return std::nullopt;
}

constexpr std::string_view kBeyondRange = " is beyond the 32-bit float range";

/// The store's rows and the shingle buffer hold only values that write back as numbers.
Problem check_store_values(const PointStore& store) {
  if (auto k = first_non_finite(store.store.data)) {
    return say("point_store store row ", *k / store.store.cols, " column ", *k % store.store.cols,
               kBeyondRange);
  }
  if (auto k = first_non_finite(store.shingle_buf)) {
    return say("point_store shingle_buf value ", *k, kBeyondRange);
  }
  return std::nullopt;
}

/// The store's width must be the configuration's, which queries and the shingle push assume.
Problem check_dimensions(const RcfConfig& config, const PointStore& store) {
  const std::optional<std::uint64_t> product =
      checked_product(config.input_dim, config.shingle_size);
  if (!product) return say("config input_dim * shingle_size overflows usize");
  const std::uint64_t dim = *product;
  if (store.stated_dim != dim) {
    return say("point_store dim ", store.stated_dim,
               " differs from config input_dim * shingle_size ", dim);
  }
  if (store.input_dim != config.input_dim) {
    return say("point_store input_dim ", store.input_dim, " differs from config input_dim ",
               config.input_dim);
  }
  return std::nullopt;
}

/// Every per-row list has one entry per row, and the table is capacity rows of the stated dim
/// values, which makes its columns the store's dim from then on.
Problem check_store_lists(const PointStore& store) {
  const std::uint64_t dim = store.stated_dim;
  if (store.store.rows != store.capacity) {
    return say("point_store store has ", store.store.rows, " rows, expected capacity ",
               store.capacity);
  }
  if (store.store.cols != dim) {
    return say("point_store store has ", store.store.cols, " columns, expected dim ", dim);
  }
  if (store.occupied.size() != store.capacity) {
    return say("point_store occupied has ", store.occupied.size(), " entries, expected ",
               store.capacity);
  }
  if (store.ref_count.size() != store.capacity) {
    return say("point_store ref_count has ", store.ref_count.size(), " entries, expected ",
               store.capacity);
  }
  if (store.shingle_buf.size() != dim) {
    return say("point_store shingle_buf has ", store.shingle_buf.size(), " values, expected ", dim);
  }
  return std::nullopt;
}

/// Row allocation hands out only rows that exist and hold no live point.
Problem check_row_allocation(const PointStore& store) {
  if (store.next_free > store.capacity) {
    return say("point_store next_free ", store.next_free, " is above capacity ", store.capacity);
  }
  for (std::uint64_t row = store.next_free; row < store.capacity; ++row) {
    if (store.occupied[row]) {
      return say("point_store row ", row, " is occupied but not below next_free ", store.next_free);
    }
  }
  std::vector<bool> listed(store.next_free, false);
  for (const std::uint64_t row : store.free_list) {
    if (row >= store.next_free) {
      return say("point_store free_list entry ", row, " is not below next_free ", store.next_free);
    }
    if (listed[row]) return say("point_store free_list names row ", row, " twice");
    if (store.occupied[row]) return say("point_store free_list names occupied row ", row);
    listed[row] = true;
  }
  return std::nullopt;
}

/// A sampler's lists cover its slots, it has a slot to evict from, and its filled slots name
/// stored rows.
Problem check_sampler(std::uint64_t i, const Sampler& s, const PointStore& store) {
  if (s.capacity == 0) return say("sampler ", i, " has capacity 0");
  if (s.weights.size() != s.capacity) {
    return say("sampler ", i, " has ", s.weights.size(), " weights, expected ", s.capacity);
  }
  if (s.point_indices.size() != s.capacity) {
    return say("sampler ", i, " has ", s.point_indices.size(), " point_indices, expected ",
               s.capacity);
  }
  if (s.size > s.capacity) {
    return say("sampler ", i, " has size ", s.size, " above its capacity ", s.capacity);
  }
  for (std::uint64_t k = 0; k < s.size; ++k) {
    if (s.point_indices[k] >= store.capacity) {
      return say("sampler ", i, " slot ", k, " names row ", s.point_indices[k],
                 ", but the point store has ", store.capacity, " rows");
    }
  }
  return std::nullopt;
}

/// Marks of the tree checks, kept from tree to tree.
struct TreeMarks {
  std::vector<std::uint8_t> reached;
  std::vector<std::uint8_t> listed;
  std::vector<std::uint64_t> stack;
};

/// The fields of one node reached from the root: its row, or its cut and box widths.
Problem check_node(std::uint64_t i, std::uint64_t slot, const Node& node, std::uint64_t dims,
                   const PointStore& store) {
  if (const NodeLeaf* leaf = node.as_leaf()) {
    if (leaf->point_idx >= store.capacity) {
      return say("tree ", i, " leaf ", slot, " names row ", leaf->point_idx,
                 ", but the point store has ", store.capacity, " rows");
    }
    return std::nullopt;
  }
  const NodeInternal& in = node.internal();
  if (!std::isfinite(in.cut_val)) return say("tree ", i, " node ", slot, " cut_val", kBeyondRange);
  if (auto k = first_non_finite(in.bbox.min)) {
    return say("tree ", i, " node ", slot, " box min value ", *k, kBeyondRange);
  }
  if (auto k = first_non_finite(in.bbox.max)) {
    return say("tree ", i, " node ", slot, " box max value ", *k, kBeyondRange);
  }
  if (in.cut_dim >= dims) {
    return say("tree ", i, " node ", slot, " has cut_dim ", in.cut_dim, ", not below dims ", dims);
  }
  if (in.bbox.min.size() != dims) {
    return say("tree ", i, " node ", slot, " box has ", in.bbox.min.size(),
               " min values, expected ", dims);
  }
  if (in.bbox.max.size() != dims) {
    return say("tree ", i, " node ", slot, " box has ", in.bbox.max.size(),
               " max values, expected ", dims);
  }
  return std::nullopt;
}

/// The slots reached from the root form a tree: every child exists, holds a node and is reached
/// once (so no cycle), walked with an explicit stack.
Problem check_reachable(std::uint64_t i, const RcfTree& tree, const PointStore& store,
                        TreeMarks& marks) {
  const auto& nodes = tree.arena.document;
  const std::uint64_t n = nodes.size();
  marks.reached.assign(n, 0);
  if (tree.root == kNoNode) return std::nullopt;
  if (tree.root >= n)
    return say("tree ", i, " root ", tree.root, " is out of range (", n, " slots)");
  if (!nodes[tree.root]) return say("tree ", i, " root ", tree.root, " is a freed slot");
  marks.stack.assign(1, tree.root);
  marks.reached[tree.root] = 1;
  while (!marks.stack.empty()) {
    const std::uint64_t slot = marks.stack.back();
    marks.stack.pop_back();
    const Node& node = *nodes[slot];
    if (auto problem = check_node(i, slot, node, tree.dims(), store)) return problem;
    const NodeInternal* in = node.as_internal();
    if (in == nullptr) continue;
    for (const std::uint64_t child : {in->left, in->right}) {
      if (child >= n) {
        return say("tree ", i, " node ", slot, " names slot ", child, ", out of range (", n,
                   " slots)");
      }
      if (!nodes[child]) return say("tree ", i, " node ", slot, " names freed slot ", child);
      if (marks.reached[child]) return say("tree ", i, " slot ", child, " is reached twice");
      marks.reached[child] = 1;
      marks.stack.push_back(child);
    }
  }
  return std::nullopt;
}

/// `free` names exactly the freed slots, each once, so allocation never overwrites a live node.
Problem check_free_slots(std::uint64_t i, const NodeArena& arena, TreeMarks& marks) {
  const std::uint64_t n = arena.document.size();
  marks.listed.assign(n, 0);
  for (const std::uint64_t slot : arena.free) {
    if (slot >= n) return say("tree ", i, " free entry ", slot, " is out of range (", n, " slots)");
    if (arena.document[slot])
      return say("tree ", i, " free names slot ", slot, ", which holds a node");
    if (marks.listed[slot]) return say("tree ", i, " free names slot ", slot, " twice");
    marks.listed[slot] = 1;
  }
  for (std::uint64_t slot = 0; slot < n; ++slot) {
    if (!arena.document[slot] && !marks.listed[slot]) {
      return say("tree ", i, " slot ", slot, " is freed but not in free");
    }
  }
  return std::nullopt;
}

Problem check_tree(std::uint64_t i, const RcfTree& tree, const PointStore& store,
                   TreeMarks& marks) {
  if (tree.dims() != store.dim()) {
    return say("tree ", i, " dims ", tree.dims(), " differs from point_store dim ", store.dim());
  }
  if (auto problem = check_reachable(i, tree, store, marks)) return problem;
  const auto& nodes = tree.arena.document;
  for (std::uint64_t slot = 0; slot < nodes.size(); ++slot) {
    if (nodes[slot] && !marks.reached[slot]) {
      return say("tree ", i, " slot ", slot, " holds a node not reached from the root");
    }
  }
  return check_free_slots(i, tree.arena, marks);
}

}  // namespace

std::optional<std::string> validate_forest(const Forest& forest) {
  const PointStore& store = forest.point_store;
  if (auto problem = check_config_values(forest.config)) return problem;
  if (auto problem = check_dimensions(forest.config, store)) return problem;
  if (auto problem = check_store_lists(store)) return problem;
  if (auto problem = check_store_values(store)) return problem;
  if (auto problem = check_row_allocation(store)) return problem;
  if (forest.trees.size() != forest.samplers.size()) {
    return say("trees and samplers have different lengths (", forest.trees.size(), " and ",
               forest.samplers.size(), ")");
  }
  for (std::uint64_t i = 0; i < forest.samplers.size(); ++i) {
    if (auto problem = check_sampler(i, forest.samplers[i], store)) return problem;
  }
  TreeMarks marks;
  for (std::uint64_t i = 0; i < forest.trees.size(); ++i) {
    if (auto problem = check_tree(i, forest.trees[i], store, marks)) return problem;
  }
  return std::nullopt;
}

}  // namespace ondrel::rcf
