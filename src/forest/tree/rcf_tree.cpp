// RcfTree construction, the walks from the root, and the box refreshes along a walk.
#include "forest/tree/rcf_tree.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "common/checked_size.hpp"
#include "forest/kernels/four_lanes.hpp"
#include "forest/kernels/sixteen_lanes.hpp"
#include "forest/tree/traversal.hpp"

namespace ondrel::rcf {
namespace {

/// nan_min of a[0..4) and b[0..4) into lo, nan_max of c[0..4) and d[0..4) into hi, four lanes at
/// once: nan_min and nan_max only select one of their operands, so each lane holds exactly the
/// value of its own dimension.
inline void union_four(const float* a, const float* b, const float* c, const float* d, float* lo,
                       float* hi) {
  lanes::store4(lo, lanes::pick_extreme<true>(lanes::load4(a), lanes::load4(b)));
  lanes::store4(hi, lanes::pick_extreme<false>(lanes::load4(c), lanes::load4(d)));
}

/// The box at out (min, then max, width values each) = the left extent extended by the right
/// one, and its range_sum: the same values as copying the left box and extending it.
double union_into(float* __restrict out, std::size_t width, const NodeExtent& l,
                  const NodeExtent& r) {
  ONDREL_CHECK(l.min.size() == width && l.max.size() == width && r.min.size() == width &&
                   r.max.size() == width,
               "child extent of another width than the box");
  float* __restrict mn = out;
  float* __restrict mx = out + width;
  const float* __restrict a = l.min.data();
  const float* __restrict b = r.min.data();
  const float* __restrict c = l.max.data();
  const float* __restrict d = r.max.data();
  std::size_t i = 0;
  for (; i + 4 <= width; i += 4) union_four(a + i, b + i, c + i, d + i, mn + i, mx + i);
  for (; i < width; ++i) {
    mn[i] = nan_min(a[i], b[i]);
    mx[i] = nan_max(c[i], d[i]);
  }
  return range_sum_of({mn, width}, {mx, width});
}

/// The min side of child slot's extent (the max side follows at + W for a box, and is the same
/// values for a leaf, whose point is both).
template <std::size_t W>
inline const float* child_min(const NodeArena& arena, const NodeSlot& child, const PointStore& store,
                              const float** max_out) {
  if (child.is_internal()) {
    const float* box = arena.box_of(child);
    *max_out = box + W;
    return box;
  }
  const std::span<const float> row = store.row(child.point_idx());
  ONDREL_CHECK(row.size() == W, "child extent of another width than the box");
  *max_out = row.data();
  return row.data();
}

/// The box at out = the union of the extents (a, c) and (b, d), and its range_sum: union_into
/// with the width known to the compiler.
template <std::size_t W>
inline double union_fixed(float* __restrict out, const float* __restrict a,
                          const float* __restrict b, const float* __restrict c,
                          const float* __restrict d) {
  float lo_v[W];
  float hi_v[W];
  std::size_t i = 0;
  for (; i + 4 <= W; i += 4) union_four(a + i, b + i, c + i, d + i, lo_v + i, hi_v + i);
  for (; i < W; ++i) {
    lo_v[i] = nan_min(a[i], b[i]);
    hi_v[i] = nan_max(c[i], d[i]);
  }
  double sum = 0.0;
  for (std::size_t k = 0; k < W; ++k) {
    out[k] = lo_v[k];
    out[W + k] = hi_v[k];
    sum += static_cast<double>(hi_v[k] - lo_v[k]);
  }
  return sum;
}

/// The live record of slot index (NodeArena::get's checks, kept inline on this hot path).
inline NodeSlot& live_slot(NodeArena& arena, std::uint64_t index) {
  ONDREL_CHECK(index < arena.slots.size(), "node index out of range");
  NodeSlot& slot = arena.slots[index];
  ONDREL_CHECK(slot.kind != NodeKind::Freed, "accessed freed or uninitialized node");
  return slot;
}

/// refresh_path for boxes of W values: the same selections and the same range_sum order as
/// union_into, with the width known to the compiler.
template <std::size_t W>
void refresh_fixed(NodeArena& arena, std::span<const PathEntry> path, std::size_t k,
                   const PointStore& store) {
  for (std::size_t j = k; j-- > 0;) {
    const std::uint64_t slot = path[j].node;
    NodeSlot& in = live_slot(arena, slot);
    if (!in.is_internal()) continue;
    ONDREL_CHECK(in.left != slot && in.right != slot, "node is its own child");
    const NodeSlot& l = live_slot(arena, in.left);
    const NodeSlot& r = live_slot(arena, in.right);
    const float* lmax = nullptr;
    const float* rmax = nullptr;
    const float* lmin = child_min<W>(arena, l, store, &lmax);
    const float* rmin = child_min<W>(arena, r, store, &rmax);
    in.range_sum = union_fixed<W>(arena.box_of(in), lmin, rmin, lmax, rmax);
    in.mass = l.mass + r.mass;
  }
}

/// Grows the box at box (min, then max, w values each) to hold x, sixteen values at a time
/// where path allows; whether any value changed.
/// The boxes of a tree of Refresh::kUntilUnchanged and the points it takes hold no NaN.
bool grow_box(float* __restrict box, std::size_t w, const float* __restrict x, LanePath path) {
  if (sixteen_lanes_for(path, w)) return sixteen::grow_box(box, w, x);
  float* mn = box;
  float* mx = box + w;
  bool changed = false;
  std::size_t i = 0;
  for (; i + 4 <= w; i += 4) {
    const lanes::F4 v = lanes::load4(x + i);
    const lanes::F4 lo = lanes::load4(mn + i);
    const lanes::F4 hi = lanes::load4(mx + i);
    const lanes::F4 new_lo = lanes::pick_ordered<true>(lo, v);
    const lanes::F4 new_hi = lanes::pick_ordered<false>(hi, v);
    changed |= lanes::differ(new_lo, lo) | lanes::differ(new_hi, hi);
    lanes::store4(mn + i, new_lo);
    lanes::store4(mx + i, new_hi);
  }
  for (; i < w; ++i) {
    const float lo = nan_min(mn[i], x[i]);
    const float hi = nan_max(mx[i], x[i]);
    changed |= std::bit_cast<std::uint32_t>(lo) != std::bit_cast<std::uint32_t>(mn[i]) ||
               std::bit_cast<std::uint32_t>(hi) != std::bit_cast<std::uint32_t>(mx[i]);
    mn[i] = lo;
    mx[i] = hi;
  }
  return changed;
}

/// The box at box (min, then max, w values each) = the union of the two extents, as union_into
/// makes it; whether any value changed. The extents in a tree of Refresh::kUntilUnchanged hold
/// no NaN.
bool rebuild_box(float* __restrict box, std::size_t w, const NodeExtent& l, const NodeExtent& r,
                 LanePath path) {
  ONDREL_CHECK(l.min.size() == w && l.max.size() == w && r.min.size() == w && r.max.size() == w,
               "child extent of another width than the box");
  if (sixteen_lanes_for(path, w)) {
    return sixteen::rebuild_box(box, w, l.min.data(), l.max.data(), r.min.data(), r.max.data());
  }
  float* mn = box;
  float* mx = box + w;
  bool changed = false;
  std::size_t i = 0;
  for (; i + 4 <= w; i += 4) {
    const lanes::F4 new_lo =
        lanes::pick_ordered<true>(lanes::load4(&l.min[i]), lanes::load4(&r.min[i]));
    const lanes::F4 new_hi =
        lanes::pick_ordered<false>(lanes::load4(&l.max[i]), lanes::load4(&r.max[i]));
    changed |= lanes::differ(new_lo, lanes::load4(mn + i)) |
               lanes::differ(new_hi, lanes::load4(mx + i));
    lanes::store4(mn + i, new_lo);
    lanes::store4(mx + i, new_hi);
  }
  for (; i < w; ++i) {
    const float lo = nan_min(l.min[i], r.min[i]);
    const float hi = nan_max(l.max[i], r.max[i]);
    changed |= std::bit_cast<std::uint32_t>(lo) != std::bit_cast<std::uint32_t>(mn[i]) ||
               std::bit_cast<std::uint32_t>(hi) != std::bit_cast<std::uint32_t>(mx[i]);
    mn[i] = lo;
    mx[i] = hi;
  }
  return changed;
}

/// range_sum_of the box at box (min, then max, w values each) of a tree of
/// Refresh::kUntilUnchanged.
double box_range_sum(const float* box, std::size_t w, LanePath path) {
  if (sixteen_lanes_for(path, w)) return sixteen::range_sum(box, box + w, w);
  return range_sum_of({box, w}, {box + w, w});
}

}  // namespace

void RcfTree::prefetch_path(const LeafPath& walk) const {
  for (const PathEntry& e : walk.path) {
    if (e.node < arena.slots.size() && arena.slots[e.node].is_internal()) {
      arena.prefetch_box(arena.slots[e.node]);
    }
    if (e.sibling < arena.slots.size()) __builtin_prefetch(&arena.slots[e.sibling]);
  }
}

void RcfTree::prefetch_siblings(const LeafPath& walk, const PointStore& store) const {
  // Boxes narrower than a cache line belong to forests small enough to stay in the caches.
  if (2 * arena.width * sizeof(float) < kCacheLine) return;
  const std::size_t slots = arena.slots.size();
  const std::size_t row_bytes = store.store.cols * sizeof(float);
  for (const PathEntry& e : walk.path) {
    if (e.sibling >= slots) continue;
    const NodeSlot& sibling = arena.slots[e.sibling];
    if (sibling.is_internal()) {
      arena.prefetch_box(sibling);
    } else if (sibling.is_leaf() && sibling.point_idx() < store.store.rows && row_bytes > 0) {
      prefetch_lines(store.store.data.data() + sibling.point_idx() * store.store.cols,
                     row_bytes);
    }
  }
}

void RcfTree::shift_masses(const LeafPath& walk, std::size_t k, std::int64_t delta) {
  const std::vector<PathEntry>& path = walk.path;
  ONDREL_CHECK(k <= path.size(), "path prefix out of range");
  for (std::size_t j = 0; j < k; ++j) {
    NodeSlot& in = arena.internal(path[j].node);
    in.mass += static_cast<std::uint64_t>(delta);
  }
}

void RcfTree::grow_path(const LeafPath& walk, std::size_t k, std::span<const float> x,
                        LanePath lane_path) {
  const std::vector<PathEntry>& path = walk.path;
  ONDREL_CHECK(k <= path.size(), "path prefix out of range");
  const std::size_t w = arena.width;
  ONDREL_CHECK(x.size() == w, "point of another width than the boxes");
  // A box that already holds x leaves every box above it as it was: they hold it too.
  std::size_t j = k;
  while (j > 0) {
    NodeSlot& in = arena.internal(path[--j].node);
    ++in.mass;
    float* box = arena.box_of(in);
    if (!grow_box(box, w, x.data(), lane_path)) break;
    in.range_sum = box_range_sum(box, w, lane_path);
  }
  shift_masses(walk, j, 1);
}

void RcfTree::shrink_path(const LeafPath& walk, std::size_t k, const PointStore& store,
                          LanePath lane_path) {
  const std::vector<PathEntry>& path = walk.path;
  ONDREL_CHECK(k <= path.size(), "path prefix out of range");
  const std::size_t w = arena.width;
  // A box that comes out of its children as it was leaves every box above it as it was.
  std::size_t j = k;
  while (j > 0) {
    const std::uint64_t slot = path[--j].node;
    NodeSlot& in = arena.internal(slot);
    ONDREL_CHECK(in.left != slot && in.right != slot, "node is its own child");
    --in.mass;
    float* box = arena.box_of(in);
    if (!rebuild_box(box, w, arena.extent_and_mass(in.left, store),
                     arena.extent_and_mass(in.right, store), lane_path)) {
      break;
    }
    in.range_sum = box_range_sum(box, w, lane_path);
  }
  shift_masses(walk, j, -1);
}

RcfTree RcfTree::create(std::uint64_t capacity, std::uint64_t dims, std::uint64_t seed) {
  RcfTree tree;
  const std::optional<std::uint64_t> slots = arena_slots(capacity);
  ONDREL_CHECK(slots.has_value(), "validated config must have a valid tree-arena capacity");
  tree.arena.width = dims;
  tree.arena.reserve(*slots);
  tree.rng = Xoshiro256PlusPlus::seed_with_splitmix64(seed);
  return tree;
}

std::uint64_t RcfTree::path_to_leaf(std::span<const float> x, LeafPath& walk) const {
  walk.leaf = descend(*this, x, walk.path);
  return walk.leaf;
}

void RcfTree::refresh_path(const LeafPath& walk, std::size_t k, const PointStore& store) {
  const std::vector<PathEntry>& path = walk.path;
  ONDREL_CHECK(k <= path.size(), "path prefix out of range");
  switch (arena.width) {
    case 1: return refresh_fixed<1>(arena, path, k, store);
    case 2: return refresh_fixed<2>(arena, path, k, store);
    case 3: return refresh_fixed<3>(arena, path, k, store);
    case 4: return refresh_fixed<4>(arena, path, k, store);
    case 5: return refresh_fixed<5>(arena, path, k, store);
    case 6: return refresh_fixed<6>(arena, path, k, store);
    case 7: return refresh_fixed<7>(arena, path, k, store);
    case 8: return refresh_fixed<8>(arena, path, k, store);
    default: break;
  }
  for (std::size_t j = k; j-- > 0;) {
    const std::uint64_t slot = path[j].node;
    NodeSlot& in = arena.get(slot);
    if (!in.is_internal()) continue;
    ONDREL_CHECK(in.left != slot && in.right != slot, "node is its own child");
    const NodeExtent l = arena.extent_and_mass(in.left, store);
    const NodeExtent r = arena.extent_and_mass(in.right, store);
    in.range_sum = union_into(arena.box_of(in), arena.width, l, r);
    in.mass = l.mass + r.mass;
  }
}

void locate_each(std::span<LeafWalk> walks) {
  for (LeafWalk& w : walks) {
    w.walk->path.clear();
    w.walk->leaf = w.tree->root;
  }
  // As descend, one level per walk and round; each round asks for the slot the next one reads.
  // A walk at its leaf gives its place to the last one still going.
  std::size_t n = walks.size();
  while (n > 0) {
    for (std::size_t k = 0; k < n;) {
      LeafWalk& w = walks[k];
      const NodeArena& arena = w.tree->arena;
      LeafPath& walk = *w.walk;
      const NodeSlot& in = arena.get(walk.leaf);
      if (!in.is_internal()) {
        std::swap(walks[k], walks[--n]);
        continue;
      }
      const std::uint64_t next = route(in, w.x);
      walk.path.push_back({walk.leaf, next == in.left ? in.right : in.left});
      ONDREL_CHECK(walk.path.size() <= arena.size(), "tree walk longer than the arena: not a tree");
      walk.leaf = next;
      if (next < arena.slots.size()) {
        const char* at = reinterpret_cast<const char*>(&arena.slots[next]);
        __builtin_prefetch(at);
        __builtin_prefetch(at + sizeof(NodeSlot) - 1);
      }
      ++k;
    }
  }
}

}  // namespace ondrel::rcf
