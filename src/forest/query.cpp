// The forest's scores of a point: query vector, anomaly and displacement scores, density and
// attribution.
#include "forest/query.hpp"

#include <algorithm>
#include <array>

#include "common/checked_arithmetic.hpp"
#include "common/math/correctly_rounded.hpp"
#include "common/thread_buffers.hpp"
#include "forest/detector.hpp"
#include "forest/tree/traversal.hpp"

namespace ondrel::rcf {
namespace {

double as_f64(std::uint64_t n) { return static_cast<double>(n); }

/// 1 / (d + 1) for the depths most walks stay within, each computed as the weight itself is.
constexpr std::size_t kInverseDepths = 1024;
const std::array<double, kInverseDepths> kInverseDepth = [] {
  std::array<double, kInverseDepths> table{};
  for (std::size_t d = 0; d < kInverseDepths; ++d) table[d] = 1.0 / (as_f64(d) + 1.0);
  return table;
}();

/// log2(m + 1) for the masses most trees and leaves stay within, each computed as the weights
/// compute it.
constexpr std::size_t kLogMasses = 4096;
const std::array<double, kLogMasses> kLogMassPlusOne = [] {
  std::array<double, kLogMasses> table{};
  for (std::size_t m = 0; m < kLogMasses; ++m) table[m] = math::log2(as_f64(m) + 1.0);
  return table;
}();

double log2_mass_plus_one(std::uint64_t mass) {
  if (mass < kLogMasses) return kLogMassPlusOne[mass];
  return math::log2(as_f64(mass) + 1.0);
}

double duplicate_damping(std::uint64_t leaf_mass, std::uint64_t tree_mass) {
  if (tree_mass == 0) return 1.0;
  return 1.0 - as_f64(leaf_mass) / (2.0 * as_f64(tree_mass));
}

// The anomaly score weighs a separation at depth d by 1 / (d + 1) and a hit by its depth plus
// the log2 of the leaf's mass, damped for duplicates of the query.
struct AnomalyWeights {
  static double hit_weight(std::uint64_t depth, std::uint64_t leaf_mass) {
    return 1.0 / (log2_mass_plus_one(leaf_mass) + as_f64(depth));
  }
  static double miss_weight(std::uint64_t depth, std::uint64_t /*mass*/) {
    if (depth < kInverseDepths) return kInverseDepth[depth];
    return 1.0 / (as_f64(depth) + 1.0);
  }
  static double damping(std::uint64_t leaf_mass, std::uint64_t tree_mass) {
    return duplicate_damping(leaf_mass, tree_mass);
  }
  static double normalizer(std::uint64_t tree_mass, double result) {
    return result * log2_mass_plus_one(tree_mass);
  }
};

// The displacement score weighs a separation by the mass it cuts off: the displacement of Guha
// et al., "Robust random cut forest based anomaly detection on streams" (ICML 2016).
struct DisplacementWeights {
  static double hit_weight(std::uint64_t /*depth*/, std::uint64_t leaf_mass) {
    return 1.0 / (as_f64(leaf_mass) + 1.0);
  }
  static double miss_weight(std::uint64_t /*depth*/, std::uint64_t mass) { return as_f64(mass); }
  static double damping(std::uint64_t leaf_mass, std::uint64_t tree_mass) {
    return duplicate_damping(leaf_mass, tree_mass);
  }
  static double normalizer(std::uint64_t tree_mass, double result) {
    return result / (as_f64(tree_mass) + 1.0);
  }
};

bool holds_points(const RcfTree& tree) { return !tree.is_empty() && tree.tree_mass != 0; }

/// Per-thread buffers of the scores, reused from call to call.
struct ScoreScratch {
  std::vector<float> query;
  MultiDescent descent;
};

ScoreScratch& score_scratch() {
  thread_local ScoreScratch scratch;
  return scratch;
}
const ThreadBufferListing score_scratch_listing([] { score_scratch(); });

/// The store's rows for the walks to ask for, or none when the table's shape and its data
/// disagree.
LeafRows leaf_rows(const PointStore& store) {
  const std::optional<std::uint64_t> values = checked_product(store.store.rows, store.store.cols);
  if (!values || *values > store.store.data.size()) return {};
  return {store.store.data.data(), store.store.rows, store.store.cols};
}

/// The mean over all trees of per_tree(tree, q, walk) for the query vector q of point;
/// 0.0 for a tree that holds nothing.
template <class PerTree>
Result<double> mean_over_trees(const Forest& forest, std::span<const float> point,
                               PerTree per_tree) {
  const bool consistent = known_consistent(forest);
  ScoreScratch& scratch = score_scratch();
  const auto q = forest.query_point(point, scratch.query);
  if (!q) return fail(q.error());
  if (forest.trees.empty()) return 0.0;
  MultiDescent& walks = scratch.descent;
  ONDREL_CHECK(lane_path_available(forest.lane_path), "lane path not supported by this processor");
  descend_scored_all(forest.trees, *q, holds_points, walks, consistent, forest.lane_path,
                     leaf_rows(forest.point_store));
  double sum = 0.0;
  for (std::size_t i = 0; i < forest.trees.size(); ++i) {
    const RcfTree& tree = forest.trees[i];
    sum += holds_points(tree) ? per_tree(tree, *q, walks.paths[i]) : 0.0;
  }
  return sum / as_f64(forest.trees.size());
}

template <class Weights>
Result<double> mean_score(const Forest& forest, std::span<const float> point) {
  return mean_over_trees(
      forest, point, [&](const RcfTree& tree, std::span<const float> q, const ScorePath& walk) {
        return Weights::normalizer(tree.tree_mass,
                                   score_up<Weights>(tree, q, forest.point_store, walk));
      });
}

/// Adds one tree's shares of the anomaly score of q to out, walking root to leaf.
void attribute_tree(const RcfTree& tree, std::span<const float> q, std::vector<Attribution>& out) {
  const double tree_weight = math::log2(as_f64(tree.tree_mass) + 1.0);
  double remaining = 1.0;
  std::uint64_t depth = 0;
  std::uint64_t slot = tree.root;
  while (tree.arena.get(slot).is_internal()) {
    const NodeSlot* in = &tree.arena.get(slot);
    const std::uint64_t next = route(*in, q);  // checks cut_dim < q.size() == out.size()
    const double p = separation_probability(
        gap_to_box(tree.arena.box_min(*in), tree.arena.box_max(*in), q), in->range_sum);
    if (p > 0.0) {
      const double share = tree_weight * ((1.0 / (as_f64(depth) + 1.0)) * (remaining * p));
      Attribution& a = out[in->cut_dim];
      if (!(q[in->cut_dim] <= in->cut_val)) {
        a.below += share;
      } else {
        a.above += share;
      }
      remaining = remaining * (1.0 - p);
    }
    ++depth;
    ONDREL_CHECK(depth <= tree.arena.size(), "tree walk longer than the arena: not a tree");
    slot = next;
  }
}

}  // namespace

namespace detail {

/// input_dim * shingle_size of the configuration: the length of stored points and queries.
std::uint64_t query_dim(const RcfConfig& config) {
  const std::optional<std::uint64_t> dim = checked_product(config.input_dim, config.shingle_size);
  ONDREL_CHECK(dim.has_value(), "input_dim * shingle_size overflows usize");
  return *dim;
}

}  // namespace detail

Result<std::span<const float>> Forest::query_point(std::span<const float> point,
                                                   std::vector<float>& buffer) const {
  const std::uint64_t dim = detail::query_dim(config);
  const std::uint64_t len = point.size();
  if (config.internal_shingling && len == config.input_dim) {
    const std::vector<float>& shingle = point_store.shingle_buf;
    ONDREL_CHECK(shingle.size() == dim && len <= dim, "shingle buffer length must be dim");
    buffer.assign(shingle.begin(), shingle.end());
    std::copy(point.begin(), point.end(), buffer.begin() + (dim - len));
    return std::span<const float>(buffer);
  }
  if (len == dim) return point;
  return fail(DetectorError::dimension_mismatch(dim, len));
}

Result<double> Forest::score(std::span<const float> point) const {
  return mean_score<AnomalyWeights>(*this, point);
}

Result<double> Forest::displacement_score(std::span<const float> point) const {
  return mean_score<DisplacementWeights>(*this, point);
}

Result<double> Forest::density(std::span<const float> point) const {
  return mean_over_trees(*this, point,
                         [&](const RcfTree& tree, std::span<const float> q, const ScorePath& walk) {
                           return density_up(tree, q, point_store, walk);
                         });
}

Result<std::vector<Attribution>> Forest::attribution(std::span<const float> point) const {
  std::vector<float> buffer;
  const auto q = query_point(point, buffer);
  if (!q) return fail(q.error());
  std::vector<Attribution> out(q->size());
  if (trees.empty()) return out;
  for (const RcfTree& tree : trees) {
    if (holds_points(tree)) attribute_tree(tree, *q, out);
  }
  const double inverse = 1.0 / as_f64(trees.size());
  for (Attribution& a : out) {
    a.below *= inverse;
    a.above *= inverse;
  }
  return out;
}

}  // namespace ondrel::rcf
