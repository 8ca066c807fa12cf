// The OnlineIForest state document: an iterative writer over the flat trees, and a reader that
// checks every read node as it flattens it, so no later call meets an index, a box or a count
// that the update could not have made.
#include "onlineiforest/state.hpp"

#include <utility>
#include <vector>

#include "common/validation.hpp"
#include "json/writer.hpp"
#include "onlineiforest/records.hpp"
#include "onlineiforest/validate.hpp"

namespace ondrel::oif {

TreeRecord::~TreeRecord() {
  // Subtrees are taken apart from an explicit stack, so that releasing a deep document never
  // recurses once per level.
  if (!root || !root->split) return;
  std::vector<std::unique_ptr<NodeRecord>> stack;
  stack.push_back(std::move(root->split->left));
  stack.push_back(std::move(root->split->right));
  while (!stack.empty()) {
    std::unique_ptr<NodeRecord> node = std::move(stack.back());
    stack.pop_back();
    if (node && node->split) {
      stack.push_back(std::move(node->split->left));
      stack.push_back(std::move(node->split->right));
    }
  }
}

namespace {

using validation::Problem;

// Writing.

void write_values(json::Writer& w, const float* values, std::uint64_t n) {
  w.begin_array();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i > 0) w.comma();
    w.write_f32(values[i]);
  }
  w.end_array();
}

/// The open part of a node, up to and including the member name of its split.
void write_node_head(json::Writer& w, const OnlineITree& tree, std::uint32_t i) {
  w.begin_object();
  w.write_key("height");
  w.write_u64(tree.nodes()[i].height);
  w.comma();
  w.write_key("support");
  w.begin_object();
  w.write_key("min");
  write_values(w, tree.min_of(i), tree.dim());
  w.comma();
  w.write_key("max");
  write_values(w, tree.max_of(i), tree.dim());
  w.end_object();
  w.comma();
  w.write_key("split");
}

/// The root and every node under it, in document order, from an explicit stack.
void write_root(json::Writer& w, const OnlineITree& tree) {
  if (tree.empty()) {
    w.write_null();
    return;
  }
  struct Frame {
    std::uint32_t index;
    /// 0: not begun; 1: left child written; 2: both children written.
    std::uint8_t stage;
  };
  std::vector<Frame> stack{{0, 0}};
  while (!stack.empty()) {
    const Frame frame = stack.back();
    const TreeNode& node = tree.nodes()[frame.index];
    if (frame.stage == 0) {
      write_node_head(w, tree, frame.index);
      if (node.is_leaf()) {
        w.write_null();
        w.end_object();
        stack.pop_back();
        continue;
      }
      w.begin_object();
      w.write_key("dimension");
      w.write_u64(node.dimension);
      w.comma();
      w.write_key("value");
      w.write_f32(node.value);
      w.comma();
      w.write_key("left");
      stack.back().stage = 1;
      stack.push_back({node.left, 0});
    } else if (frame.stage == 1) {
      w.comma();
      w.write_key("right");
      stack.back().stage = 2;
      stack.push_back({node.left + 1, 0});
    } else {
      w.end_object();
      w.end_object();
      stack.pop_back();
    }
  }
}

// Reading: each node is checked, then copied into the flat tree.

void copy_support(OnlineITree& tree, std::uint32_t i, const SupportRecord& s) {
  std::copy(s.min.begin(), s.min.end(), tree.min_of(i));
  std::copy(s.max.begin(), s.max.end(), tree.max_of(i));
}

