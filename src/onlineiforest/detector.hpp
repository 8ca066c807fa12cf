// OnlineIForest: the online isolation forest over a sliding window, its construction, update and
// score.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "onlineiforest/config.hpp"
#include "onlineiforest/tree.hpp"
#include "onlineiforest/window.hpp"

namespace ondrel::oif {

/// An ensemble of online isolation trees over the most recent window_size points
/// (Leveni et al., "Online Isolation Forest", ICML 2024).
struct OnlineIForest {
  /// The configuration.
  OnlineIForestConfig config;
  /// The trees, visited in this order by every operation.
  std::vector<OnlineITree> trees;
  /// The most recent points, oldest first.
  PointWindow window;
  /// Number of successful updates.
  std::uint64_t entries_seen = 0;
  /// log2(h / max_leaf_samples) for the masses h of full leaves from max_leaf_samples on, the
  /// first kLeafTerms of them: the score's most frequent logarithm, worked out once by the same
  /// call when the detector is made or read (not part of the state).
  std::vector<double> leaf_terms;
  static constexpr std::uint64_t kLeafTerms = 256;

  /// A new detector with empty trees, each with its own generator seeded from a master seeded
  /// from `seed`, or DetectorError::InvalidArgument naming the first rule broken.
  static Result<OnlineIForest> create(const OnlineIForestConfig& config, std::uint64_t seed);

  /// Learns one point of input_dim finite values; nothing changes when it is refused.
  Status update(std::span<const float> point);
  /// The anomaly score of point in (0, 1]; changes nothing.
  Result<double> score(std::span<const float> point) const;
  /// update(point), then the score of point against the updated trees.
  Result<double> update_and_score(std::span<const float> point);
  /// A full copy: every tree with its generator, the window and the counters.
  OnlineIForest clone() const { return *this; }
  /// Whether a point has been learned.
  bool is_ready() const { return entries_seen != 0; }

  /// Fills leaf_terms for config.max_leaf_samples.
  void fill_leaf_terms();

 private:
  Status check_point(std::span<const float> point) const;
  double score_checked(std::span<const float> point) const;
};

}  // namespace ondrel::oif
