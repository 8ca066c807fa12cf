// The read-only query walks of one tree: score, density, near neighbours and imputation.
#include "forest/tree/traversal.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "common/math/correctly_rounded.hpp"
#include "common/thread_buffers.hpp"
#include "forest/kernels/eight_lanes.hpp"
#include "forest/kernels/four_lanes.hpp"
#include "forest/kernels/gap_terms.hpp"
#include "forest/kernels/sixteen_lanes.hpp"

namespace ondrel::rcf {
namespace {

/// gap_to_box of a box whose sides hold at least q.size() values, inlined into the walks.
[[gnu::always_inline]] inline float gap_within(const float* lo, const float* hi,
                                               std::span<const float> q) {
  // Whether q lies below, above or inside a box's side is unpredictable, so the term is chosen
  // by masks rather than branches. Every term is positive or the +0.0 of an inside side, and
  // adding +0.0 to a sum that is never -0.0 changes nothing: the sum is bit for bit the one of
  // adding only the outside terms.
  float gap = 0.0f;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const float v = q[i];
    const std::uint32_t is_below = 0U - static_cast<std::uint32_t>(v < lo[i]);
    const std::uint32_t is_above = (0U - static_cast<std::uint32_t>(v > hi[i])) & ~is_below;
    const std::uint32_t term = (std::bit_cast<std::uint32_t>(lo[i] - v) & is_below) |
                               (std::bit_cast<std::uint32_t>(v - hi[i]) & is_above);
    gap += std::bit_cast<float>(term);
  }
  return gap;
}

/// gap_to_box, inlined into the walks.
[[gnu::always_inline]] inline float gap_of(const float* lo, const float* hi, std::size_t width,
                                           std::span<const float> q) {
  ONDREL_CHECK(width >= q.size(), "bounding box shorter than the query");
  return gap_within(lo, hi, q);
}

/// Sum of |q[i] - row[i]| over the shorter of the two, skipping the positions set in missing:
/// each difference in 32 bits, widened, added in index order from -0.0.
double l1_distance(std::span<const float> q, std::span<const float> row,
                   std::span<const std::uint8_t> missing) {
  std::size_t n = q.size() < row.size() ? q.size() : row.size();
  if (!missing.empty() && missing.size() < n) n = missing.size();
  double sum = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!missing.empty() && missing[i] != 0) continue;
    sum += static_cast<double>(std::fabs(q[i] - row[i]));
  }
  return sum;
}

/// The separation probability of q at an internal node of arena.
[[gnu::always_inline]] inline double separation_at(const NodeArena& arena, const NodeSlot& node,
                                                   std::span<const float> q) {
  const float* box = arena.box_of(node);
  return separation_probability(gap_of(box, box + arena.width, arena.width, q), node.range_sum);
}

/// The gaps of the walks' pending boxes in the plain descent, kept between calls.
std::vector<float>& thread_gaps() {
  thread_local std::vector<float> gaps;
  return gaps;
}
const ThreadBufferListing thread_gaps_listing([] { thread_gaps(); });

/// Counts a node visit of an explicit-stack walk; more visits than slots means the links loop.
void count_visit(std::size_t& visits, const RcfTree& tree) {
  ++visits;
  ONDREL_CHECK(visits <= tree.arena.size(), "tree walk longer than the arena: not a tree");
}

}  // namespace

float gap_to_box(const BoundingBox& box, std::span<const float> q) {
  return gap_to_box(box.min, box.max, q);
}

float gap_to_box(std::span<const float> min, std::span<const float> max, std::span<const float> q) {
  return gap_of(min.data(), max.data(), min.size() < max.size() ? min.size() : max.size(), q);
}

namespace {

using Floats4 = lanes::F4;
using lanes::load4;

/// A query of N values held by value, so that a walk keeps it in registers while it stores its
/// steps; the gap loop of a fixed length unrolls.
template <std::size_t N>
struct QueryValues {
  std::array<float, N> v;

