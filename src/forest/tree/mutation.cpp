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

/// The site of a cut found at level l of the search along walk (level 0 is the leaf itself,
/// level l the l-th ancestor of the leaf).
SplitSite site_at_level(const LeafPath& walk, std::size_t l, Cut cut) {
  const std::vector<PathEntry>& path = walk.path;
  const std::size_t n = path.size();
  const std::uint64_t node = l == 0 ? walk.leaf : path[n - l].node;
  const std::uint64_t parent = l == n ? kNoNode : path[n - l - 1].node;
  return SplitSite{node, parent, n - l, cut};
}

/// The draws of the levels a search skips once x lies inside a level's box: the search takes
/// one per level, used or not.
void skip_levels(Xoshiro256PlusPlus& rng, std::size_t from, std::size_t n) {
  for (std::size_t rest = from; rest < n; ++rest) rng.next_u64();
}

using lanes::F4;
using lanes::I4;
using lanes::load4;

/// The cut search of insert for points of 4 values, the box held in registers: the same draws,
/// spans, cut and separation test as Cut::search_level, level by level.
std::optional<SplitSite> search_four(RcfTree& tree, const float* xp, const float* leaf_values,
                                     const LeafPath& walk, const PointStore& store) {
  const std::vector<PathEntry>& path = walk.path;
  const std::size_t n = path.size();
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
      skip_levels(tree.rng, l, n);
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
        site = site_at_level(walk, l, Cut{static_cast<std::uint64_t>(dim), value});
      }
    }
    if (l < n) {
      const auto [slo, shi] = tree.arena.extent_of(path[n - 1 - l].sibling, store);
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
                                       std::span<const float> leaf_values, const LeafPath& walk,
                                       LanePath lane_path, CutSearchRoom& room) {
  const std::vector<PathEntry>& path = walk.path;
  const std::size_t n = path.size();
  NodeArena& arena = tree.arena;
  ONDREL_CHECK(arena.width == x.size() && leaf_values.size() == x.size(),
               "point of another width than the boxes");
  const auto level_box = [&](std::size_t l) -> std::pair<const float*, const float*> {
    if (l == 0) return {leaf_values.data(), leaf_values.data()};
    const float* box = arena.box_of(arena.internal(path[n - l].node));
    return {box, box + arena.width};
  };
  std::vector<double>& draws = room.draws;
  draws.clear();
  std::size_t outside = 0;
  for (std::size_t l = 0; l <= n; ++l) {
    draws.push_back(uniform_unit_f64(tree.rng));
    const auto [mn, mx] = level_box(l);
    if (!Cut::lies_outside(mn, mx, x, lane_path)) {
      skip_levels(tree.rng, l, n);
      break;
    }
    outside = l + 1;
  }
  room.spans.resize(x.size());
  for (std::size_t l = outside; l-- > 0;) {
    const auto [mn, mx] = level_box(l);
    // Most levels cannot separate x, which a cheap bound shows without the search's long sums.
    if (!Cut::may_separate(mn, mx, x, draws[l], lane_path)) continue;
    std::optional<Cut> cut;
    Cut::search_level(mn, mx, x, draws[l], room.spans.data(), &cut, true, lane_path);
    if (cut) return site_at_level(walk, l, *cut);
  }
  return std::nullopt;
}

/// The cut search of insert as the definition states it, for any tree: the box of level l grows
/// from the leaf's point by the extents of the walk's siblings, bottom-up.
std::optional<SplitSite> search_boxes(RcfTree& tree, std::span<const float> x,
                                      std::span<const float> leaf_values, const LeafPath& walk,
                                      const PointStore& store, CutSearchRoom& room) {
  const std::vector<PathEntry>& path = walk.path;
  const std::size_t n = path.size();
  std::optional<SplitSite> site;
  room.box.assign_point(leaf_values);
  for (std::size_t l = 0; l <= n; ++l) {
    const double u = uniform_unit_f64(tree.rng);
    std::optional<Cut> cut;
    if (!Cut::search_level(room.box, x, u, room.spans, &cut)) {
      skip_levels(tree.rng, l, n);
      break;
    }
    if (cut) site = site_at_level(walk, l, *cut);
    if (l < n) {
      const auto [lo, hi] = tree.arena.extent_of(path[n - 1 - l].sibling, store);
      room.box.extend_min_max(lo, hi);
    }
  }
  return site;
}

/// Where no cut separates x from the leaf's point: a cut at the first dimension in which they
/// differ by more than kCopyTolerance, below the leaf; none when x counts as a copy.
std::optional<SplitSite> split_of_near_copy(std::uint64_t dims, std::span<const float> x,
                                            std::span<const float> leaf_values,
                                            const LeafPath& walk) {
  const std::size_t n = walk.path.size();
  const std::size_t dims_here =
      std::min({static_cast<std::size_t>(dims), x.size(), leaf_values.size()});
  for (std::size_t i = 0; i < dims_here; ++i) {
    if (std::fabs(x[i] - leaf_values[i]) > kCopyTolerance) {
      const std::uint64_t parent = n == 0 ? kNoNode : walk.path[n - 1].node;
      return SplitSite{walk.leaf, parent, n, Cut{i, nan_min(leaf_values[i], x[i])}};
    }
  }
  return std::nullopt;
}

