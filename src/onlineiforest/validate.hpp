// The checks of an OnlineIForest document as the reader flattens it: what later calls or
// unpickling trip on.
#pragma once

#include <cstdint>
#include <vector>

#include "common/validation.hpp"
#include "onlineiforest/records.hpp"

namespace ondrel::oif {

/// Where a read node sits, told at the head of its problem statement.
struct NodePlace {
  std::uint64_t tree;
  std::uint64_t depth;
};

/// An input_dim of 0. Such a detector takes empty points, but unpickling builds
/// OnlineIForest(input_dim) before it sets the state, and the constructor refuses 0.
validation::Problem check_input_dim(std::uint64_t dim);

/// A box of another width than the points', with a bound that is not finite, or with a minimum
/// above its maximum.
validation::Problem check_support(const NodePlace& where, const SupportRecord& s,
                                  std::uint64_t dim);

/// A count beyond what updates can reach: the root other than the window's count, a node below
/// it above its parent's count plus the window's length plus one.
validation::Problem check_height(const NodePlace& where, std::uint64_t height,
                                 const NodeRecord* parent, std::uint64_t window);

/// A split dimension at or beyond input_dim, or a split value that is not finite.
validation::Problem check_split(const NodePlace& where, const SplitRecord& split,
                                std::uint64_t dim);

/// An empty tree while the window holds points and is not full.
validation::Problem check_empty_tree(std::uint64_t tree, std::uint64_t window,
                                     std::uint64_t window_size);

/// Window point k of another length than input_dim, or with a value that is not finite.
validation::Problem check_window_point(std::uint64_t k, const std::vector<float>& point,
                                       std::uint64_t dim);

}  // namespace ondrel::oif