/// The tree of a record, every node checked on the way.
std::expected<OnlineITree, std::string> read_tree(std::uint64_t t, const TreeRecord& record,
                                                  std::uint64_t dim, std::uint64_t window,
                                                  std::uint64_t window_size) {
  OnlineITree tree(dim, record.rng);
  if (!record.root) {
    if (auto problem = check_empty_tree(t, window, window_size)) {
      return std::unexpected(std::move(*problem));
    }
    return tree;
  }
  struct Pending {
    const NodeRecord* node;
    const NodeRecord* parent;
    std::uint32_t index;
    std::uint64_t depth;
  };
  std::vector<Pending> stack{{&*record.root, nullptr, 0, 0}};
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    const NodePlace where{t, at.depth};
    Problem problem = check_support(where, at.node->support, dim);
    if (!problem) problem = check_height(where, at.node->height, at.parent, window);
    if (!problem && at.node->split) problem = check_split(where, *at.node->split, dim);
    if (problem) return std::unexpected(std::move(*problem));
    // Room for boxes only once a box of input_dim values has been read, so that a configuration
    // alone never sizes an allocation.
    if (at.parent == nullptr) tree.reset_root(at.node->height);
    copy_support(tree, at.index, at.node->support);
    if (!at.node->split) continue;
    const SplitRecord& split = *at.node->split;
    const std::uint32_t left = tree.add_pair();
    TreeNode& node = tree.node(at.index);
    node.dimension = split.dimension;
    node.value = split.value;
    node.left = left;
    tree.node(left).height = split.left->height;
    tree.node(left + 1).height = split.right->height;
    stack.push_back({split.right.get(), at.node, left + 1, at.depth + 1});
    stack.push_back({split.left.get(), at.node, left, at.depth + 1});
  }
  return tree;
}

}  // namespace
}  // namespace ondrel::oif

std::string ondrel::json::StateDocument<ondrel::oif::OnlineIForest>::write(
    const oif::OnlineIForest& forest) {
  json::Writer w;
  w.begin_object();
  w.write_key("config");
  json::record<oif::OnlineIForestConfig>().write(w, forest.config);
  w.comma();
  w.write_key("trees");
  w.begin_array();
  for (std::size_t t = 0; t < forest.trees.size(); ++t) {
    if (t > 0) w.comma();
    w.begin_object();
    w.write_key("root");
    oif::write_root(w, forest.trees[t]);
    w.comma();
    w.write_key("rng");
    json::record<Xoshiro256PlusPlus>().write(w, forest.trees[t].rng());
    w.end_object();
  }
  w.end_array();
  w.comma();
  w.write_key("window");
  w.begin_array();
  for (std::uint64_t k = 0; k < forest.window.size(); ++k) {
    if (k > 0) w.comma();
    const std::span<const float> point = forest.window.at(k);
    oif::write_values(w, point.data(), point.size());
  }
  w.end_array();
  w.comma();
  w.write_key("entries_seen");
  w.write_u64(forest.entries_seen);
  w.end_object();
  return w.take();
}

std::expected<ondrel::oif::OnlineIForest, std::string>
ondrel::json::StateDocument<ondrel::oif::OnlineIForest>::build(
    const oif::OnlineIForestRecord& record) {
  oif::OnlineIForest forest;
  forest.config = record.config;
  forest.entries_seen = record.entries_seen;
  const std::uint64_t dim = record.config.input_dim;
  if (auto problem = oif::check_input_dim(dim)) return std::unexpected(std::move(*problem));
  const std::uint64_t length = record.window.size();
  forest.window = oif::PointWindow(dim, length + 1);
  for (std::uint64_t k = 0; k < length; ++k) {
    const std::vector<float>& point = record.window[k];
    if (auto problem = oif::check_window_point(k, point, dim)) {
      return std::unexpected(std::move(*problem));
    }
    forest.window.push_back(point);
  }
  forest.trees.reserve(record.trees.size());
  for (std::uint64_t t = 0; t < record.trees.size(); ++t) {
    auto tree = oif::read_tree(t, record.trees[t], dim, length, record.config.window_size);
    if (!tree) return std::unexpected(std::move(tree).error());
    forest.trees.push_back(std::move(*tree));
  }
  forest.fill_leaf_terms();
  return forest;
}
