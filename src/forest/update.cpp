// Forest::update: the sampling plan over all trees, its checks, then the commit.
#include "forest/update.hpp"

#include <cmath>
#include <utility>

#include "forest/detector.hpp"

namespace ondrel::rcf {
namespace {

/// The point's length (input_dim values with internal shingling, dim without) and its values.
Status check_point(const Forest& forest, std::span<const float> point) {
  const RcfConfig& config = forest.config;
  const std::uint64_t expected =
      config.internal_shingling ? config.input_dim : forest.point_store.dim();
  if (point.size() != expected) {
    return fail(DetectorError::dimension_mismatch(expected, point.size()));
  }
  for (const float v : point) {
    if (!std::isfinite(v)) {
      return fail(DetectorError::invalid_argument("point values must be finite"));
    }
  }
  return {};
}

/// The updates that only fill the shingle buffer: the first shingle_size - 1 with internal
/// shingling.
std::uint64_t warm_up_length(const RcfConfig& config) {
  return config.internal_shingling && config.shingle_size > 0 ? config.shingle_size - 1 : 0;
}

/// Each sampler's decision on the point of update t, in tree order, with the forest generator's
/// draws taken from draws: the entries of the trees that take it.
void propose(const Forest& forest, std::uint64_t t, Xoshiro256PlusPlus& draws,
             std::vector<UpdatePlanEntry>& plan) {
  const RcfConfig& config = forest.config;
  const double decay =
      config.time_decay == 0.0
          ? (config.capacity == 0 ? INFINITY : 0.1 / static_cast<double>(config.capacity))
          : config.time_decay;
  const double offset = decay * static_cast<double>(t);
  ONDREL_CHECK(forest.samplers.size() >= forest.trees.size(), "fewer samplers than trees");
  for (std::uint64_t i = 0; i < forest.trees.size(); ++i) {
    auto entry = forest.samplers[i].propose(draws, offset, config.initial_accept_fraction);
    if (!entry) continue;
    entry->tree_index = i;
    plan.push_back(*entry);
  }
}

/// Whether every planned eviction can be carried out, each walk to its evicted leaf recorded in
/// room.walks, and the store can take a row; nothing changes before this holds. The evicting
/// trees walk side by side, and their leaves are checked after in plan order, so that the first
/// failing tree in the plan is the one reported.
Status check_plan(const Forest& forest, std::span<const UpdatePlanEntry> plan, UpdateRoom& room) {
  if (room.walks.size() < plan.size()) room.walks.resize(plan.size());
  room.taking.clear();
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const UpdatePlanEntry& e = plan[k];
    ONDREL_CHECK(e.tree_index < forest.trees.size(), "plan entry names no tree");
    const RcfTree& tree = forest.trees[e.tree_index];
    if (e.evict && !tree.is_empty()) {
      room.taking.push_back({&tree, forest.point_store.row(e.evicted_point), &room.walks[k]});
    }
  }
  locate_each(room.taking);
  for (std::size_t k = 0; k < plan.size(); ++k) {
    if (plan[k].evict) ONDREL_TRY(forest.trees[plan[k].tree_index].deletable(room.walks[k]));
  }
  const PointStore& store = forest.point_store;
  if (store.free_list.empty() && store.next_free >= store.capacity && store.growth_overflows()) {
    return fail(DetectorError::overflow("point store capacity growth overflows usize"));
  }
  return {};
}

/// With internal shingling, the point enters the shingle buffer (the store's input_dim, which
/// agrees with the configuration's in any state this system writes, checked too).
Status take_into_shingle(Forest& forest, std::span<const float> point) {
  if (!forest.config.internal_shingling) return {};
  PointStore& store = forest.point_store;
  if (point.size() != store.input_dim) {
    return fail(DetectorError::dimension_mismatch(store.input_dim, point.size()));
  }
  store.push_shingle(point);
  return {};
}

/// Every planned eviction, along the walks check_plan recorded. The trees are independent and
/// no stored row changes, so the order among them is free. A deletion reads the boxes along its
/// walk and the values of the walk's siblings, which only the siblings' records locate: two
/// deletions ahead the records are asked for, one ahead the values.
void delete_evicted(Forest& forest, std::span<const UpdatePlanEntry> plan, const UpdateRoom& room,
                    const Mutation& how) {
  const auto evicting = [&](std::size_t k) {
    return k < plan.size() && plan[k].evict && plan[k].tree_index < forest.trees.size();
  };
  const auto tree_of = [&](std::size_t k) -> RcfTree& { return forest.trees[plan[k].tree_index]; };
  for (std::size_t k = 0; k < 2; ++k) {
    if (evicting(k)) tree_of(k).prefetch_path(room.walks[k]);
  }
  if (evicting(0)) tree_of(0).prefetch_siblings(room.walks[0], how.store);
  for (std::size_t k = 0; k < plan.size(); ++k) {
    if (evicting(k + 2)) tree_of(k + 2).prefetch_path(room.walks[k + 2]);
    if (evicting(k + 1)) tree_of(k + 1).prefetch_siblings(room.walks[k + 1], how.store);
    if (plan[k].evict) tree_of(k).delete_located(room.walks[k], how);
  }
}

/// The walks of the new point's values x in every planned tree that holds points, side by side,
/// into room.walks (an empty tree's walk is left empty).
void locate_new_point(const Forest& forest, std::span<const UpdatePlanEntry> plan,
                      std::span<const float> x, UpdateRoom& room) {
  room.taking.clear();
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const RcfTree& tree = forest.trees[plan[k].tree_index];
    if (tree.is_empty()) {
      room.walks[k].clear();
    } else {
      room.taking.push_back({&tree, x, &room.walks[k]});
    }
  }
  locate_each(room.taking);
}