  explicit QueryValues(std::span<const float> q) { std::memcpy(v.data(), q.data(), sizeof v); }
  static constexpr std::size_t size() { return N; }
  static constexpr std::size_t width(const TreeWalk& /*walk*/) { return N; }
  float operator[](std::size_t i) const { return v[i]; }
  /// gap_within of the box with sides lo and hi. Every term is positive or +0.0, so starting
  /// the sum at the first term rather than at 0.0 gives the same bits.
  [[gnu::always_inline]] float gap(const float* lo, const float* hi) const {
    if constexpr (N % 4 == 0) {
      float gap = 0.0f;
      for (std::size_t b = 0; b < N; b += 4) {
        const Floats4 t = gap_terms4(load4(v.data() + b), load4(lo + b), load4(hi + b));
        gap = b == 0 ? t[0] : gap + t[0];
        gap += t[1];
        gap += t[2];
        gap += t[3];
      }
      return gap;
    } else {
      float gap = gap_term(v[0], lo[0], hi[0]);
      for (std::size_t i = 1; i < N; ++i) gap += gap_term(v[i], lo[i], hi[i]);
      return gap;
    }
  }
};

/// gap_within of the query x (n values) for four boxes with sides lo[k] and hi[k] at once: lane k
/// is box k's gap. Each lane adds its box's terms in dimension order, as gap_within does, and the
/// four chains of additions, one per box, run side by side rather than one after the other.
/// With Ordered every box's min is nowhere above its max and no box holds NaN.
template <bool Ordered>
Floats4 gaps_of_four(const float* x, std::size_t n, const float* const* lo,
                     const float* const* hi) {
  return gaps_of_four_from<Ordered>(Floats4{0.0f, 0.0f, 0.0f, 0.0f}, x, n, lo, hi);
}

/// A query of any length, read through its span; each walk's boxes have their arena's width.
template <>
struct QueryValues<0> {
  std::span<const float> q;

