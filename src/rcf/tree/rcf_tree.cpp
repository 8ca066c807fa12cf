// RcfTree construction and the walks from the root.
#include "rcf/tree/rcf_tree.hpp"

#include <algorithm>

#include "rcf/checked_size.hpp"
#include "rcf/tree/traversal.hpp"

namespace ondrel::rcf {
namespace {

/// box = the box of the left extent extended by the right one (over the shorter lists), with
/// range_sum recomputed: the same values as copying the left box and extending it.
void union_into(BoundingBox& box, std::span<const float> lmin, std::span<const float> lmax,
                std::span<const float> rmin, std::span<const float> rmax) {
  // The fast path needs all five spans (the four extents and the box's two sides) to have one
  // length n; any other mix takes the fallback below.
  const std::size_t n = lmin.size();
  if (lmax.size() == n && rmin.size() == n && rmax.size() == n && box.min.size() == n &&
      box.max.size() == n) [[likely]] {
    // __restrict promises that the box's sides share no storage with the four extents, so callers
    // must never pass spans into box.min or box.max themselves.
    float* __restrict mn = box.min.data();
    float* __restrict mx = box.max.data();
    const float* __restrict a = lmin.data();
    const float* __restrict b = rmin.data();
    const float* __restrict c = lmax.data();
    const float* __restrict d = rmax.data();
    for (std::size_t i = 0; i < n; ++i) {
      mn[i] = nan_min(a[i], b[i]);
      mx[i] = nan_max(c[i], d[i]);
    }
    // range_sum is recomputed from the new sides, because a union can only widen the box and any
    // cached sum is stale.
    box.range_sum = range_sum_of(box.min, box.max);
    return;
  }
  // Fallback for mismatched lengths: copy the left extent, then extend it by the right one. This
  // gives the same values the fast loop would.
  box.min.assign(lmin.begin(), lmin.end());
  box.max.assign(lmax.begin(), lmax.end());
  box.extend_min_max(rmin, rmax);
  box.recompute_range_sum();
}

}  // namespace

RcfTree RcfTree::create(std::uint64_t capacity, std::uint64_t dims, std::uint64_t seed) {
  RcfTree tree;
  std::uint64_t doubled = 0;
  std::uint64_t slots = 0;
  // The arena needs 2 * capacity + 4 slots, for example 516 for a capacity of 256. Either step
  // overflowing 64 bits fails the check before anything is allocated.
  ONDREL_CHECK(
      !__builtin_mul_overflow(capacity, 2, &doubled) && !__builtin_add_overflow(doubled, 4, &slots),
      "validated config must have a valid tree-arena capacity");
  detail::ensure_allocatable(tree.arena.nodes, slots);
  // Reserving every slot up front lets the nodes vector grow to that size without reallocating.
  tree.arena.nodes.reserve(slots);
  // The generator is derived from seed alone, so one seed gives one stream.
  tree.rng = Xoshiro256PlusPlus::seed_with_splitmix64(seed);
  tree.dims = dims;
  return tree;
}

std::uint64_t RcfTree::path_to_leaf(std::span<const float> x) { return descend(*this, x, path); }

// Unlike locate_for_delete, this const walk records no path. It only finds the leaf and refuses a
// leaf whose mass is already 0.
Result<std::uint64_t> RcfTree::find_leaf_of(std::uint64_t row, const PointStore& store) const {
  if (root == kNoNode) return fail(DetectorError::runtime("cannot delete from an empty tree"));
  const std::span<const float> x = store.row(row);
  std::uint64_t slot = root;
  std::size_t steps = 0;
  while (true) {
    const Node& node = arena.get(slot);
    const Node::Internal* in = node.as_internal();
    if (in == nullptr) break;
    slot = route(*in, x);
    ++steps;
    // A real tree is never deeper than its node count, so more steps than nodes means the links
    // form a loop.
    ONDREL_CHECK(steps <= arena.nodes.size(), "tree walk longer than the arena: not a tree");
  }
  if (arena.get(slot).leaf().mass == 0) {
    return fail(DetectorError::runtime("leaf mass is already 0"));
  }
  return slot;
}

// Fills path through path_to_leaf, leaving the root-to-leaf entries that refresh_path reads
// afterwards.
Result<std::uint64_t> RcfTree::locate_for_delete(std::uint64_t row, const PointStore& store) {
  if (root == kNoNode) return fail(DetectorError::runtime("cannot delete from an empty tree"));
  const std::uint64_t slot = path_to_leaf(store.row(row));
  if (arena.get(slot).leaf().mass == 0) {
    return fail(DetectorError::runtime("leaf mass is already 0"));
  }
  return slot;
}

// Visits path[k-1] down to path[0], deepest first, so each parent is rebuilt from children already
// refreshed. For k = 3 the order is 2, 1, 0; k = 0 changes nothing.
void RcfTree::refresh_path(std::size_t k, const PointStore& store) {
  ONDREL_CHECK(k <= path.size(), "path prefix out of range");
  for (std::size_t j = k; j-- > 0;) {
    const std::uint64_t slot = path[j].node;
    Node::Internal* in = arena.get(slot).as_internal();
    if (in == nullptr) continue;
    ONDREL_CHECK(in->left != slot && in->right != slot, "node is its own child");
    const NodeExtent l = arena.extent_and_mass(in->left, store);
    const NodeExtent r = arena.extent_and_mass(in->right, store);
    union_into(in->bbox, l.min, l.max, r.min, r.max);
    in->mass = l.mass + r.mass;
  }
}

}  // namespace ondrel::rcf