/// The new point's row into every planned tree, in plan order, each followed by the store's and
/// the sampler's bookkeeping of that entry; the row is released when no tree holds it.
void insert_new_point(Forest& forest, std::span<const UpdatePlanEntry> plan, std::uint64_t row,
                      const UpdateRoom& room, const Mutation& how) {
  PointStore& store = forest.point_store;
  bool row_held = false;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const UpdatePlanEntry& e = plan[k];
    ONDREL_CHECK(e.tree_index < forest.trees.size() && e.tree_index < forest.samplers.size(),
                 "plan entry names no tree");
    if (k + 1 < plan.size() && plan[k + 1].tree_index < forest.trees.size()) {
      forest.trees[plan[k + 1].tree_index].prefetch_path(room.walks[k + 1]);
    }
    const std::uint64_t held = forest.trees[e.tree_index].insert(row, room.walks[k], how);
    if (e.evict) store.release_row(e.evicted_point);
    ONDREL_CHECK(held < store.ref_count.size(), "held row out of range");
    ++store.ref_count[held];
    forest.samplers[e.tree_index].accept(e.weight, held);
    row_held = row_held || held == row;
  }
  if (!row_held) store.release_row(row);
}

/// The checked plan carried out along the walks check_plan recorded in room: the new point
/// stored, each planned tree's eviction and insertion, and the bookkeeping of the store and the
/// samplers.
void carry_out(Forest& forest, std::span<const UpdatePlanEntry> plan, std::span<const float> point,
               UpdateRoom& room) {
  // A self-consistent forest stays so through its updates, which may then stop rebuilding
  // boxes at the first one a change leaves as it was. Until this one is through, the mark says
  // unknown, so that an internal failure part of the way leaves a forest that is checked again.
  const bool consistent = known_consistent(forest);
  ONDREL_CHECK(lane_path_available(forest.lane_path), "lane path not supported by this processor");
  if (consistent) forest.consistency.set(ConsistencyMark::kUnknown);
  PointStore& store = forest.point_store;
  const auto added = store.add_point(
      forest.config.internal_shingling ? std::span<const float>(store.shingle_buf) : point);
  ONDREL_CHECK(added.has_value(), "point store growth was checked before the commit");
  const std::uint64_t row = *added;
  const Mutation how{store, consistent ? Refresh::kUntilUnchanged : Refresh::kFromChildren,
                     forest.lane_path, room.cut};
  delete_evicted(forest, plan, room, how);
  locate_new_point(forest, plan, store.row(row), room);
  insert_new_point(forest, plan, row, room, how);
  if (consistent) forest.consistency.set(ConsistencyMark::kConsistent);
}

}  // namespace

Status Forest::update(std::span<const float> point) {
  ONDREL_TRY(check_point(*this, point));
  const std::uint64_t t = entries_seen + 1;
  const bool sampled = t > warm_up_length(config);
  Xoshiro256PlusPlus draws = rng;
  plan_spare.clear();
  if (sampled) propose(*this, t, draws, plan_spare);
  if (!plan_spare.empty()) ONDREL_TRY(check_plan(*this, plan_spare, update_room));
  ONDREL_TRY(take_into_shingle(*this, point));
  entries_seen = t;
  rng = draws;
  std::swap(plan, plan_spare);
  if (!sampled || plan.empty()) {
    ++point_store.entries_seen;
    return {};
  }
  carry_out(*this, plan, point, update_room);
  return {};
}

}  // namespace ondrel::rcf
