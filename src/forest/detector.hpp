// Forest: the random cut forest value, its configuration and its construction.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/rng.hpp"
#include "forest/config.hpp"
#include "forest/consistency.hpp"
#include "forest/kernels/lane_path.hpp"
#include "forest/point_store.hpp"
#include "forest/query.hpp"
#include "forest/sampler.hpp"
#include "forest/tree/rcf_tree.hpp"
#include "forest/update.hpp"

namespace ondrel::rcf {

/// A random cut forest; persisted fields in the order of the JSON record, then update scratch.
struct Forest {
  /// The validated configuration.
  RcfConfig config;
  /// The trees; the position is the tree index.
  std::vector<RcfTree> trees;
  /// samplers[i] decides which points trees[i] holds.
  std::vector<Sampler> samplers;
  /// The rows of all points held by any tree, and the shingle buffer.
  PointStore point_store;
  /// Number of updates that passed the checks.
  std::uint64_t entries_seen = 0;
  /// The forest generator, used only for sampling decisions.
  Xoshiro256PlusPlus rng;
  /// Not persisted: the entries of the last update.
  std::vector<UpdatePlanEntry> plan;
  /// Not persisted: the list the next update builds its entries in.
  std::vector<UpdatePlanEntry> plan_spare;
  /// Not persisted: the walks and buffers of an update, reused by the next.
  UpdateRoom update_room;
  /// Not persisted: whether the forest is known to keep its updates' invariants (a built one
  /// is; a read one is checked when first used), which lets updates and scores take shortcuts.
  ConsistencyMark consistency;
  /// Not persisted: the kernels those shortcuts take for boxes and gaps, the widest this
  /// processor runs; tests set each narrower one (any path lane_path_available allows), which
  /// gives the same bits.
  LanePath lane_path = widest_lane_path();

  /// A new empty forest, or DetectorError::InvalidArgument naming the first rule broken.
  static Result<Forest> create(const RcfConfig& config, std::uint64_t seed);

  /// Feeds one observation: input_dim values with internal shingling, dim values without.
  Status update(std::span<const float> point);
  /// The score of point, then update(point); a failed update fails the call, dropping the score.
  Result<double> update_and_score(std::span<const float> point);
  /// A full copy: every tree, sampler, the point store, generators and scratch lists.
  Forest clone() const { return *this; }
  /// Whether entries_seen has passed the readiness threshold (output_after or capacity / 4 + 1,
  /// plus the shingle warm-up).
  bool is_ready() const;

  // Read-only queries (query.cpp, near_neighbors.cpp, impute.cpp): they change nothing, not even
  // a generator, and keep their scratch per call, so they run side by side.

  /// The query vector of point: with internal shingling an input_dim point replaces the newest
  /// observation of a copy of the shingle buffer (assembled in buffer); a dim point is used as
  /// it is; another length is DimensionMismatch {dim, length}.
  Result<std::span<const float>> query_point(std::span<const float> point,
                                             std::vector<float>& buffer) const;
  /// The anomaly score of point, the mean over all trees (0.0 for an empty tree).
  Result<double> score(std::span<const float> point) const;
  /// The displacement score of point, the mean over all trees.
  Result<double> displacement_score(std::span<const float> point) const;
  /// The density estimate at point, the mean over all trees.
  Result<double> density(std::span<const float> point) const;
  /// The anomaly score of point split over the dim dimensions of the shingled vector.
  Result<std::vector<Attribution>> attribution(std::span<const float> point) const;
  /// At most top_k stored points near point, by ascending L1 distance; percentile in [0, 100]
  /// sets how far outside a node's box the query must lie for the walk to enter it.
  Result<std::vector<NearNeighbor>> near_neighbors(std::span<const float> point,
                                                   std::uint64_t top_k,
                                                   std::uint64_t percentile) const;
  /// point (dim values) with each position in missing replaced by the median of the stored
  /// points that the trees' searches pick.
  Result<std::vector<float>> impute(std::span<const float> point,
                                    std::span<const std::uint64_t> missing,
                                    double centrality) const;
  /// Estimates of the shingle buffer's newest look_ahead blocks (input_dim values each), newest
  /// first, each block imputed from the buffer with the blocks estimated before.
  Result<std::vector<float>> extrapolate(std::uint64_t look_ahead) const;
  /// Fills candidates with the row each non-empty tree's imputation search picks for query,
  /// in tree order; the trees' generators are seeded from a master seeded with seed.
  void impute_candidates(std::span<const float> query, std::span<const std::uint8_t> missing,
                         std::uint64_t seed, double centrality,
                         std::vector<std::uint64_t>& candidates) const;
  /// The median of the candidates' stored values at position, gathered in values.
  float impute_median(std::span<const std::uint64_t> candidates, std::uint64_t position,
                      std::vector<float>& values) const;

  /// Equality of the persisted fields.
  friend bool operator==(const Forest& a, const Forest& b) {
    return a.config == b.config && a.trees == b.trees && a.samplers == b.samplers &&
           a.point_store == b.point_store && a.entries_seen == b.entries_seen && a.rng == b.rng;
  }
};

}  // namespace ondrel::rcf
