// The self-consistency check of a forest read from a state, done once before its first use.
#include "forest/consistency.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "common/checked_arithmetic.hpp"
#include "forest/detector.hpp"
#include "forest/tree/traversal.hpp"

namespace ondrel::rcf {
namespace {

/// Whether the internal node's box, range_sum and mass are those rebuilt from its children.
bool node_rebuilds(const NodeArena& arena, const NodeSlot& in, const PointStore& store,
                   std::vector<float>& scratch) {
  // A child slot that is not live cannot be read, so the node fails before any child extent is
  // taken.
  if (!arena.is_live(in.left) || !arena.is_live(in.right)) return false;
  const std::size_t w = arena.width;
  const NodeExtent l = arena.extent_and_mass(in.left, store);
  const NodeExtent r = arena.extent_and_mass(in.right, store);
  // The merge below goes dimension by dimension over the arena's width, so a child extent of
  // another width cannot be compared with this node's box.
  if (l.min.size() != w || r.min.size() != w) return false;
  // scratch is laid out like a stored box, the w minima and then the w maxima, so one memcmp
  // compares the whole box.
  scratch.resize(2 * w);
  for (std::size_t i = 0; i < w; ++i) {
    scratch[i] = nan_min(l.min[i], r.min[i]);
    scratch[w + i] = nan_max(l.max[i], r.max[i]);
  }
  const float* box = arena.box_of(in);
  // Compared bit for bit, not with ==: -0.0 and +0.0 then differ, so the stored box must be
  // exactly what nan_min and nan_max give.
  if (std::memcmp(box, scratch.data(), 2 * w * sizeof(float)) != 0) return false;
  // nan_min and nan_max ignore a NaN on one side, so a NaN left in the box means both children had
  // NaN there; such a box is refused.
  for (std::size_t i = 0; i < 2 * w; ++i) {
    if (std::isnan(box[i])) return false;
  }
  // The sum is rebuilt with the same order of additions as range_sum_of and compared bit for bit,
  // so a stored sum that is only close fails.
  const double sum = range_sum_of({box, w}, {box + w, w});
  if (std::memcmp(&sum, &in.range_sum, sizeof sum) != 0) return false;
  // A mass sum that overflows 64 bits fails rather than wrapping round to match a small stored
  // mass.
  const std::optional<std::uint64_t> mass = checked_sum(l.mass, r.mass);
  return mass && *mass == in.mass;
}

/// Checks one tree's nodes and routing, and gathers its leaves as (row, mass), sorted.
bool tree_consistent(const RcfTree& tree, const PointStore& store,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>>& leaves,
                     std::vector<std::uint64_t>& stack, std::vector<float>& scratch) {
  const NodeArena& arena = tree.arena;
  // Cleared first, so an empty tree yields no leaves and its sampler must then hold no filled
  // slot.
  leaves.clear();
  if (tree.root == kNoNode) return true;
  if (store.dim() != tree.dims() || !arena.is_live(tree.root)) return false;
  stack.assign(1, tree.root);
  std::size_t visits = 0;
  while (!stack.empty()) {
    const std::uint64_t slot = stack.back();
    stack.pop_back();
    // A walk that visits more nodes than the arena has slots proves some node is reached twice,
    // through a cycle or a shared child; without this bound a cycle would never end.
    if (++visits > arena.size()) return false;
    const NodeSlot& node = arena.get(slot);
    if (node.is_internal()) {
      if (!node_rebuilds(arena, node, store, scratch)) return false;
      // Right is pushed before left so the left child is popped first; the order does not change
      // the result, since the leaves are sorted at the end.
      stack.push_back(node.right);
      stack.push_back(node.left);
      continue;
    }
    // A leaf of mass 0, or one naming a row beyond the store, is refused before that row is read.
    if (node.mass == 0 || node.point_idx() >= store.store.rows) return false;
    // The leaf must be the one its own row reaches, so that evicting the row removes it.
    const std::span<const float> x = store.row(node.point_idx());
    for (const float v : x) {
      if (std::isnan(v)) return false;
    }
    // Routing from the root with the leaf's own point must land on this very slot; steps is
    // bounded by the arena size for the same reason as visits.
    std::uint64_t at = tree.root;
    for (std::size_t steps = 0; arena.get(at).is_internal(); ++steps) {
      if (steps > arena.size()) return false;
      at = route(arena.get(at), x);
      if (!arena.is_live(at)) return false;
    }
    if (at != slot) return false;
    leaves.emplace_back(node.point_idx(), node.mass);
  }
  // The pairs are sorted by row and then by mass, so sampler_matches can walk them alongside the
  // sampler's sorted rows.
  std::sort(leaves.begin(), leaves.end());
  return true;
}

/// Whether the sampler's filled slots name exactly the leaves' rows, each as often as its mass.
bool sampler_matches(const Sampler& sampler,
                     const std::vector<std::pair<std::uint64_t, std::uint64_t>>& leaves,
                     std::vector<std::uint64_t>& rows) {
  // size counts the filled prefix of point_indices; a size beyond the list is refused before the
  // copy reads past it.
  if (sampler.size > sampler.point_indices.size()) return false;
  rows.assign(sampler.point_indices.begin(),
              sampler.point_indices.begin() + static_cast<std::ptrdiff_t>(sampler.size));
  std::sort(rows.begin(), rows.end());
  std::size_t k = 0;
  for (const auto& [row, mass] : leaves) {
    // Guards the inner loop from reading past rows. Example: leaves (3,2),(7,1) need sorted rows
    // of exactly [3,3,7]; [3,7,7] fails at k=1, and [3,3,7,9] fails the final check with 9 left
    // over.
    if (rows.size() - k < mass) return false;
    for (std::uint64_t m = 0; m < mass; ++m, ++k) {
      if (rows[k] != row) return false;
    }
  }
  return k == rows.size();
}

}  // namespace

bool is_self_consistent(const Forest& forest) {
  const PointStore& store = forest.point_store;
  if (forest.samplers.size() != forest.trees.size()) return false;
  // Both per-row lists must cover every row, so the final loop can index them by row.
  if (store.ref_count.size() != store.store.rows || store.occupied.size() != store.store.rows) {
    return false;
  }
  std::vector<std::uint64_t> counted(store.store.rows, 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> leaves;
  std::vector<std::uint64_t> stack;
  std::vector<std::uint64_t> rows;
  std::vector<float> scratch;
  for (std::size_t i = 0; i < forest.trees.size(); ++i) {
    if (!tree_consistent(forest.trees[i], store, leaves, stack, scratch)) return false;
    if (!sampler_matches(forest.samplers[i], leaves, rows)) return false;
    // After a match, rows equals the leaves' rows, each already checked to be below
    // store.store.rows, so it is in range for counted.
    for (const std::uint64_t row : rows) ++counted[row];
  }
  for (std::size_t row = 0; row < counted.size(); ++row) {
    // A row is occupied exactly when some slot names it: a row with ref_count 0 that is marked
    // occupied fails here.
    if (store.ref_count[row] != counted[row] || store.occupied[row] != (counted[row] > 0)) {
      return false;
    }
  }
  return true;
}

bool known_consistent(const Forest& forest) {
  ConsistencyMark::Value v = forest.consistency.get();
  // Only an unknown mark runs the full check; the result is stored so that later calls skip it.
  // Callers that race here each run the check and each store its result.
  if (v == ConsistencyMark::kUnknown) {
    v = is_self_consistent(forest) ? ConsistencyMark::kConsistent : ConsistencyMark::kInconsistent;
    forest.consistency.set(v);
  }
  return v == ConsistencyMark::kConsistent;
}

}  // namespace ondrel::rcf
