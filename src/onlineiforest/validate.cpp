// The reader's checks of an OnlineIForest document: its input_dim, boxes, counts and splits of
// every node, empty trees and window points, each stated with where it sits.
#include "onlineiforest/validate.hpp"

#include <cmath>
#include <string>

namespace ondrel::oif {

using validation::Problem;
using validation::say;

std::string piece(const NodePlace& at) {
  return "tree " + std::to_string(at.tree) + " node at depth " + std::to_string(at.depth) + ": ";
}

Problem check_input_dim(std::uint64_t dim) {
  if (dim == 0) return say("config input_dim must be > 0");
  return std::nullopt;
}

/// What makes a read box unusable: another width than the points', a bound that is not finite
/// (it would be written back as null), or a minimum above its maximum (an empty draw range).
Problem check_support(const NodePlace& where, const SupportRecord& s, std::uint64_t dim) {
  if (s.min.size() != dim) {
    return say(where, "support min has ", s.min.size(), " values, expected input_dim ", dim);
  }
  if (s.max.size() != dim) {
    return say(where, "support max has ", s.max.size(), " values, expected input_dim ", dim);
  }
  for (std::uint64_t j = 0; j < dim; ++j) {
    if (!std::isfinite(s.min[j])) return say(where, "support min[", j, "] is not finite");
    if (!std::isfinite(s.max[j])) return say(where, "support max[", j, "] is not finite");
    if (s.min[j] > s.max[j]) return say(where, "support min[", j, "] is above max[", j, "]");
  }
  return std::nullopt;
}

/// A split makes `height` synthetic points, so a count is bounded by what updates can reach. The
/// root counts exactly the window's points, as every update keeps it (an insertion adds one to
/// both, an eviction takes one from both): a root below the window would stay below it and let
/// its children's counts climb past their own bound with every update. Below the root, one more
/// than the parent's count plus the window's length.
Problem check_height(const NodePlace& where, std::uint64_t height, const NodeRecord* parent,
                     std::uint64_t window) {
  if (parent == nullptr) {
    if (height > window) {
      return say(where, "root height ", height, " is above the window's ", window, " points");
    }
    if (height < window) {
      return say(where, "root height ", height, " is below the window's ", window, " points");
    }
    return std::nullopt;
  }
  const auto bound = checked_sum(parent->height, window);
  if (bound && *bound < UINT64_MAX && height > *bound + 1) {
    return say(where, "node height ", height, " is above its parent's height ", parent->height,
               " plus the window's ", window, " points plus one");
  }
  return std::nullopt;
}

Problem check_split(const NodePlace& where, const SplitRecord& split, std::uint64_t dim) {
  if (split.dimension >= dim) {
    return say(where, "split dimension ", split.dimension, " is not below input_dim ", dim);
  }
  if (!std::isfinite(split.value)) return say(where, "split value is not finite");
  return std::nullopt;
}

Problem check_empty_tree(std::uint64_t tree, std::uint64_t window, std::uint64_t window_size) {
  // An empty tree counts no point, so its next root would count one while the window holds
  // more; unless the window is full already, when the same update evicts and the tree is
  // empty again.
  if (window > 0 && window < window_size) {
    return say("tree ", tree, " is empty while the window holds ", window, " points");
  }
  return std::nullopt;
}

Problem check_window_point(std::uint64_t k, const std::vector<float>& point, std::uint64_t dim) {
  if (point.size() != dim) {
    return say("window point ", k, " has ", point.size(), " values, expected input_dim ", dim);
  }
  // Like a box bound, such a value would be written back as null, which does not read.
  for (std::uint64_t j = 0; j < dim; ++j) {
    if (!std::isfinite(point[j])) return say("window point ", k, "[", j, "] is not finite");
  }
  return std::nullopt;
}

}  // namespace ondrel::oif