  explicit QueryValues(std::span<const float> values) : q(values) {}
  std::size_t size() const { return q.size(); }
  static std::size_t width(const TreeWalk& walk) { return walk.width; }
  float operator[](std::size_t i) const { return q[i]; }
  float gap(const float* lo, const float* hi) const { return gap_within(lo, hi, q); }
};

/// The left child of an internal node when right is false, else the right one. The two fields
/// are adjacent, so that the side, which is unpredictable, picks one load without a branch.
[[gnu::always_inline]] inline std::uint64_t child(const NodeSlot& in, bool right) {
  static_assert(offsetof(NodeSlot, right) == offsetof(NodeSlot, left) + sizeof(std::uint64_t));
  std::uint64_t slot = 0;
  std::memcpy(&slot,
              reinterpret_cast<const unsigned char*>(&in) + offsetof(NodeSlot, left) +
                  sizeof(std::uint64_t) * static_cast<std::size_t>(right),
              sizeof slot);
  return slot;
}

/// The walk of tree about to start at its root, recorded into path.
TreeWalk start_walk(const RcfTree& tree, std::span<const float> q, ScorePath& path) {
  const NodeArena& arena = tree.arena;
  ONDREL_CHECK(arena.width >= q.size(), "bounding box shorter than the query");
  ONDREL_CHECK(tree.root < arena.slots.size(), "node index out of range");
  path.count = 0;
  path.depth = 0;
  const std::size_t slot_count = arena.slots.size();
  // Internal nodes have distinct box indices, so no tree is deeper than there are indices.
  constexpr std::size_t kMaxDepth = std::numeric_limits<std::uint32_t>::max();
  const std::size_t limit = slot_count < kMaxDepth ? slot_count : kMaxDepth;
  const std::size_t room = path.steps.size() < limit ? path.steps.size() : limit;
  return {arena.slots.data(), arena.boxes.data(), arena.slots.data() + tree.root, nullptr, nullptr,
          path.steps.data(), room, 0, slot_count, limit, arena.width, &path};
}

/// Makes room on the walk's path for the step at its depth, which its limit bounds.
[[gnu::noinline]] void grow_path(TreeWalk& w) {
  ONDREL_CHECK(w.depth < w.limit, "tree walk longer than the arena: not a tree");
  std::vector<ScoreStep>& steps = w.path->steps;
  const std::size_t count = static_cast<std::size_t>(w.cursor - steps.data());
  const std::size_t want = steps.size() < 8 ? 16 : 2 * steps.size();
  steps.resize(want < w.limit ? want : w.limit);
  w.cursor = steps.data() + count;
  w.room = steps.size();
}

/// Records the step of the internal node the walk left last. A step is always written, and
/// kept only when it has a gap, so that which is kept takes no branch. The steps kept never
/// outnumber the depth, so the room at the depth holds them.
/// A query of any length has its gaps taken for the round's walks together (take_gaps) and
/// passed in as taken.
template <std::size_t N>
[[gnu::always_inline]] inline void record_pending(TreeWalk& w, const QueryValues<N>& q,
                                                  float taken) {
  if (w.depth >= w.room) [[unlikely]] grow_path(w);
  const float gap = N == 0 ? taken : q.gap(w.pending_box, w.pending_box + q.width(w));
  *w.cursor = {w.pending, gap, static_cast<std::uint32_t>(w.depth)};
  // A gap is never -0.0 (nor NaN), so it is 0.0 exactly when its bits are.
  w.cursor += std::bit_cast<std::uint32_t>(gap) != 0 ? 1 : 0;
  ++w.depth;
}

/// Takes one step of the walk: records the node left last (when Record: every step but the one
/// at the root), then reads the node reached. Returns false at a leaf (recorded as the path's
/// leaf, whose row in rows is asked for), else moves on to the child toward q and asks for the
/// records the next step reads.
template <bool Record, std::size_t N>
[[gnu::always_inline]] inline bool step_walk(TreeWalk& w, const QueryValues<N>& q,
                                             const LeafRows& rows, float taken = 0.0f) {
  if constexpr (Record) record_pending(w, q, taken);
  const NodeSlot& in = *w.node;
  if (in.kind != NodeKind::Internal) [[unlikely]] {
    ONDREL_CHECK(in.kind != NodeKind::Freed, "accessed freed or uninitialized node");
    ScorePath& path = *w.path;
    path.leaf = static_cast<std::uint64_t>(w.node - w.slots);
    path.depth = w.depth;
    path.count = static_cast<std::size_t>(w.cursor - path.steps.data());
    if (in.point_idx() < rows.rows) __builtin_prefetch(rows.data + in.point_idx() * rows.cols);
    return false;
  }
  w.pending = &in;
  ONDREL_CHECK(in.cut_dim < q.size(), "cut dimension out of range");
  const std::uint64_t next = child(in, !(q[in.cut_dim] <= in.cut_val));
  ONDREL_CHECK(next < w.slot_count, "node index out of range");
  w.node = w.slots + next;
  w.pending_box = w.boxes + 2 * q.width(w) * in.box;
  __builtin_prefetch(w.pending_box);
  const char* at = reinterpret_cast<const char*>(w.node);
  __builtin_prefetch(at);
  __builtin_prefetch(at + sizeof(NodeSlot) - 1);
  return true;
}

/// The gap of the query to each live walk's pending box, four walks at a time, and one by one
/// for the last fewer than four, into taken[i] for walks[i]; with Ordered, boxes as
/// gaps_of_four<true> takes them, with the kernels of path.
template <bool Ordered>
void take_gaps(const TreeWalk* walks, std::size_t live, const QueryValues<0>& q, LanePath path,
               float* taken) {
  const float* const x = q.q.data();
  const std::size_t n = q.size();
  std::size_t j = 0;
  if (Ordered && path == LanePath::kSixteen) {
    // Sixteen boxes at a time; the last group, when short, repeats its last box in the lanes
    // left over and keeps only its own gaps.
    for (; j < live; j += 16) {
      const float* lo[16];
      const float* hi[16];
      const std::size_t count = live - j < 16 ? live - j : 16;
      for (std::size_t k = 0; k < 16; ++k) {
        const TreeWalk& w = walks[j + (k < count ? k : count - 1)];
        lo[k] = w.pending_box;
        hi[k] = w.pending_box + w.width;
      }
      float gaps[16];
      sixteen::ordered_gaps(x, n, lo, hi, gaps);
      for (std::size_t k = 0; k < count; ++k) taken[j + k] = gaps[k];
    }
    return;
  }
  for (; j + 4 <= live; j += 4) {
    const float* lo[4];
    const float* hi[4];
    for (std::size_t k = 0; k < 4; ++k) {
      lo[k] = walks[j + k].pending_box;
      hi[k] = walks[j + k].pending_box + walks[j + k].width;
    }
    const Floats4 gaps = Ordered && path == LanePath::kEight
                             ? eight::ordered_gaps_of_four(x, n, lo, hi)
                             : gaps_of_four<Ordered>(x, n, lo, hi);
    for (std::size_t k = 0; k < 4; ++k) taken[j + k] = gaps[k];
  }
  for (; j < live; ++j) {
    taken[j] = q.gap(walks[j].pending_box, walks[j].pending_box + walks[j].width);
  }
}

/// Runs the walks to their leaves, one step per walk and round.
template <std::size_t N>
void run_walks(std::span<TreeWalk> all, std::span<const float> values, bool ordered,
               LanePath path, const LeafRows& rows) {
  const QueryValues<N> q(values);
  // Software-pipelined: a round reads the node its tree reached (asked for in the round
  // before), asks for that node's box and for the next node, and only in the next round reads
  // the box. The memory latency of one tree's walk is hidden behind the work on the others.
  // A finished walk's place goes to the last live one, not yet stepped in the round, so that
  // each walk is moved once rather than on every round after the first walk ends; the walks'
  // order does not matter, each records into its own path.
  TreeWalk* walks = all.data();
  std::size_t live = all.size();
  for (TreeWalk* w = walks; w != walks + live;) {
    if (step_walk<false>(*w, q, rows)) {
      ++w;
    } else {
      *w = walks[--live];
    }
  }
  if constexpr (N == 0) {
    // taken[i] is the gap of walks[i]'s pending box; a walk moved moves its gap along.
    std::vector<float>& gaps = thread_gaps();
    if (gaps.size() < live) gaps.resize(live);
    float* taken = gaps.data();
    while (live > 0) {
      if (ordered) {
        take_gaps<true>(walks, live, q, path, taken);
      } else {
        take_gaps<false>(walks, live, q, path, taken);
      }
      for (std::size_t i = 0; i < live;) {
        if (step_walk<true>(walks[i], q, rows, taken[i])) {
          ++i;
        } else {
          --live;
          walks[i] = walks[live];
          taken[i] = taken[live];
        }
      }
    }
  } else {
    while (live > 0) {
      for (TreeWalk* w = walks; w != walks + live;) {
        if (step_walk<true>(*w, q, rows)) {
          ++w;
        } else {
          *w = walks[--live];
        }
      }
    }
  }
}

/// run_walks with the query's length fixed when every walk's boxes are as wide as the query
/// and the length is one of the small ones.
void run_walks_of(std::span<TreeWalk> walks, std::span<const float> q, bool ordered, LanePath path,
                  const LeafRows& rows) {
  for (const TreeWalk& w : walks) {
    if (w.width != q.size()) return run_walks<0>(walks, q, ordered, path, rows);
  }
  switch (q.size()) {
    case 1: return run_walks<1>(walks, q, ordered, path, rows);
    case 2: return run_walks<2>(walks, q, ordered, path, rows);
    case 3: return run_walks<3>(walks, q, ordered, path, rows);
    case 4: return run_walks<4>(walks, q, ordered, path, rows);
    case 5: return run_walks<5>(walks, q, ordered, path, rows);
    case 6: return run_walks<6>(walks, q, ordered, path, rows);
    case 7: return run_walks<7>(walks, q, ordered, path, rows);
    case 8: return run_walks<8>(walks, q, ordered, path, rows);
    default: return run_walks<0>(walks, q, ordered, path, rows);
  }
}

}  // namespace

