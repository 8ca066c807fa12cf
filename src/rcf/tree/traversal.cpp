// The read-only query walks of one tree: score, density, near neighbours and imputation.
#include "rcf/tree/traversal.hpp"

#include <bit>
#include <cmath>

namespace ondrel::rcf {
namespace {

/// a when c holds, else b, selected by a mask: for conditions a branch predictor cannot learn.
double select_f64(bool c, double a, double b) {
  const std::uint64_t mask = 0ULL - static_cast<std::uint64_t>(c);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) |
                               (std::bit_cast<std::uint64_t>(b) & ~mask));
}

/// a when c holds, else b, selected by a mask.
std::uint64_t select_u64(bool c, std::uint64_t a, std::uint64_t b) {
  const std::uint64_t mask = 0ULL - static_cast<std::uint64_t>(c);
  return (a & mask) | (b & ~mask);
}

/// gap_to_box, inlined into the walks.
[[gnu::always_inline]] inline float gap_of(const float* lo, const float* hi, std::size_t width,
                                           std::span<const float> q) {
  ONDREL_CHECK(width >= q.size(), "bounding box shorter than the query");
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

/// separation_probability, inlined into the walks.
[[gnu::always_inline]] inline double probability_of(float gap, double range_sum) {
  // Whether the query lies inside the box is unpredictable: the ratio is formed either way and
  // the result selected without a branch.
  const double s = static_cast<double>(gap);
  const double ratio = s / (range_sum + s);
  return select_f64(gap == 0.0f, 0.0, select_f64(range_sum == 0.0, 1.0, ratio));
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
  return probability_of(gap_of(box, box + arena.width, arena.width, q), node.range_sum);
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

float gap_to_box(std::span<const float> min, std::span<const float> max,
                 std::span<const float> q) {
  return gap_of(min.data(), max.data(), min.size() < max.size() ? min.size() : max.size(), q);
}

double separation_probability(float gap, double range_sum) {
  return probability_of(gap, range_sum);
}

namespace {

/// The internal node in slot, or null for a leaf; a freed slot or one past the end is an
/// internal failure.
const NodeSlot* internal_at(const NodeArena& arena, std::uint64_t slot) {
  const NodeSlot& node = arena.get(slot);
  return node.is_internal() ? &node : nullptr;
}

/// The child q goes to from in; the side is unpredictable, so it is selected without a branch.
std::uint64_t child_toward(const NodeSlot& in, std::span<const float> q) {
  ONDREL_CHECK(in.cut_dim < q.size(), "cut dimension out of range");
  return select_u64(q[in.cut_dim] <= in.cut_val, in.left, in.right);
}

/// Asks for the node in slot and for the box of in ahead of their use.
void prefetch_walk(const NodeArena& arena, std::uint64_t slot, const NodeSlot& in) {
  __builtin_prefetch(arena.box_of(in));
  if (slot >= arena.slots.size()) return;
  const char* at = reinterpret_cast<const char*>(&arena.slots[slot]);
  __builtin_prefetch(at);
  __builtin_prefetch(at + sizeof(NodeSlot) - 1);
}

/// Records the step of the internal node in of arena on the path; limit bounds the path.
[[gnu::always_inline]] inline void record_step(const NodeArena& arena, const NodeSlot& in,
                                              std::span<const float> q, std::size_t limit,
                                              ScorePath& path) {
  ONDREL_CHECK(path.steps.size() < limit, "tree walk longer than the arena: not a tree");
  path.steps.push_back({separation_at(arena, in, q), in.mass});
}

/// Mixes the deeper result with a node's weight by the node's separation probability.
double mix(double deeper, double p, double weight) {
  const double mixed = deeper * (1.0 - p) + p * weight;
  return select_f64(p != 0.0, mixed, deeper);
}

}  // namespace

void descend_scored(const RcfTree& tree, std::span<const float> q, ScorePath& path) {
  path.steps.clear();
  const std::size_t limit = tree.arena.size();
  std::uint64_t slot = tree.root;
  while (const NodeSlot* in = internal_at(tree.arena, slot)) {
    slot = child_toward(*in, q);
    prefetch_walk(tree.arena, slot, *in);
    record_step(tree.arena, *in, q, limit, path);
  }
  path.leaf = slot;
}

void descend_scored_all(std::span<const RcfTree> trees, std::span<const float> q,
                        bool (*walk)(const RcfTree&), MultiDescent& out) {
  const std::size_t n = trees.size();
  if (out.paths.size() < n) out.paths.resize(n);
  out.walks.clear();
  for (std::size_t i = 0; i < n; ++i) {
    ScorePath& path = out.paths[i];
    path.steps.clear();
    path.leaf = kNoNode;
    if (walk(trees[i])) {
      out.walks.push_back({&trees[i], trees[i].root, nullptr, &path, trees[i].arena.size()});
    }
  }
  // One step per tree and round, software-pipelined: a round reads the node its tree reached
  // (asked for in the round before), asks for that node's box and for the next node, and only
  // in the next round reads the box. The memory latency of one tree's walk is hidden behind the
  // work on the others.
  std::size_t live = out.walks.size();
  while (live > 0) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < live; ++k) {
      TreeWalk& w = out.walks[k];
      if (w.pending != nullptr) record_step(w.tree->arena, *w.pending, q, w.limit, *w.path);
      const NodeSlot* in = internal_at(w.tree->arena, w.slot);
      if (in == nullptr) {
        w.path->leaf = w.slot;
        continue;
      }
      w.pending = in;
      w.slot = child_toward(*in, q);
      prefetch_walk(w.tree->arena, w.slot, *in);
      if (kept != k) out.walks[kept] = w;
      ++kept;
    }
    live = kept;
  }
}

double score_visit(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                   const ScoreVisitor& visitor, ScorePath& path) {
  descend_scored(tree, q, path);
  return score_up(tree, q, store, visitor, path);
}

double score_up(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                const ScoreVisitor& visitor, const ScorePath& path) {
  // Combined in the order the recursive definition returns: the leaf, then each ancestor from
  // the deepest up.
  const NodeSlot& leaf = tree.arena.leaf(path.leaf);
  const std::uint64_t leaf_depth = path.steps.size();
  double result =
      store.row_equals(leaf.point_idx(), q)
          ? visitor.damping(leaf.mass, tree.tree_mass) * visitor.hit_weight(leaf_depth, leaf.mass)
          : visitor.miss_weight(leaf_depth, leaf.mass);
  for (std::size_t depth = path.steps.size(); depth-- > 0;) {
    const ScoreStep& step = path.steps[depth];
    result = mix(result, step.p, visitor.miss_weight(depth, step.mass));
  }
  return result;
}

double density_visit(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                     ScorePath& path) {
  descend_scored(tree, q, path);
  return density_up(tree, q, store, path);
}

double density_up(const RcfTree& tree, std::span<const float> q, const PointStore& store,
                  const ScorePath& path) {
  const NodeSlot& leaf = tree.arena.leaf(path.leaf);
  double result = store.row_equals(leaf.point_idx(), q) ? static_cast<double>(leaf.mass) : 0.0;
  for (std::size_t depth = path.steps.size(); depth-- > 0;) {
    const ScoreStep& step = path.steps[depth];
    result = mix(result, step.p, static_cast<double>(step.mass));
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
