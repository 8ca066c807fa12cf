// OnlineIForest: construction after the configuration's check, the update (window, insertion,
// eviction) and the score.
#include "onlineiforest/detector.hpp"

#include <cmath>

#include "common/checked_size.hpp"
#include "common/math/correctly_rounded.hpp"
#include "common/rng.hpp"

namespace ondrel::oif {

Result<OnlineIForest> OnlineIForest::create(const OnlineIForestConfig& config,
                                            std::uint64_t seed) {
  // A broken configuration is refused before anything is allocated. Each tree's generator is
  // seeded by the master's next draw, so tree i's stream depends only on seed and i.
  ONDREL_TRY(check_config(config));
  OnlineIForest forest;
  forest.config = config;
  Xoshiro256PlusPlus master = Xoshiro256PlusPlus::seed_with_splitmix64(seed);
  ondrel::detail::ensure_allocatable(forest.trees, config.num_trees);
  forest.trees.reserve(config.num_trees);
  for (std::uint64_t i = 0; i < config.num_trees; ++i) {
    forest.trees.emplace_back(config.input_dim,
                              Xoshiro256PlusPlus::seed_with_splitmix64(master.next_u64()));
  }
  // update pushes first and evicts afterwards, so the window has to make room for one point more
  // than window_size.
  forest.window = PointWindow(config.input_dim, config.window_size + 1);
  forest.fill_leaf_terms();
  return forest;
}

void OnlineIForest::fill_leaf_terms() {
  const std::uint64_t m = config.max_leaf_samples;
  leaf_terms.clear();
  // h runs from m for kLeafTerms values; h >= m ends the loop if h wraps past 2^64. With m = 32, h
  // goes from 32 to 287, and the first term is log2(1) = 0.
  for (std::uint64_t h = m; h - m < kLeafTerms && h >= m; ++h) {
    leaf_terms.push_back(math::log2(static_cast<double>(h) / static_cast<double>(m)));
  }
}

Status OnlineIForest::check_point(std::span<const float> point) const {
  // The length is checked before the values, so a short point is reported as a dimension mismatch
  // even when it also holds a NaN.
  if (point.size() != config.input_dim) {
    return fail(DetectorError::dimension_mismatch(config.input_dim, point.size()));
  }
  for (const float v : point) {
    if (!std::isfinite(v))
      return fail(DetectorError::invalid_argument("point values must be finite"));
  }
  return {};
}

Status OnlineIForest::update(std::span<const float> point) {
  // The point is checked before anything changes, so a refused point leaves the trees, the window
  // and entries_seen as they were.
  ONDREL_TRY(check_point(point));
  const double limit = depth_limit(config);
  window.push_back(point);
  ONDREL_CHECK(window.size() > 0, "just pushed a point");
  const std::span<const float> added = window.back();
  // The trees receive the window's stored copy of the point, not the caller's span.
  for (OnlineITree& tree : trees) tree.insert(added, limit, config.max_leaf_samples);
  if (window.size() > config.window_size) {
    ONDREL_CHECK(window.size() > 0, "window just exceeded capacity");
    // The oldest point is taken out of the trees while the window still holds it, and only then
    // popped.
    const std::span<const float> oldest = window.front();
    // After the eviction the window holds one point fewer: size() - 1, plus one.
    for (OnlineITree& tree : trees) tree.evict(oldest, config.max_leaf_samples, window.size());
    window.pop_front();
  }
  ++entries_seen;
  return {};
}

double OnlineIForest::score_checked(std::span<const float> point) const {
  // Returning early here avoids dividing by a tree count of zero.
  if (trees.empty()) return 0.0;
  double sum = -0.0;
  for (const OnlineITree& tree : trees) {
    sum += tree.path_length(point, config.max_leaf_samples, leaf_terms);
  }
  const double mean = (-sum) / static_cast<double>(trees.size());
  // The mean path length is divided by the depth limit. A mean path equal to the limit gives 2^-1
  // = 0.5; a path of 0 gives 1.
  return math::exp2(mean / depth_limit(config));
}

Result<double> OnlineIForest::score(std::span<const float> point) const {
  ONDREL_TRY(check_point(point));
  return score_checked(point);
}

Result<double> OnlineIForest::update_and_score(std::span<const float> point) {
  // If update refuses the point, its error is returned and no score is computed.
  ONDREL_TRY(update(point));
  return score_checked(point);
}

}  // namespace ondrel::oif
