// Forest::update: the sampling plan over all trees, its checks, then the commit.
#include <cmath>
#include <utility>

#include "forest/detector.hpp"
#include "forest/tree/traversal.hpp"

namespace ondrel::rcf {
namespace {

bool all_finite(std::span<const float> point) {
  for (const float v : point) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

/// Per-thread buffers of the evictions' walks, reused from update to update.
std::vector<LeafWalk>& evict_walks() {
  thread_local std::vector<LeafWalk> walks;
  return walks;
}
std::vector<LeafWalk*>& evict_live() {
  thread_local std::vector<LeafWalk*> live;
  return live;
}

}  // namespace

Status Forest::update(std::span<const float> point) {
  const std::uint64_t len = point.size();
  const std::uint64_t expected = config.internal_shingling ? config.input_dim : point_store.dim;
  if (len != expected) return fail(DetectorError::dimension_mismatch(expected, len));
  if (!all_finite(point)) {
    return fail(DetectorError::invalid_argument("point values must be finite"));
  }

  const std::uint64_t t = entries_seen + 1;
  const std::uint64_t warm =
      config.internal_shingling && config.shingle_size > 0 ? config.shingle_size - 1 : 0;
  plan_spare.clear();
  Xoshiro256PlusPlus draws = rng;

  if (t > warm) {
    const double decay =
        config.time_decay == 0.0
            ? (config.capacity == 0 ? INFINITY : 0.1 / static_cast<double>(config.capacity))
            : config.time_decay;
    const double offset = decay * static_cast<double>(t);
    ONDREL_CHECK(samplers.size() >= trees.size(), "fewer samplers than trees");
    for (std::uint64_t i = 0; i < trees.size(); ++i) {
      auto entry = samplers[i].propose(draws, offset, config.initial_accept_fraction);
      if (!entry) continue;
      entry->tree_index = i;
      plan_spare.push_back(*entry);
    }
  }

  if (!plan_spare.empty()) {
    // Each evicting tree records the walk to its evicted leaf now, all of them side by side;
    // nothing changes a tree before its deletion uses that walk. The checks of the leaves
    // reached follow in plan order, so that the first failing tree in the plan is the one
    // reported.
    std::vector<LeafWalk>& walks = evict_walks();
    walks.clear();
    for (const UpdatePlanEntry& e : plan_spare) {
      if (e.evict && !trees[e.tree_index].is_empty()) {
        walks.push_back({&trees[e.tree_index], point_store.row(e.evicted_point), kNoNode});
      }
    }
    descend_each(walks, evict_live());
    std::size_t walked = 0;
    for (UpdatePlanEntry& e : plan_spare) {
      if (!e.evict) continue;
      const RcfTree& tree = trees[e.tree_index];
      if (tree.is_empty()) return fail(DetectorError::runtime("cannot delete from an empty tree"));
      ONDREL_CHECK(walked < walks.size() && walks[walked].tree == &tree, "evict walk out of order");
      const std::uint64_t leaf = walks[walked++].slot;
      if (tree.arena.leaf(leaf).mass == 0) {
        return fail(DetectorError::runtime("leaf mass is already 0"));
      }
      e.evicted_leaf = leaf;
    }
    if (point_store.free_list.empty() && point_store.next_free >= point_store.capacity &&
        point_store.growth_overflows()) {
      return fail(DetectorError::overflow("point store capacity growth overflows usize"));
    }
  }

  if (config.internal_shingling) {
    if (len != point_store.input_dim) {
      return fail(DetectorError::dimension_mismatch(point_store.input_dim, len));
    }
    point_store.push_shingle(point);
  }

  entries_seen = t;
  rng = draws;
  std::swap(plan, plan_spare);
  if (t <= warm || plan.empty()) {
    ++point_store.entries_seen;
    return {};
  }

  // A self-consistent forest stays so through its updates, which may then stop rebuilding
  // boxes at the first one a change leaves as it was. Until this one is through, the mark says
  // unknown, so that an internal failure part of the way leaves a forest that is checked again.
  const bool consistent = known_consistent(*this);
  const Refresh refresh = consistent ? Refresh::kUntilUnchanged : Refresh::kFromChildren;
  ONDREL_CHECK(lane_path_available(lane_path), "lane path not supported by this processor");
  if (consistent) consistency.set(ConsistencyMark::kUnknown);
  const auto added = point_store.add_point(
      config.internal_shingling ? std::span<const float>(point_store.shingle_buf) : point);
  ONDREL_CHECK(added.has_value(), "point store growth was checked before the commit");
  const std::uint64_t row = *added;
  // The trees are independent and the loop changes no stored row, so each tree's deletion and
  // insertion may run apart from the store's bookkeeping, which follows in plan order as the
  // entries name it. First every deletion, then the walks of the new point in all trees side by
  // side, then the insertions.
  // A deletion reads the boxes along the walk it recorded and the values of the walk's
  // siblings, which only the siblings' records locate: two deletions ahead the records are
  // asked for, one ahead the values.
  const auto evicting = [&](std::size_t k) {
    return k < plan.size() && plan[k].evict && plan[k].tree_index < trees.size();
  };
  for (std::size_t k = 0; k < 2; ++k) {
    if (evicting(k)) trees[plan[k].tree_index].prefetch_path();
  }
  if (evicting(0)) trees[plan[0].tree_index].prefetch_siblings(point_store);
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const UpdatePlanEntry& e = plan[k];
    ONDREL_CHECK(e.tree_index < trees.size() && e.tree_index < samplers.size(),
                 "plan entry names no tree");
    if (evicting(k + 2)) trees[plan[k + 2].tree_index].prefetch_path();
    if (evicting(k + 1)) trees[plan[k + 1].tree_index].prefetch_siblings(point_store);
    if (e.evict) {
      trees[e.tree_index].delete_located(e.evicted_leaf, point_store, refresh, lane_path);
    }
  }
  const std::span<const float> x = point_store.row(row);
  std::vector<LeafWalk>& walks = evict_walks();
  walks.clear();
  for (const UpdatePlanEntry& e : plan) {
    if (!trees[e.tree_index].is_empty()) walks.push_back({&trees[e.tree_index], x, kNoNode});
  }
  descend_each(walks, evict_live());
  std::size_t walked = 0;
  for (UpdatePlanEntry& e : plan) {
    RcfTree& tree = trees[e.tree_index];
    if (tree.is_empty()) {
      e.held = tree.insert(row, point_store, refresh, lane_path);
      continue;
    }
    ONDREL_CHECK(walked < walks.size() && walks[walked].tree == &tree, "insert walk out of order");
    if (walked + 1 < walks.size()) walks[walked + 1].tree->prefetch_path();
    e.held = tree.insert_at_leaf(row, point_store, walks[walked++].slot, refresh, lane_path);
  }
  bool row_held = false;
  for (const UpdatePlanEntry& e : plan) {
    if (e.evict) point_store.release_row(e.evicted_point);
    ONDREL_CHECK(e.held < point_store.ref_count.size(), "held row out of range");
    ++point_store.ref_count[e.held];
    samplers[e.tree_index].accept(e.weight, e.held);
    row_held = row_held || e.held == row;
  }
  if (!row_held) point_store.release_row(row);
  if (consistent) consistency.set(ConsistencyMark::kConsistent);
  return {};
}

}  // namespace ondrel::rcf