/// Bottom-up over the walk: level l's box is the subtree of the l-th ancestor of the leaf. The
/// highest level whose cut separates x from its box is where x branches off. The boxes grow
/// with l, so once x lies inside one no higher level can separate it; those levels only take
/// their draws. Each search gives the same site and draws; the fastest one the tree allows runs.
std::optional<SplitSite> find_split(RcfTree& tree, std::span<const float> x,
                                    std::span<const float> leaf_values, const LeafPath& walk,
                                    const Mutation& how) {
  std::optional<SplitSite> site;
  if (tree.arena.width == 4 && x.size() == 4 && leaf_values.size() == 4) {
    site = search_four(tree, x.data(), leaf_values.data(), walk, how.store);
  } else if (how.refresh == Refresh::kUntilUnchanged) {
    site = search_stored(tree, x, leaf_values, walk, how.lane_path, how.room);
  } else {
    site = search_boxes(tree, x, leaf_values, walk, how.store, how.room);
  }
  if (!site) site = split_of_near_copy(tree.dims(), x, leaf_values, walk);
  return site;
}

/// The box of a new internal node at out (min, then max, w values each): the extent of the node
/// it splits off from, extended by x; returns its range_sum.
double split_box(float* box, std::size_t w, const NodeExtent& split, std::span<const float> x) {
  ONDREL_CHECK(split.min.size() == w && split.max.size() == w && x.size() == w,
               "split extent of another width than the box");
  std::size_t i = 0;
  for (; i + 4 <= w; i += 4) {
    const F4 v = load4(&x[i]);
    lanes::store4(box + i, lanes::pick_extreme<true>(load4(&split.min[i]), v));
    lanes::store4(box + w + i, lanes::pick_extreme<false>(load4(&split.max[i]), v));
  }
  for (; i < w; ++i) {
    box[i] = nan_min(split.min[i], x[i]);
    box[w + i] = nan_max(split.max[i], x[i]);
  }
  return range_sum_of({box, w}, {box + w, w});
}

/// One more copy of the point of walk's leaf: no box changes.
void raise_leaf(RcfTree& tree, const LeafPath& walk, const Mutation& how) {
  ++tree.arena.leaf(walk.leaf).mass;
  if (how.refresh == Refresh::kUntilUnchanged) return tree.shift_masses(walk, walk.path.size(), 1);
  tree.refresh_path(walk, walk.path.size(), how.store);
}

/// Puts a new leaf of row (values x) beside the site's node, under a new internal node of the
/// site's cut.
void split_at(RcfTree& tree, std::uint64_t row, std::span<const float> x, const SplitSite& site,
              const LeafPath& walk, const Mutation& how) {
  NodeArena& arena = tree.arena;
  const std::uint64_t new_leaf = arena.alloc_leaf(row, 1);
  const Cut cut = site.cut;
  ONDREL_CHECK(cut.dim < x.size(), "cut dimension out of range");
  const bool goes_left = x[cut.dim] <= cut.value;
  const std::uint64_t mass = arena.get(site.node).mass + 1;
  const std::uint64_t internal = arena.alloc_internal(
      goes_left ? new_leaf : site.node, goes_left ? site.node : new_leaf, cut.dim, cut.value, mass);
  NodeSlot& made = arena.get(internal);
  made.range_sum =
      split_box(arena.box_of(made), arena.width, arena.extent_and_mass(site.node, how.store), x);
  if (site.parent == kNoNode) {
    tree.root = internal;
  } else {
    replace_child(arena.internal(site.parent), site.node, internal);
  }
  if (how.refresh == Refresh::kUntilUnchanged) {
    return tree.grow_path(walk, site.kept, x, how.lane_path);
  }
  tree.refresh_path(walk, site.kept, how.store);
}

}  // namespace

Status RcfTree::deletable(const LeafPath& walk) const {
  if (is_empty()) return fail(DetectorError::runtime("cannot delete from an empty tree"));
  if (arena.leaf(walk.leaf).mass == 0) {
    return fail(DetectorError::runtime("leaf mass is already 0"));
  }
  return {};
}

void RcfTree::delete_located(const LeafPath& walk, const Mutation& how) {
  const std::vector<PathEntry>& path = walk.path;
  const std::size_t n = path.size();
  --tree_mass;
  NodeSlot& leaf = arena.leaf(walk.leaf);
  if (leaf.mass >= 2) {
    --leaf.mass;
    // No box changes: the leaf's point stays.
    if (how.refresh == Refresh::kUntilUnchanged) return shift_masses(walk, n, -1);
    return refresh_path(walk, n, how.store);
  }
  if (n == 0) {
    arena.free_slot(walk.leaf);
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
  arena.free_slot(walk.leaf);
  arena.free_slot(parent);
  if (how.refresh == Refresh::kUntilUnchanged) {
    return shrink_path(walk, n - 1, how.store, how.lane_path);
  }
  refresh_path(walk, n - 1, how.store);
}

std::uint64_t RcfTree::insert(std::uint64_t row, const LeafPath& walk, const Mutation& how) {
  if (is_empty()) {
    root = arena.alloc_leaf(row, 1);
    tree_mass = 1;
    return row;
  }
  const std::span<const float> x = how.store.row(row);
  ++tree_mass;
  const std::uint64_t leaf_row = arena.leaf(walk.leaf).point_idx();
  if (how.store.row_equals(leaf_row, x)) {
    raise_leaf(*this, walk, how);
    return leaf_row;
  }
  const std::optional<SplitSite> site = find_split(*this, x, how.store.row(leaf_row), walk, how);
  if (!site) {
    raise_leaf(*this, walk, how);
    return leaf_row;
  }
  split_at(*this, row, x, *site, walk, how);
  return row;
}

}  // namespace ondrel::rcf