void descend_scored(const RcfTree& tree, std::span<const float> q, ScorePath& path) {
  path.leaf = kNoNode;
  TreeWalk w = start_walk(tree, q, path);
  run_walks_of(std::span<TreeWalk>(&w, 1), q, false, LanePath::kFour, {});
}

void descend_scored_all(std::span<const RcfTree> trees, std::span<const float> q,
                        bool (*walk)(const RcfTree&), MultiDescent& out, bool ordered_boxes,
                        LanePath path, LeafRows leaf_rows) {
  const std::size_t n = trees.size();
  if (out.paths.size() < n) out.paths.resize(n);
  if (out.walks.size() < n) out.walks.resize(n);
  std::size_t live = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ScorePath& path = out.paths[i];
    path.count = 0;
    path.depth = 0;
    path.leaf = kNoNode;
    if (walk(trees[i])) out.walks[live++] = start_walk(trees[i], q, path);
  }
  run_walks_of(std::span<TreeWalk>(out.walks.data(), live), q, ordered_boxes, path, leaf_rows);
}

double density_up(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                  const ScorePath& path) {
  const NodeSlot& leaf = tree.arena.leaf(path.leaf);
  double result = store.row_equals(leaf.point_idx(), q) ? static_cast<double>(leaf.mass) : 0.0;
  ONDREL_CHECK(path.count <= path.steps.size(), "score path deeper than its steps");
  // The ancestors without a gap, whose p is 0.0, keep the result as it is.
  for (std::size_t i = path.count; i-- > 0;) {
    const ScoreStep& step = path.steps[i];
    result = step.mix(result, static_cast<double>(step.node->mass));
  }
  return result;
}

