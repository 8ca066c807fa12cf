// Forest construction (the configuration's check, then trees, samplers and store), readiness
// and update_and_score.
#include "forest/detector.hpp"

#include <cstdint>

#include "common/checked_arithmetic.hpp"
#include "common/checked_size.hpp"

namespace ondrel::rcf {

Result<Forest> Forest::create(const RcfConfig& config, std::uint64_t seed) {
  ONDREL_TRY(check_config(config));
  Forest forest;
  forest.config = config;
  // check_config has already refused a product that overflows, so this multiplication fits.
  const std::uint64_t dim = config.input_dim * config.shingle_size;
  // The seed of each tree and then the seed of the forest generator are drawn in turn from one
  // master, so a given seed gives the same trees and the same sampling every time.
  Xoshiro256PlusPlus master = Xoshiro256PlusPlus::seed_with_splitmix64(seed);
  ondrel::detail::ensure_allocatable(forest.trees, config.num_trees);
  forest.trees.reserve(config.num_trees);
  for (std::uint64_t i = 0; i < config.num_trees; ++i) {
    forest.trees.push_back(RcfTree::create(config.capacity, dim, master.next_u64()));
  }
  ondrel::detail::ensure_allocatable(forest.samplers, config.num_trees);
  forest.samplers.reserve(config.num_trees);
  for (std::uint64_t i = 0; i < config.num_trees; ++i) {
    forest.samplers.push_back(Sampler::create(config.capacity));
  }
  forest.point_store = PointStore::create(config);
  forest.plan.reserve(config.num_trees);
  forest.plan_spare.reserve(config.num_trees);
  forest.rng = Xoshiro256PlusPlus::seed_with_splitmix64(master.next_u64());
  forest.entries_seen = 0;
  // A new forest keeps its updates' invariants from the start, so the full check is never run for
  // it.
  forest.consistency.set(ConsistencyMark::kConsistent);
  return forest;
}

bool Forest::is_ready() const {
  const std::uint64_t base =
      config.output_after != 0 ? config.output_after : config.capacity / 4 + 1;
  const std::uint64_t warm =
      config.internal_shingling && config.shingle_size > 0 ? config.shingle_size - 1 : 0;
  // Example: capacity 256, output_after 0 and shingle_size 4 with internal shingling give 65 + 3 =
  // 68, so the forest is ready from the 69th update; a threshold that overflows is never passed.
  const std::optional<std::uint64_t> threshold = checked_sum(base, warm);
  return threshold && entries_seen > *threshold;
}

Result<double> Forest::update_and_score(std::span<const float> point) {
  // The score comes first, so the point is not yet in the trees it is scored against; a failed
  // score returns before any update.
  Result<double> before = score(point);
  if (!before) return before;
  ONDREL_TRY(update(point));
  return before;
}

}  // namespace ondrel::rcf
