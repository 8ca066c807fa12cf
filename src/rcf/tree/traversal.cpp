// The read-only query walks of one tree: score, density, near neighbours and imputation.
#include "rcf/tree/traversal.hpp"

#include <bit>
#include <cmath>

namespace ondrel::rcf {
namespace {

/// a when c holds, else b, selected by a mask.
std::uint64_t select_u64(bool c, std::uint64_t a, std::uint64_t b) {
  const std::uint64_t mask = 0ULL - static_cast<std::uint64_t>(c);
  return (a & mask) | (b & ~mask);
}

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

/// The walk of tree about to start at its root, recorded into path.
TreeWalk start_walk(const RcfTree& tree, std::span<const float> q, ScorePath& path) {
  const NodeArena& arena = tree.arena;
  ONDREL_CHECK(arena.width >= q.size(), "bounding box shorter than the query");
  path.depth = 0;
  return {arena.slots.data(),
          arena.slots.size(),
          arena.boxes.data(),
          arena.width,
          tree.root,
          nullptr,
          &path};
}

/// Makes room for one more step on path, which limit bounds.
[[gnu::noinline]] void grow_path(ScorePath& path, std::size_t limit) {
  const std::size_t want = path.steps.size() < 8 ? 16 : 2 * path.steps.size();
  path.steps.resize(want < limit ? want : limit);
}

/// Records the step of the internal node the walk left last.
[[gnu::always_inline]] inline void record_pending(const TreeWalk& w, std::span<const float> q) {
  ScorePath& path = *w.path;
  ONDREL_CHECK(path.depth < w.slot_count, "tree walk longer than the arena: not a tree");
  if (path.depth >= path.steps.size()) grow_path(path, w.slot_count);
  const NodeSlot& in = *w.pending;
  const float* box = w.boxes + 2 * w.width * in.box;
  path.steps[path.depth++] = {gap_within(box, box + w.width, q), in.mass, in.range_sum};
}

/// Takes one step of the walk: records the node left last, then reads the node reached. Returns
/// false at a leaf (recorded as the path's leaf), else moves on to the child toward q and asks
/// for the records the next step reads.
[[gnu::always_inline]] inline bool step_walk(TreeWalk& w, std::span<const float> q) {
  if (w.pending != nullptr) record_pending(w, q);
  ONDREL_CHECK(w.slot < w.slot_count, "node index out of range");
  const NodeSlot& in = w.slots[w.slot];
  if (in.kind != NodeKind::Internal) {
    ONDREL_CHECK(in.kind != NodeKind::Freed, "accessed freed or uninitialized node");
    w.path->leaf = w.slot;
    return false;
  }
  w.pending = &in;
  ONDREL_CHECK(in.cut_dim < q.size(), "cut dimension out of range");
  // The side is unpredictable, so it is selected without a branch.
  w.slot = select_u64(q[in.cut_dim] <= in.cut_val, in.left, in.right);
  __builtin_prefetch(w.boxes + 2 * w.width * in.box);
  if (w.slot < w.slot_count) {
    const char* at = reinterpret_cast<const char*>(w.slots + w.slot);
    __builtin_prefetch(at);
    __builtin_prefetch(at + sizeof(NodeSlot) - 1);
  }
  return true;
}

}  // namespace

void descend_scored(const RcfTree& tree, std::span<const float> q, ScorePath& path) {
  TreeWalk w = start_walk(tree, q, path);
  while (step_walk(w, q)) {
  }
}

void descend_scored_all(std::span<const RcfTree> trees, std::span<const float> q,
                        bool (*walk)(const RcfTree&), MultiDescent& out) {
  const std::size_t n = trees.size();
  if (out.paths.size() < n) out.paths.resize(n);
  out.walks.clear();
  for (std::size_t i = 0; i < n; ++i) {
    ScorePath& path = out.paths[i];
    path.depth = 0;
    path.leaf = kNoNode;
    if (walk(trees[i])) out.walks.push_back(start_walk(trees[i], q, path));
  }
  // One step per tree and round, software-pipelined: a round reads the node its tree reached
  // (asked for in the round before), asks for that node's box and for the next node, and only
  // in the next round reads the box. The memory latency of one tree's walk is hidden behind the
  // work on the others.
  // A finished walk's place goes to the last live one, not yet stepped in the round, so that
  // each walk is moved once rather than on every round after the first walk ends; the walks'
  // order does not matter, each records into its own path.
  TreeWalk* walks = out.walks.data();
  std::size_t live = out.walks.size();
  while (live > 0) {
    for (std::size_t k = 0; k < live;) {
      if (step_walk(walks[k], q)) {
        ++k;
      } else {
        walks[k] = walks[--live];
      }
    }
  }
}

void descend_each(std::span<LeafWalk> walks, std::vector<LeafWalk*>& live) {
  live.clear();
  for (LeafWalk& w : walks) {
    w.tree->path.clear();
    w.slot = w.tree->root;
    live.push_back(&w);
  }
  // As descend, one level per walk and round; each round asks for the slot the next one reads.
  std::size_t n = live.size();
  while (n > 0) {
    for (std::size_t k = 0; k < n;) {
      LeafWalk& w = *live[k];
      const NodeArena& arena = w.tree->arena;
      const NodeSlot& in = arena.get(w.slot);
      if (!in.is_internal()) {
        live[k] = live[--n];
        continue;
      }
      const std::uint64_t next = route(in, w.x);
      std::vector<PathEntry>& path = w.tree->path;
      path.push_back({w.slot, next == in.left ? in.right : in.left});
      ONDREL_CHECK(path.size() <= arena.size(), "tree walk longer than the arena: not a tree");
      w.slot = next;
      if (next < arena.slots.size()) {
        const char* at = reinterpret_cast<const char*>(&arena.slots[next]);
        __builtin_prefetch(at);
        __builtin_prefetch(at + sizeof(NodeSlot) - 1);
      }
      ++k;
    }
  }
}

double density_up(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                  const ScorePath& path) {
  const NodeSlot& leaf = tree.arena.leaf(path.leaf);
  double result = store.row_equals(leaf.point_idx(), q) ? static_cast<double>(leaf.mass) : 0.0;
  ONDREL_CHECK(path.depth <= path.steps.size(), "score path deeper than its steps");
  for (std::size_t depth = path.depth; depth-- > 0;) {
    const ScoreStep& step = path.steps[depth];
    if (step.gap == 0.0f) continue;  // p is 0.0: mix keeps the deeper result
    result = detail::mix(result, step.p(), static_cast<double>(step.mass));
  }
  return result;
}

void near_neighbor_visit(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                         double threshold, std::vector<NeighborCandidate>& out,
                         std::vector<WalkFrame>& stack) {
  const double tree_weight = std::log2(static_cast<double>(tree.tree_mass) + 1.0);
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
