// Result records of the forest's read-only queries: attribution pairs and near neighbours.
#pragma once

#include <cstdint>
#include <vector>

#include "forest/config.hpp"

namespace ondrel::rcf {

/// The share of the anomaly score that one dimension of the shingled vector receives.
struct Attribution {
  /// From cuts whose value lies below the query's value in that dimension.
  double below = 0.0;
  /// From cuts whose value is at or above the query's value in that dimension.
  double above = 0.0;

  friend bool operator==(const Attribution&, const Attribution&) = default;
};

/// One stored point near a query, with its score averaged over the trees.
struct NearNeighbor {
  /// Sum of the point's candidate scores over the trees, divided by the number of trees.
  double score = 0.0;
  /// A copy of the stored row of the point.
  std::vector<float> point;
  /// The least L1 distance of the point to the query over its candidates.
  double distance = 0.0;
};

namespace detail {

/// input_dim * shingle_size: the length of stored points and query vectors.
std::uint64_t query_dim(const RcfConfig& config);

}  // namespace detail

}  // namespace ondrel::rcf