void near_neighbor_visit(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                         double threshold, std::vector<NeighborCandidate>& out,
                         std::vector<WalkFrame>& stack) {
  const double tree_weight = math::log2(static_cast<double>(tree.tree_mass) + 1.0);
  std::size_t visits = 0;
  stack.clear();
  stack.push_back({tree.root, 0});
  while (!stack.empty()) {
    const WalkFrame frame = stack.back();
    stack.pop_back();
    count_visit(visits, tree);
    const NodeSlot& in = tree.arena.get(frame.slot);
    if (in.is_leaf()) {
      const double miss = 1.0 / (static_cast<double>(frame.depth) + 1.0);
      out.push_back(
          {miss * tree_weight, in.point_idx(), l1_distance(q, store.row(in.point_idx()), {})});
      continue;
    }
    const double p = separation_at(tree.arena, in, q);
    if (frame.depth > 0 && !(p > threshold)) continue;
    const std::uint64_t near = route(in, q);
    const std::uint64_t far = near == in.left ? in.right : in.left;
    // Pushed far first, so that the near child's whole subtree is visited before it.
    if (p > 0.5) stack.push_back({far, frame.depth + 1});
    stack.push_back({near, frame.depth + 1});
  }
}

ImputeCandidate impute_visit(const RcfTree& tree, std::span<const float> q,
                             std::span<const std::uint8_t> missing, const PointStore& store,
                             Xoshiro256PlusPlus& rng, double centrality,
                             std::vector<WalkFrame>& stack) {
  ImputeCandidate best;
  bool found = false;
  std::size_t visits = 0;
  stack.clear();
  stack.push_back({tree.root, 0});
  while (!stack.empty()) {
    const std::uint64_t slot = stack.back().slot;
    stack.pop_back();
    count_visit(visits, tree);
    const NodeSlot& in = tree.arena.get(slot);
    if (in.is_leaf()) {
      const double distance = l1_distance(q, store.row(in.point_idx()), missing);
      bool take = !found;
      if (found && centrality >= 1.0) {
        take = distance < best.distance;
      } else if (found) {
        const double u = uniform_unit_f64(rng);
        take = distance < best.distance || u < 1.0 - centrality;
      }
      if (take) best = {in.point_idx(), distance};
      found = true;
      continue;
    }
    ONDREL_CHECK(in.cut_dim < missing.size(), "cut dimension out of range");
    if (missing[in.cut_dim] != 0) {
      // Right below left: the left subtree is searched first, its best carried into the right.
      stack.push_back({in.right, 0});
      stack.push_back({in.left, 0});
    } else {
      stack.push_back({route(in, q), 0});
    }
  }
  ONDREL_CHECK(found, "imputation search reached no leaf");
  return best;
}

}  // namespace ondrel::rcf
