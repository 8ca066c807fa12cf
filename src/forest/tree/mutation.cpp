// RcfTree deletion and insertion: the bottom-up random cut search and the split.
#include <algorithm>
#include <cmath>
#include <optional>

#include "forest/kernels/four_lanes.hpp"
#include "forest/tree/cut.hpp"
#include "forest/tree/rcf_tree.hpp"

namespace ondrel::rcf {
namespace {

/// Differences at or below this (2^-23) make two points copies of each other when no cut can
/// separate them.
constexpr float kCopyTolerance = 1.1920929e-7f;

/// Makes child_was's parent refer to child_now instead.
void replace_child(NodeSlot& parent, std::uint64_t child_was, std::uint64_t child_now) {
  if (parent.left == child_was) {
    parent.left = child_now;
  } else {
    parent.right = child_now;
  }
}

/// Where a new point branches off: the node it becomes the sibling of, that node's parent, and
/// the length of the path prefix above them.
struct SplitSite {
  std::uint64_t node = kNoNode;
  std::uint64_t parent = kNoNode;
  std::size_t kept = 0;
  Cut cut;
};

using lanes::F4;
using lanes::I4;
using lanes::load4;

/// The cut search of insert for points of 4 values, the box held in registers: the same draws,
/// spans, cut and separation test as Cut::search_level, level by level.
std::optional<SplitSite> search_four(RcfTree& tree, const float* xp, const float* leaf_values,
                                     std::uint64_t leaf_slot, const PointStore& store) {
  const std::size_t n = tree.path.size();
  std::optional<SplitSite> site;
  const F4 x = load4(xp);
  F4 mn = load4(leaf_values);
  F4 mx = mn;
  for (std::size_t l = 0; l <= n; ++l) {
    const double u = uniform_unit_f64(tree.rng);
    const I4 out_mask = (x < mn) | (x > mx);
    const F4 lo = lanes::pick_extreme<true>(mn, x);
    const F4 hi = lanes::pick_extreme<false>(mx, x);
    const F4 sp = hi - lo;
    double total = 0.0;
    for (int i = 0; i < 4; ++i) total += static_cast<double>(sp[i]);
    if ((out_mask[0] | out_mask[1] | out_mask[2] | out_mask[3]) == 0) {
      for (std::size_t rest = l; rest < n; ++rest) tree.rng.next_u64();
      break;
    }
    if (total != 0.0) {
      float spans[4];
      __builtin_memcpy(spans, &sp, sizeof spans);
      const auto [dim, offset] = locate_cut(spans, 4, u * total);
      const float lo_d = lo[dim];
      const float upper = nan_max(next_down_f32(hi[dim]), lo_d);
      float value = lo_d + static_cast<float>(offset);
      if (value < lo_d) value = lo_d;
      if (value > upper) value = upper;
      if ((value < mn[dim] && x[dim] <= value) || (value < x[dim] && mx[dim] <= value)) {
        const std::uint64_t node = l == 0 ? leaf_slot : tree.path[n - l].node;
        const std::uint64_t parent = l == n ? kNoNode : tree.path[n - l - 1].node;
        site = SplitSite{node, parent, n - l, Cut{static_cast<std::uint64_t>(dim), value}};
      }
    }
    if (l < n) {
      const auto [slo, shi] = tree.arena.extent_of(tree.path[n - 1 - l].sibling, store);
      ONDREL_CHECK(slo.size() == 4 && shi.size() == 4, "sibling extent of another width");
      mn = lanes::pick_extreme<true>(mn, load4(slo.data()));
      mx = lanes::pick_extreme<false>(mx, load4(shi.data()));
    }
  }
  return site;
}

/// The cut search of insert in a tree of Refresh::kUntilUnchanged, where the box of level l is
/// the stored box of the node of path[n - l] (the leaf's point at level 0): the levels at which
/// x lies outside are found bottom-up, taking the same draws as the search; then the cuts are
/// tried from the highest of them down, and the first that separates is the one the search
/// would have remembered last.
std::optional<SplitSite> search_stored(RcfTree& tree, std::span<const float> x,
                                       std::span<const float> leaf_values,
                                       std::uint64_t leaf_slot, LanePath lane_path) {
  const std::size_t n = tree.path.size();
  NodeArena& arena = tree.arena;
  ONDREL_CHECK(arena.width == x.size() && leaf_values.size() == x.size(),
               "point of another width than the boxes");
  const auto level_box = [&](std::size_t l) -> std::pair<const float*, const float*> {
    if (l == 0) return {leaf_values.data(), leaf_values.data()};
    const float* box = arena.box_of(arena.internal(tree.path[n - l].node));
    return {box, box + arena.width};
  };
  // The draws, one per level, in the tree's buffer (updates hold the forest alone).
  std::vector<double>& draws = tree.search_draws;
  draws.clear();
  std::size_t outside = 0;
  for (std::size_t l = 0; l <= n; ++l) {
    draws.push_back(uniform_unit_f64(tree.rng));
    const auto [mn, mx] = level_box(l);
    if (!Cut::lies_outside(mn, mx, x, lane_path)) {
      for (std::size_t rest = l; rest < n; ++rest) tree.rng.next_u64();
      break;
    }
    outside = l + 1;
  }
  tree.search_spans.resize(x.size());
  for (std::size_t l = outside; l-- > 0;) {
    const auto [mn, mx] = level_box(l);
    // Most levels cannot separate x, which a cheap bound shows without the search's long sums.
    if (!Cut::may_separate(mn, mx, x, draws[l], lane_path)) continue;
    std::optional<Cut> cut;
    Cut::search_level(mn, mx, x, draws[l], tree.search_spans.data(), &cut, true, lane_path);
    if (cut) {
      const std::uint64_t node = l == 0 ? leaf_slot : tree.path[n - l].node;
      const std::uint64_t parent = l == n ? kNoNode : tree.path[n - l - 1].node;
      return SplitSite{node, parent, n - l, *cut};
    }
  }
  return std::nullopt;
}

}  // namespace

void RcfTree::delete_located(std::uint64_t leaf_slot, const PointStore& store, Refresh refresh,
                             LanePath lane_path) {
  const std::size_t n = path.size();
  --tree_mass;
  NodeSlot& leaf = arena.leaf(leaf_slot);
  if (leaf.mass >= 2) {
    --leaf.mass;
    // No box changes: the leaf's point stays.
    if (refresh == Refresh::kUntilUnchanged) {
      shift_masses(n, -1);
    } else {
      refresh_path(n, store);
    }
    return;
  }
  if (n == 0) {
    arena.free_slot(leaf_slot);
    root = kNoNode;
    return;
  }
  const std::uint64_t parent = path[n - 1].node;
  const std::uint64_t sibling = path[n - 1].sibling;
  if (n == 1) {
    root = sibling;
  } else {
    replace_child(arena.internal(path[n - 2].node), parent, sibling);
  }
  arena.free_slot(leaf_slot);
  arena.free_slot(parent);
  if (refresh == Refresh::kUntilUnchanged) {
    shrink_path(n - 1, store, lane_path);
  } else {
    refresh_path(n - 1, store);
  }
}

std::uint64_t RcfTree::insert(std::uint64_t row, const PointStore& store, Refresh refresh,
                              LanePath lane_path) {
  if (root == kNoNode) {
    root = arena.alloc_leaf(row, 1);
    tree_mass = 1;
    return row;
  }
  const std::uint64_t leaf_slot = path_to_leaf(store.row(row));
  // The cut search and the box updates read the path's boxes next: asked for all at once, their
  // loads overlap.
  if (refresh == Refresh::kUntilUnchanged) prefetch_path();
  return insert_at_leaf(row, store, leaf_slot, refresh, lane_path);
}

std::uint64_t RcfTree::insert_at_leaf(std::uint64_t row, const PointStore& store,
                                      std::uint64_t leaf_slot, Refresh refresh,
                                      LanePath lane_path) {
  // Where the point only raises a leaf's mass, no box changes.
  const auto raise_leaf = [&](std::uint64_t slot, std::size_t n) {
    ++arena.leaf(slot).mass;
    if (refresh == Refresh::kUntilUnchanged) {
      shift_masses(n, 1);
    } else {
      refresh_path(n, store);
    }
  };
  ONDREL_CHECK(root != kNoNode, "insert at a leaf of an empty tree");
  const std::span<const float> x = store.row(row);
  const std::size_t n = path.size();
  ++tree_mass;
  const std::uint64_t leaf_row = arena.leaf(leaf_slot).point_idx();
  if (store.row_equals(leaf_row, x)) {
    raise_leaf(leaf_slot, n);
    return leaf_row;
  }

  // Bottom-up over the path: level l's box is the subtree of the l-th ancestor of the leaf. The
  // highest level whose cut separates x from its box is where x branches off. The boxes grow
  // with l, so once x lies inside one no higher level can separate it; those levels only take
  // their draws.
  std::optional<SplitSite> site;
  const std::span<const float> leaf_values = store.row(leaf_row);
  const bool four = arena.width == 4 && x.size() == 4 && leaf_values.size() == 4;
  const bool stored = !four && refresh == Refresh::kUntilUnchanged;
  if (four) {
    site = search_four(*this, x.data(), leaf_values.data(), leaf_slot, store);
  } else if (stored) {
    site = search_stored(*this, x, leaf_values, leaf_slot, lane_path);
  } else {
    search_box.assign_point(leaf_values);
  }
  for (std::size_t l = 0; !four && !stored && l <= n; ++l) {
    const double u = uniform_unit_f64(rng);
    std::optional<Cut> cut;
    if (!Cut::search_level(search_box, x, u, search_spans, &cut)) {
      for (std::size_t rest = l; rest < n; ++rest) rng.next_u64();
      break;
    }
    if (cut) {
      const std::uint64_t node = l == 0 ? leaf_slot : path[n - l].node;
      const std::uint64_t parent = l == n ? kNoNode : path[n - l - 1].node;
      site = SplitSite{node, parent, n - l, *cut};
    }
    if (l < n) {
      const auto [lo, hi] = arena.extent_of(path[n - 1 - l].sibling, store);
      search_box.extend_min_max(lo, hi);
    }
  }
  if (!site) {
    const std::size_t dims_here =
        std::min({static_cast<std::size_t>(dims()), x.size(), leaf_values.size()});
    for (std::size_t i = 0; i < dims_here; ++i) {
      if (std::fabs(x[i] - leaf_values[i]) > kCopyTolerance) {
        const std::uint64_t parent = n == 0 ? kNoNode : path[n - 1].node;
        site = SplitSite{leaf_slot, parent, n, Cut{i, nan_min(leaf_values[i], x[i])}};
        break;
      }
    }
  }
  if (!site) {
    raise_leaf(leaf_slot, n);
    return leaf_row;
  }

  const std::uint64_t new_leaf = arena.alloc_leaf(row, 1);
  const Cut cut = site->cut;
  ONDREL_CHECK(cut.dim < x.size(), "cut dimension out of range");
  const bool goes_left = x[cut.dim] <= cut.value;
  const std::uint64_t mass = arena.get(site->node).mass + 1;
  const std::uint64_t internal =
      arena.alloc_internal(goes_left ? new_leaf : site->node, goes_left ? site->node : new_leaf,
                           cut.dim, cut.value, mass);
  // The new node's box: the extent of the node it splits off from, extended by x.
  const auto [smin, smax] = arena.extent_of(site->node, store);
  const std::size_t w = arena.width;
  ONDREL_CHECK(smin.size() == w && smax.size() == w && x.size() == w,
               "split extent of another width than the box");
  NodeSlot& made = arena.get(internal);
  float* box = arena.box_of(made);
  std::size_t i = 0;
  for (; i + 4 <= w; i += 4) {
    const F4 v = load4(&x[i]);
    lanes::store4(box + i, lanes::pick_extreme<true>(load4(&smin[i]), v));
    lanes::store4(box + w + i, lanes::pick_extreme<false>(load4(&smax[i]), v));
  }
  for (; i < w; ++i) {
    box[i] = nan_min(smin[i], x[i]);
    box[w + i] = nan_max(smax[i], x[i]);
  }
  made.range_sum = range_sum_of({box, w}, {box + w, w});
  if (site->parent == kNoNode) {
    root = internal;
  } else {
    replace_child(arena.internal(site->parent), site->node, internal);
  }
  if (refresh == Refresh::kUntilUnchanged) {
    grow_path(site->kept, x, lane_path);
  } else {
    refresh_path(site->kept, store);
  }
  return row;
}

}  // namespace ondrel::rcf
