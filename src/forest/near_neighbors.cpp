// Forest::near_neighbors: the pruned walks of all trees, the merge by point and the selection.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "forest/detector.hpp"
#include "forest/tree/traversal.hpp"

namespace ondrel::rcf {
namespace {

/// One distinct point over all trees' candidates.
struct Merged {
  std::uint64_t point = kNoPoint;
  double score_sum = 0.0;
  double distance = DBL_MAX;
};

/// Ascending distance: numbers in the IEEE total order (-0.0 before +0.0), every NaN last.
bool nearer(const Merged& a, const Merged& b) {
  const bool a_nan = std::isnan(a.distance);
  const bool b_nan = std::isnan(b.distance);
  if (a_nan || b_nan) return !a_nan;
  if (a.distance != b.distance) return a.distance < b.distance;
  return std::signbit(a.distance) && !std::signbit(b.distance);
}

/// The candidates merged by point, in ascending point order: score sums in candidate order and
/// least distances, a NaN giving way to any other value.
std::vector<Merged> merge_by_point(std::vector<NeighborCandidate>& candidates) {
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const NeighborCandidate& a, const NeighborCandidate& b) { return a.point < b.point; });
  std::vector<Merged> merged;
  for (const NeighborCandidate& c : candidates) {
    if (merged.empty() || merged.back().point != c.point) merged.push_back({c.point});
    Merged& m = merged.back();
    m.score_sum += c.score;
    if (c.distance < m.distance) m.distance = c.distance;
  }
  return merged;
}

}  // namespace

Result<std::vector<NearNeighbor>> Forest::near_neighbors(std::span<const float> point,
                                                         std::uint64_t top_k,
                                                         std::uint64_t percentile) const {
  if (percentile > 100) {
    return fail(DetectorError::invalid_argument("percentile must be in [0, 100]"));
  }
  std::vector<float> buffer;
  const auto q = query_point(point, buffer);
  if (!q) return fail(q.error());
  const double threshold = static_cast<double>(percentile) / 100.0;
  std::vector<NearNeighbor> results;
  if (trees.empty()) return results;

  std::vector<NeighborCandidate> candidates;
  candidates.reserve(2 * trees.size());
  std::vector<WalkFrame> stack;
  for (const RcfTree& tree : trees) {
    if (tree.is_empty() || tree.tree_mass == 0) continue;
    near_neighbor_visit(tree, *q, point_store, threshold, candidates, stack);
  }
  if (top_k == 0 || candidates.empty()) return results;

  std::vector<Merged> merged = merge_by_point(candidates);
  const double num_trees = static_cast<double>(trees.size());
  for (Merged& m : merged) m.score_sum = m.score_sum / num_trees;
  if (top_k < merged.size()) {
    std::nth_element(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(top_k),
                     merged.end(), nearer);
    merged.resize(top_k);
  }
  std::sort(merged.begin(), merged.end(), nearer);

  results.reserve(merged.size());
  for (const Merged& m : merged) {
    const std::span<const float> row = point_store.row(m.point);
    results.push_back({m.score_sum, std::vector<float>(row.begin(), row.end()), m.distance});
  }
  return results;
}

}  // namespace ondrel::rcf
