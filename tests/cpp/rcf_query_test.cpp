// Forest queries: scores, displacement, density, attribution, near neighbours, impute and
// extrapolate, with recursive reference walks checked bit for bit against the iterative ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/math/correctly_rounded.hpp"
#include "forest/detector.hpp"
#include "forest/impute.hpp"
#include "forest/tree/traversal.hpp"
#include "python/binding/detector_error.hpp"

namespace ondrel::rcf {
namespace {

// value() ends the test on a refused config; the seed is 7 unless given.
Forest make_forest(const RcfConfig& config, std::uint64_t seed = 7) {
  return Forest::create(config, seed).value();
}

// The stored point length; update_len is what update takes, only input_dim values under internal
// shingling.
std::uint64_t dim_of(const Forest& f) { return f.config.input_dim * f.config.shingle_size; }
std::uint64_t update_len(const Forest& f) {
  return f.config.internal_shingling ? f.config.input_dim : dim_of(f);
}

/// Feeds n seeded points: two clusters, rare outliers, and every fifth point a repeat, so that
/// trees hold leaves of mass above 1.
void feed(Forest& f, int n, std::uint64_t seed) {
  // Each fresh point draws its centre (0 or 3), then its spread (20 for about one point in twenty,
  // else 1), then one value per coordinate, in that order.
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(seed);
  std::vector<float> point(update_len(f));
  for (int i = 0; i < n; ++i) {
    // At i % 5 == 4 point keeps its previous values, so the same point is inserted twice in a row.
    if (i % 5 != 4) {
      const double centre = uniform_unit_f64(g) < 0.5 ? 0.0 : 3.0;
      const double spread = uniform_unit_f64(g) < 0.05 ? 20.0 : 1.0;
      for (float& v : point) v = static_cast<float>(centre + spread * uniform_unit_f64(g));
    }
    ASSERT_TRUE(f.update(point).has_value());
  }
}

std::vector<float> random_point(Xoshiro256PlusPlus& g, std::size_t n, double scale) {
  std::vector<float> p(n);
  // Each value is uniform in [-scale, scale) for a unit draw in [0, 1).
  for (float& v : p) v = static_cast<float>(scale * (2.0 * uniform_unit_f64(g) - 1.0));
  return p;
}

// Results are compared by their bits, so a zero of the other sign or a last-bit rounding
// difference fails where EXPECT_EQ on doubles would let +0 pass against -0.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

std::string message_of(const DetectorError& e) { return binding::to_python_exception(e).message(); }

// Recursive reference walks, written from the definitions (fine for the small trees here).

enum class ScoreKind { Anomaly, Displacement };

// The L1 gap from q to the box, summed in float in dimension order; the iterative walk must add in
// the same order and precision to match bit for bit.
float ref_gap(const BoundingBox& box, std::span<const float> q) {
  float s = 0.0f;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] < box.min[i]) {
      s += box.min[i] - q[i];
    } else if (q[i] > box.max[i]) {
      s += q[i] - box.max[i];
    }
  }
  return s;
}

// The chance that a random cut on the box grown to hold q separates q: gap / (range_sum + gap). A
// query inside gives 0, a degenerate box with q outside gives 1, and gap 1 with range_sum 3 gives
// 0.25.
double ref_p(const Node::Internal& in, std::span<const float> q) {
  const float s = ref_gap(in.bbox, q);
  if (s == 0.0f) return 0.0;
  if (in.bbox.range_sum == 0.0) return 1.0;
  return static_cast<double>(s) / (in.bbox.range_sum + static_cast<double>(s));
}

// A miss scores 1 / (depth + 1) for the anomaly score and the node's or leaf's mass for
// displacement.
double ref_miss(ScoreKind k, std::uint64_t depth, std::uint64_t mass) {
  return k == ScoreKind::Anomaly ? 1.0 / (static_cast<double>(depth) + 1.0)
                                 : static_cast<double>(mass);
}

// One tree's score for q, walking down q's side of each cut. At a leaf holding q the term is
// damped by 1 - m / (2 * tree_mass) and is 1 / (log2(m + 1) + depth) or 1 / (m + 1); any other
// leaf is a miss. On the way back each node mixes in a miss at its depth with weight p.
double ref_score_visit(const RcfTree& t, std::uint64_t slot, std::span<const float> q,
                       const PointStore& store, std::uint64_t depth, ScoreKind k) {
  const Node node = t.arena.node(slot);
  if (const Node::Leaf* leaf = node.as_leaf()) {
    if (!store.row_equals(leaf->point_idx, q)) return ref_miss(k, depth, leaf->mass);
    const double m = static_cast<double>(leaf->mass);
    const double damping =
        t.tree_mass == 0 ? 1.0 : 1.0 - m / (2.0 * static_cast<double>(t.tree_mass));
    const double hit = k == ScoreKind::Anomaly
                           ? 1.0 / (math::log2(m + 1.0) + static_cast<double>(depth))
                           : 1.0 / (m + 1.0);
    return damping * hit;
  }
  const Node::Internal& in = node.internal();
  const std::uint64_t child = q[in.cut_dim] <= in.cut_val ? in.left : in.right;
  const double c = ref_score_visit(t, child, q, store, depth + 1, k);
  const double p = ref_p(in, q);
  // With p of 0 the child's value passes through untouched, so no multiplication by 1 can alter
  // its bits.
  if (p == 0.0) return c;
  return c * (1.0 - p) + p * ref_miss(k, depth, in.mass);
}

// One tree's density: a leaf holding q gives its mass, any other leaf 0, and each node mixes in
// its own mass with weight p.
double ref_density_visit(const RcfTree& t, std::uint64_t slot, std::span<const float> q,
                         const PointStore& store) {
  const Node node = t.arena.node(slot);
  if (const Node::Leaf* leaf = node.as_leaf()) {
    return store.row_equals(leaf->point_idx, q) ? static_cast<double>(leaf->mass) : 0.0;
  }
  const Node::Internal& in = node.internal();
  const std::uint64_t child = q[in.cut_dim] <= in.cut_val ? in.left : in.right;
  const double c = ref_density_visit(t, child, q, store);
  const double p = ref_p(in, q);
  if (p == 0.0) return c;
  return c * (1.0 - p) + p * static_cast<double>(in.mass);
}

/// 0 anomaly, 1 displacement, 2 density: the reference mean over the trees.
double ref_forest(const Forest& f, std::span<const float> q, int which) {
  // Trees with no root or no mass add 0 but still count in the divisor.
  if (f.trees.empty()) return 0.0;
  double sum = 0.0;
  for (const RcfTree& t : f.trees) {
    double v = 0.0;
    if (t.root != kNoNode && t.tree_mass != 0) {
      const double tm = static_cast<double>(t.tree_mass);
      // Anomaly is scaled by log2(tree_mass + 1) and displacement divided by tree_mass + 1. One
      // stored point queried by itself: m = tree_mass = 1, damping 0.5, hit 1 / (1 + 0), times
      // log2(2) gives 0.5.
      if (which == 0) {
        v = math::log2(tm + 1.0) *
            ref_score_visit(t, t.root, q, f.point_store, 0, ScoreKind::Anomaly);
      } else if (which == 1) {
        v = ref_score_visit(t, t.root, q, f.point_store, 0, ScoreKind::Displacement) / (tm + 1.0);
      } else {
        v = ref_density_visit(t, t.root, q, f.point_store);
      }
    }
    sum += v;
  }
  return sum / static_cast<double>(f.trees.size());
}

double ref_distance(std::span<const float> q, std::span<const float> row,
                    const std::vector<std::uint8_t>* missing) {
  // Starting at -0.0 leaves a sum over no terms as -0.0, while -0.0 + x is x for any first term.
  // Differences are taken in float and widened after fabs.
  double sum = -0.0;
  for (std::size_t i = 0; i < std::min(q.size(), row.size()); ++i) {
    // Masked dimensions are skipped; only the shorter of the two lengths is compared.
    if (missing != nullptr && (*missing)[i] != 0) continue;
    sum += static_cast<double>(std::fabs(q[i] - row[i]));
  }
  return sum;
}

void ref_near_visit(const RcfTree& t, std::uint64_t slot, std::span<const float> q,
                    const PointStore& store, std::uint64_t depth, double threshold,
                    std::vector<NeighborCandidate>& out) {
  const Node node = t.arena.node(slot);
  if (const Node::Leaf* leaf = node.as_leaf()) {
    // A leaf's candidate score is log2(tree_mass + 1) / (depth + 1), whatever its distance.
    const double score = (1.0 / (static_cast<double>(depth) + 1.0)) *
                         math::log2(static_cast<double>(t.tree_mass) + 1.0);
    out.push_back({score, leaf->point_idx, ref_distance(q, store.row(leaf->point_idx), nullptr)});
    return;
  }
  const Node::Internal& in = node.internal();
  const double p = ref_p(in, q);
  // The root is always entered; deeper nodes stop the walk unless p exceeds threshold, so a
  // threshold of 1.0 stops at every internal node below the root.
  if (depth > 0 && !(p > threshold)) return;
  const bool left = q[in.cut_dim] <= in.cut_val;
  ref_near_visit(t, left ? in.left : in.right, q, store, depth + 1, threshold, out);
  // q's side is visited first and the far side only when p > 0.5, which fixes the order of
  // candidates.
  if (p > 0.5) ref_near_visit(t, left ? in.right : in.left, q, store, depth + 1, threshold, out);
}

struct RefBest {
  // found false means no leaf has been seen yet, so distance holds nothing to compare against.
  bool found = false;
  std::uint64_t point = 0;
  double distance = 0.0;
};

// The row impute picks in one tree: cuts on a missing dimension visit both children, left before
// right, threading best through; other cuts follow q's side.
RefBest ref_impute_visit(const RcfTree& t, std::uint64_t slot, std::span<const float> q,
                         const std::vector<std::uint8_t>& missing, const PointStore& store,
                         RefBest best, Xoshiro256PlusPlus& rng, double centrality) {
  const Node node = t.arena.node(slot);
  if (const Node::Leaf* leaf = node.as_leaf()) {
    const double d = ref_distance(q, store.row(leaf->point_idx), &missing);
    // The first leaf reached is always taken.
    if (!best.found) return {true, leaf->point_idx, d};
    // With centrality 1 or more only a strictly smaller distance replaces best, so ties keep the
    // earlier leaf and no draw is made.
    if (centrality >= 1.0) return d < best.distance ? RefBest{true, leaf->point_idx, d} : best;
    // u lies in [0, 1) from the top 53 bits; a leaf replaces best when nearer or when u < 1 -
    // centrality, so centrality 0 always ends on the last leaf visited.
    const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
    return d < best.distance || u < 1.0 - centrality ? RefBest{true, leaf->point_idx, d} : best;
  }
  const Node::Internal& in = node.internal();
  if (missing[in.cut_dim] != 0) {
    const RefBest after_left =
        ref_impute_visit(t, in.left, q, missing, store, best, rng, centrality);
    return ref_impute_visit(t, in.right, q, missing, store, after_left, rng, centrality);
  }
  const std::uint64_t child = q[in.cut_dim] <= in.cut_val ? in.left : in.right;
  return ref_impute_visit(t, child, q, missing, store, best, rng, centrality);
}

/// impute from the definitions: seeds, recursive searches, and a sorted median.
std::vector<float> ref_impute(const Forest& f, std::vector<float> point,
                              const std::vector<std::uint64_t>& missing, double centrality) {
  std::vector<std::uint8_t> mask(point.size(), 0);
  // A repeated index just sets its mask entry again.
  for (std::uint64_t i : missing) mask[i] = 1;
  // One value from a copy of the forest's generator seeds a master generator, so impute leaves
  // f.rng as it was.
  Xoshiro256PlusPlus peek = f.rng;
  Xoshiro256PlusPlus master = Xoshiro256PlusPlus::seed_with_splitmix64(peek.next_u64());
  std::vector<std::uint64_t> rows;
  for (const RcfTree& t : f.trees) {
    // Every tree takes its seed, even one skipped for being empty, so tree i always gets the i-th
    // seed.
    const std::uint64_t s = master.next_u64();
    if (t.root == kNoNode || t.tree_mass == 0) continue;
    Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(s);
    rows.push_back(
        ref_impute_visit(t, t.root, point, mask, f.point_store, {}, g, centrality).point);
  }
  std::vector<float> out = point;
  // Each missing position gets the median of that value over the chosen rows: the middle of an odd
  // count, else the float mean of the two middles, as 1, 2, 3, 10 gives 2.5. A repeated index
  // computes the same value again.
  for (std::uint64_t i : missing) {
    std::vector<float> v;
    for (std::uint64_t r : rows) v.push_back(f.point_store.row(r)[i]);
    std::sort(v.begin(), v.end());  // finite values: the total order is the numeric one
    const std::size_t n = v.size();
    out[i] = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5f;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST(RcfQueryScores, EmptyForestGivesZerosAndNoNeighbours) {
  // An empty forest still answers each query: zeros, one attribution pair per dimension, and no
  // neighbours.
  const Forest f = make_forest({.input_dim = 3, .shingle_size = 1, .capacity = 8, .num_trees = 4});
  const std::vector<float> p{1.0f, 2.0f, 3.0f};
  EXPECT_EQ(f.score(p).value(), 0.0);
  EXPECT_EQ(f.displacement_score(p).value(), 0.0);
  EXPECT_EQ(f.density(p).value(), 0.0);
  const auto attribution = f.attribution(p).value();
  ASSERT_EQ(attribution.size(), 3u);
  for (const Attribution& a : attribution) EXPECT_EQ(a, (Attribution{0.0, 0.0}));
  EXPECT_TRUE(f.near_neighbors(p, 10, 50).value().empty());
}

TEST(RcfQueryScores, ForestWithoutTreesGivesZeros) {
  Forest f = make_forest({.input_dim = 2, .shingle_size = 1, .capacity = 8, .num_trees = 3});
  feed(f, 10, 1);
  // Points stay in the store but no tree remains, so every query falls to its empty case.
  f.trees.clear();
  const std::vector<float> p{1.0f, 2.0f};
  EXPECT_EQ(f.score(p).value(), 0.0);
  EXPECT_EQ(f.displacement_score(p).value(), 0.0);
  EXPECT_EQ(f.density(p).value(), 0.0);
  const auto attribution = f.attribution(p).value();
  for (const Attribution& a : attribution) EXPECT_EQ(a, (Attribution{0.0, 0.0}));
  EXPECT_TRUE(f.near_neighbors(p, 10, 0).value().empty());
}

TEST(RcfQueryScores, OneStoredPoint) {
  Forest f = make_forest({.input_dim = 2, .shingle_size = 1, .capacity = 8, .num_trees = 5});
  const std::vector<float> stored{1.0f, 2.0f};
  ASSERT_TRUE(f.update(stored).has_value());
  struct Case {
    std::vector<float> point;
    double score, displacement, density;
  };
  // With one point every tree is a single leaf of mass 1 at depth 0. A hit: damping 0.5 times 1
  // gives score 0.5; displacement 0.5 * 1/2 over tree_mass + 1 = 2 gives 0.125; density is the
  // mass 1. A miss: score 1 / 1 = 1, displacement mass 1 over 2 = 0.5, density 0.
  const Case cases[] = {
      {{1.0f, 2.0f}, 0.5, 0.125, 1.0},
      {{1.0f, 2.5f}, 1.0, 0.5, 0.0},
      {{5.0f, 5.0f}, 1.0, 0.5, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.score(c.point).value(), c.score);
    EXPECT_EQ(f.displacement_score(c.point).value(), c.displacement);
    EXPECT_EQ(f.density(c.point).value(), c.density);
  }
}

TEST(RcfQueryScores, SignedZeroIsEqualAndNanNever) {
  Forest f = make_forest({.input_dim = 2, .shingle_size = 1, .capacity = 8, .num_trees = 2});
  ASSERT_TRUE(f.update(std::vector<float>{0.0f, 1.0f}).has_value());
  // -0 in the query matches the stored 0, so it is a hit; a NaN is never equal, so its density is
  // 0.
  EXPECT_EQ(f.score(std::vector<float>{-0.0f, 1.0f}).value(), 0.5);
  EXPECT_EQ(f.density(std::vector<float>{-0.0f, 1.0f}).value(), 1.0);
  EXPECT_EQ(f.density(std::vector<float>{NAN, 1.0f}).value(), 0.0);
}

TEST(RcfQueryScores, QueryVectorReplacesTheNewestObservationWithoutShifting) {
  Forest f = make_forest({.input_dim = 1, .shingle_size = 3, .capacity = 8, .num_trees = 2});
  for (float v : {1.0f, 2.0f, 3.0f}) ASSERT_TRUE(f.update(std::vector<float>{v}).has_value());
  std::vector<float> buffer;
  const std::vector<float> base{9.0f};
  // A query of input_dim values is copied into buffer over the newest observation of the shingle
  // 1, 2, 3, which is neither shifted nor changed.
  auto q = f.query_point(base, buffer).value();
  EXPECT_EQ(std::vector<float>(q.begin(), q.end()), (std::vector<float>{1.0f, 2.0f, 9.0f}));
  const std::vector<float> full{4.0f, 5.0f, 6.0f};
  q = f.query_point(full, buffer).value();
  // A full-length query is returned as the caller's own storage, with nothing copied.
  EXPECT_EQ(q.data(), full.data());  // used as it is
  const auto bad = f.query_point(std::vector<float>{1.0f, 2.0f}, buffer);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(message_of(bad.error()), "dimension mismatch: expected 3, got 2");
  // The stored shingle is 1, 2, 3: the base point 3 reaches it, 4 does not.
  EXPECT_EQ(f.density(std::vector<float>{3.0f}).value(), 1.0);
  EXPECT_EQ(f.density(std::vector<float>{4.0f}).value(), 0.0);
}

TEST(RcfQueryScores, DimensionMismatchMessages) {
  Forest f = make_forest({.input_dim = 3, .shingle_size = 2, .capacity = 8, .num_trees = 2});
  feed(f, 6, 3);
  const std::vector<float> four(4, 1.0f);
  const std::vector<float> three(3, 1.0f);
  const std::vector<std::uint64_t> missing{0};
  struct Case {
    const char* name;
    std::function<std::optional<DetectorError>()> call;
    std::string message;
  };
  // Reduces any Result to its error, or nullopt when it holds a value.
  auto err = [](const auto& r) -> std::optional<DetectorError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Case cases[] = {
      {"score", [&] { return err(f.score(four)); }, "dimension mismatch: expected 6, got 4"},
      {"displacement", [&] { return err(f.displacement_score(four)); },
       "dimension mismatch: expected 6, got 4"},
      {"density", [&] { return err(f.density(four)); }, "dimension mismatch: expected 6, got 4"},
      {"attribution", [&] { return err(f.attribution(four)); },
       "dimension mismatch: expected 6, got 4"},
      {"near_neighbors", [&] { return err(f.near_neighbors(four, 10, 50)); },
       "dimension mismatch: expected 6, got 4"},
      {"impute takes the full vector only", [&] { return err(f.impute(three, missing, 1.0)); },
       "dimension mismatch: expected 6, got 3"},
  };
  for (const Case& c : cases) {
    const auto e = c.call();
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(e->kind(), DetectorError::Kind::DimensionMismatch) << c.name;
    EXPECT_EQ(message_of(*e), c.message) << c.name;
  }
  // An update-length query is accepted and attribution still has one pair per stored dimension, 3
  // * 2 = 6.
  EXPECT_EQ(f.attribution(three).value().size(), 6u);
}

// Reference walks: bit-identical results on seeded streams, and queries change nothing.

struct StreamCase {
  const char* name;
  RcfConfig config;
  int updates;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class RcfQueryReference : public testing::TestWithParam<StreamCase> {};

TEST_P(RcfQueryReference, IterativeWalksMatchRecursiveDefinitionsBitForBit) {
  const StreamCase& sc = GetParam();
  Forest f = make_forest(sc.config, 11);
  feed(f, sc.updates, 5);
  // The clone is compared at the end to show that no query changes the forest.
  const Forest before = f.clone();
  const std::size_t dim = dim_of(f);
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(99);
  std::vector<std::vector<float>> queries;
  // Forty random queries, every fourth spread over ±30 and the rest over ±4, then up to forty
  // stored rows in row order as exact hits.
  for (int i = 0; i < 40; ++i) queries.push_back(random_point(g, dim, i % 4 == 0 ? 30.0 : 4.0));
  for (std::uint64_t r = 0; r < f.point_store.capacity && queries.size() < 80; ++r) {
    if (!f.point_store.occupied[r]) continue;
    const auto row = f.point_store.row(r);
    queries.emplace_back(row.begin(), row.end());  // hits, some of mass above 1
  }
  std::vector<NeighborCandidate> got, want;
  std::vector<WalkFrame> stack;
  for (const auto& q : queries) {
    EXPECT_EQ(bits(f.score(q).value()), bits(ref_forest(f, q, 0)));
    EXPECT_EQ(bits(f.displacement_score(q).value()), bits(ref_forest(f, q, 1)));
    EXPECT_EQ(bits(f.density(q).value()), bits(ref_forest(f, q, 2)));
    for (double threshold : {0.0, 0.5, 1.0}) {
      got.clear();
      want.clear();
      // Candidates from all trees go into one list in walk order and are compared position by
      // position, so the order must match as well as the values.
      for (const RcfTree& t : f.trees) {
        if (t.root == kNoNode) continue;
        near_neighbor_visit(t, q, f.point_store, threshold, got, stack);
        ref_near_visit(t, t.root, q, f.point_store, 0, threshold, want);
      }
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].point, want[i].point);
        EXPECT_EQ(bits(got[i].score), bits(want[i].score));
        EXPECT_EQ(bits(got[i].distance), bits(want[i].distance));
      }
    }
    // The list repeats index 0; for dim 1 all three entries are 0.
    const std::vector<std::uint64_t> missing{0, dim - 1, 0};
    for (double centrality : {1.0, 0.4, 0.0}) {
      // Impute at centrality 1, 0.4 and 0 must match the reference element by element.
      EXPECT_EQ(f.impute(q, missing, centrality).value(), ref_impute(f, q, missing, centrality));
    }
  }
  EXPECT_TRUE(f == before);
}

INSTANTIATE_TEST_SUITE_P(
    RcfStreams, RcfQueryReference,
    testing::Values(
        StreamCase{
            "plain", {.input_dim = 3, .shingle_size = 1, .capacity = 32, .num_trees = 6}, 300},
        StreamCase{
            "shingled", {.input_dim = 2, .shingle_size = 3, .capacity = 16, .num_trees = 5}, 200},
        StreamCase{"external",
                   {.input_dim = 2,
                    .shingle_size = 2,
                    .capacity = 64,
                    .num_trees = 4,
                    .internal_shingling = false},
                   150},
        StreamCase{
            "filling", {.input_dim = 1, .shingle_size = 1, .capacity = 256, .num_trees = 3}, 40}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// Four threads run the same const queries on one forest at once; each thread's results must equal
// the sequential run exactly.
TEST(RcfQueryScores, ConcurrentQueriesAgreeWithSequentialOnes) {
  Forest f = make_forest({.input_dim = 3, .shingle_size = 2, .capacity = 64, .num_trees = 12});
  feed(f, 400, 17);
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(8);
  std::vector<std::vector<float>> queries;
  // Even-numbered queries have update length 3 and odd ones full length 6; impute is called only
  // on the full length, which it requires.
  for (int i = 0; i < 64; ++i) queries.push_back(random_point(g, i % 2 == 0 ? 3 : 6, 5.0));
  auto run = [&](std::vector<double>& out) {
    const std::vector<std::uint64_t> missing{1};
    for (const auto& q : queries) {
      out.push_back(f.score(q).value());
      out.push_back(f.displacement_score(q).value());
      out.push_back(f.density(q).value());
      out.push_back(f.attribution(q).value()[0].below);
      const auto near = f.near_neighbors(q, 3, 0).value();
      out.push_back(near.empty() ? -1.0 : near[0].distance);
      if (q.size() == 6) out.push_back(f.impute(q, missing, 0.5).value()[1]);
    }
    out.push_back(f.extrapolate(2).value()[0]);
  };
  std::vector<double> sequential;
  run(sequential);
  std::vector<std::vector<double>> parallel(4);
  std::vector<std::thread> threads;
  for (auto& out : parallel) threads.emplace_back([&run, &out] { run(out); });
  for (std::thread& t : threads) t.join();
  for (const auto& out : parallel) EXPECT_EQ(out, sequential);
}

// Attribution.

TEST(RcfQueryAttribution, OneTreeSideOfTheQuery) {
  // A single tree over one-dimensional values, so the query's whole path lies in one tree.
  Forest f = make_forest({.input_dim = 1,
                          .shingle_size = 1,
                          .capacity = 16,
                          .num_trees = 1,
                          .internal_shingling = false});
  for (float v : {1.0f, 2.0f, 4.0f, 5.0f, 3.0f}) {
    ASSERT_TRUE(f.update(std::vector<float>{v}).has_value());
  }
  ASSERT_GT(f.trees[0].tree_mass, 1u);
  // A query above every stored value puts its share only in below, and one under every value only
  // in above.
  const auto above_all = f.attribution(std::vector<float>{100.0f}).value();
  EXPECT_GT(above_all[0].below, 0.0);
  EXPECT_EQ(above_all[0].above, 0.0);
  const auto below_all = f.attribution(std::vector<float>{-100.0f}).value();
  EXPECT_EQ(below_all[0].below, 0.0);
  EXPECT_GT(below_all[0].above, 0.0);
  // Inside every box on the path: no share anywhere.
  const auto inside = f.attribution(std::vector<float>{3.0f}).value();
  EXPECT_EQ(inside[0], (Attribution{0.0, 0.0}));
}

/// The leaf term of the anomaly score of one tree, weighted by the probability left at the leaf.
double leaf_part(const RcfTree& t, std::span<const float> q, const PointStore& store) {
  double remaining = 1.0;
  std::uint64_t depth = 0;
  std::uint64_t slot = t.root;
  while (t.arena.get(slot).is_internal()) {
    const Node::Internal in = t.arena.node(slot).internal();
    const double p = ref_p(in, q);
    // Nodes with p of 0 are skipped, so no factor of 1 enters the product.
    if (p > 0.0) remaining *= 1.0 - p;
    slot = q[in.cut_dim] <= in.cut_val ? in.left : in.right;
    ++depth;
  }
  const Node::Leaf leaf = t.arena.node(slot).leaf();
  const double m = static_cast<double>(leaf.mass);
  const double tm = static_cast<double>(t.tree_mass);
  const double term = store.row_equals(leaf.point_idx, q)
                          ? (1.0 - m / (2.0 * tm)) / (math::log2(m + 1.0) + depth)
                          : 1.0 / (depth + 1.0);
  return math::log2(tm + 1.0) * remaining * term;
}

TEST(RcfQueryAttribution, SumIsTheScoreWithoutTheLeafTerms) {
  Forest f = make_forest({.input_dim = 2, .shingle_size = 2, .capacity = 32, .num_trees = 8});
  feed(f, 200, 8);
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(4);
  for (int i = 0; i < 30; ++i) {
    const auto q = random_point(g, 4, i % 3 == 0 ? 50.0 : 3.0);
    double sum = 0.0;
    const auto attribution = f.attribution(q).value();
    for (const Attribution& a : attribution) sum += a.below + a.above;
    double leaves = 0.0;
    for (const RcfTree& t : f.trees) leaves += leaf_part(t, q, f.point_store);
    const double score = f.score(q).value();
    // The attribution total must be the score less the mean leaf term over the 8 trees, to within
    // 1e-12 relative to the score.
    EXPECT_NEAR(sum, score - leaves / 8.0, 1e-12 * std::max(1.0, score));
    if (i % 3 == 0) {
      EXPECT_NEAR(sum, score, 0.1 * score);  // far outside: the root takes most
    }
  }
}

// Near neighbours.

TEST(RcfQueryNeighbours, ParameterChecksAndEmptyResults) {
  Forest f = make_forest({.input_dim = 2, .shingle_size = 1, .capacity = 8, .num_trees = 3});
  feed(f, 12, 2);
  // Percentile 101 is refused though the point's length is wrong too, so the percentile is checked
  // first.
  const auto bad = f.near_neighbors(std::vector<float>{1.0f}, 10, 101);  // wrong length too
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), DetectorError::Kind::InvalidArgument);
  EXPECT_EQ(message_of(bad.error()), "percentile must be in [0, 100]");
  // top_k 0 gives nothing, while percentile 0 still yields a neighbour.
  EXPECT_TRUE(f.near_neighbors(std::vector<float>{100.0f, 100.0f}, 0, 50).value().empty());
  EXPECT_EQ(f.near_neighbors(std::vector<float>{100.0f, 100.0f}, 1, 0).value().size(), 1u);
}

TEST(RcfQueryNeighbours, SingleLeafRootIsACandidateInEveryTree) {
  Forest f = make_forest({.input_dim = 2, .shingle_size = 1, .capacity = 8, .num_trees = 4});
  ASSERT_TRUE(f.update(std::vector<float>{1.0f, 2.0f}).has_value());
  // The root is a leaf, so it is a candidate at any percentile: depth 0 and tree_mass 1 give
  // log2(2) / 1 = 1 in each tree. Distance |1.5 - 1| + |0 - 2| = 2.5.
  const auto r = f.near_neighbors(std::vector<float>{1.5f, 0.0f}, 10, 100).value();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].score, 1.0);  // log2(2) in each of 4 trees, averaged
  EXPECT_EQ(r[0].point, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(r[0].distance, 2.5);
}

TEST(RcfQueryNeighbours, NanDistancesKeepTheLargestDouble) {
  Forest f = make_forest({.input_dim = 2, .shingle_size = 1, .capacity = 8, .num_trees = 3});
  ASSERT_TRUE(f.update(std::vector<float>{1.0f, 2.0f}).has_value());
  // A NaN difference makes the distance NaN, and the result reports DBL_MAX in its place.
  const auto r = f.near_neighbors(std::vector<float>{NAN, 2.0f}, 10, 50).value();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].distance, DBL_MAX);
}

TEST(RcfQueryNeighbours, FarQueryGetsTheNearestStoredPointsInOrder) {
  Forest f = make_forest({.input_dim = 2,
                          .shingle_size = 1,
                          .capacity = 16,
                          .num_trees = 5,
                          .internal_shingling = false});
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(21);
  for (int i = 0; i < 60; ++i) {
    std::vector<float> p{static_cast<float>(uniform_unit_f64(g)),
                         static_cast<float>(uniform_unit_f64(g))};
    ASSERT_TRUE(f.update(p).has_value());
  }
  // Capacity 16 with 60 updates means older points are evicted; brute covers only occupied rows.
  const std::vector<float> q{100.0f, 100.0f};
  std::vector<std::pair<double, std::uint64_t>> brute;
  for (std::uint64_t r = 0; r < f.point_store.capacity; ++r) {
    if (f.point_store.occupied[r]) {
      brute.push_back({ref_distance(q, f.point_store.row(r), nullptr), r});
    }
  }
  // Pairs sort by distance and then by row index, so ties are ranked by row.
  std::sort(brute.begin(), brute.end());
  // Every leaf of every tree is a candidate: merged scores from all trees holding the point.
  std::map<std::uint64_t, double> score_sum;
  // At a query this far out the walk reaches every stored point, as the size check shows; a
  // point's score is its candidate scores summed over the trees.
  std::vector<NeighborCandidate> all;
  std::vector<WalkFrame> stack;
  for (const RcfTree& t : f.trees) near_neighbor_visit(t, q, f.point_store, 0.5, all, stack);
  for (const NeighborCandidate& c : all) score_sum[c.point] += c.score;
  EXPECT_EQ(score_sum.size(), brute.size());

  // Results are capped at the number of stored points and sorted by distance, and each score is
  // the summed score over the five trees divided by 5.
  for (std::uint64_t top_k : {1u, 3u, 1000u}) {
    const auto r = f.near_neighbors(q, top_k, 50).value();
    ASSERT_EQ(r.size(), std::min<std::size_t>(top_k, brute.size()));
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i].distance, brute[i].first);
      const auto row = f.point_store.row(brute[i].second);
      EXPECT_EQ(r[i].point, std::vector<float>(row.begin(), row.end()));
      EXPECT_EQ(r[i].score, score_sum[brute[i].second] / 5.0);
    }
  }
}

// Impute and extrapolate.

TEST(RcfQueryImpute, ErrorsInOrder) {
  // The checks run in order: an empty missing list before the length, the length before the
  // indices, the indices before the forest's data.
  const Forest empty =
      make_forest({.input_dim = 3, .shingle_size = 2, .capacity = 8, .num_trees = 3});
  const std::vector<float> six(6, 1.0f);
  struct Case {
    const char* name;
    std::vector<float> point;
    std::vector<std::uint64_t> missing;
    DetectorError::Kind kind;
    std::string message;
  };
  // Index 6 is reported because it is the first out of range in list order, ahead of 9.
  const Case cases[] = {
      {"empty missing before length",
       {1.0f},
       {},
       DetectorError::Kind::InvalidArgument,
       "missing list is empty"},
      {"length",
       {1.0f, 2.0f},
       {0},
       DetectorError::Kind::DimensionMismatch,
       "dimension mismatch: expected 6, got 2"},
      {"index", six, {1, 6, 9}, DetectorError::Kind::IndexOutOfBounds, "index out of bounds: 6"},
      {"no candidate",
       six,
       {1},
       DetectorError::Kind::NotReady,
       "forest not ready: insufficient data"},
  };
  for (const Case& c : cases) {
    const auto r = empty.impute(c.point, c.missing, 1.0);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(message_of(r.error()), c.message) << c.name;
  }
}

TEST(RcfQueryImpute, RepeatableAndKeepsTheGivenPositions) {
  Forest f = make_forest({.input_dim = 2, .shingle_size = 2, .capacity = 32, .num_trees = 9});
  feed(f, 150, 12);
  const Forest before = f.clone();
  const std::vector<float> p{0.5f, 0.7f, 3.2f, 3.1f};
  // missing repeats 2; positions 1 and 3 must come back as given, and a second call must match the
  // first because impute does not advance the forest's generator.
  const std::vector<std::uint64_t> missing{2, 0, 2};
  for (double centrality : {1.0, 0.25}) {
    const auto first = f.impute(p, missing, centrality).value();
    EXPECT_EQ(f.impute(p, missing, centrality).value(), first);
    EXPECT_EQ(first[1], p[1]);
    EXPECT_EQ(first[3], p[3]);
  }
  EXPECT_TRUE(f == before);
  ASSERT_TRUE(f.update(std::vector<float>{1.0f, 1.0f}).has_value());
  EXPECT_FALSE(f.rng == before.rng);  // an update moves the generator the next impute seeds from
}

TEST(RcfQueryImpute, MedianInTheTotalOrder) {
  struct Case {
    std::vector<float> values;
    float median;
  };
  const Case cases[] = {
      {{10.0f, 2.0f, 1.0f, 3.0f}, 2.5f},
      {{1.0f, 10.0f, 2.0f}, 2.0f},
      {{7.0f}, 7.0f},
      {{3.0e38f, 3.2e38f}, 3.1e38f},  // the 32-bit sum would be infinite
      {{FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX}, FLT_MAX},
      {{0.0f, -0.0f, 0.0f}, 0.0f},
      {{-1.0f, 1.0f}, 0.0f},
  };
  // median_total_order sorts its argument in place; an even count averages the two middles without
  // overflowing, so 3.0e38 and 3.2e38 give 3.1e38, two FLT_MAX middles give FLT_MAX, and -1, 1
  // give +0.
  for (const Case& c : cases) {
    std::vector<float> v = c.values;
    const float m = median_total_order(v);
    EXPECT_TRUE(std::isfinite(m));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(m), std::bit_cast<std::uint32_t>(c.median))
        << c.values.size() << " values, got " << m;
  }
  std::vector<float> zeros{0.0f, -0.0f};  // -0.0 sorts first: (-0.0 + 0.0) / 2
  EXPECT_EQ(std::bit_cast<std::uint32_t>(median_total_order(zeros)), 0u);
  // Sorted -0, -0, +0, the middle is -0, so the sign survives.
  std::vector<float> odd_zeros{0.0f, -0.0f, -0.0f};
  EXPECT_TRUE(std::signbit(median_total_order(odd_zeros)));
}

TEST(RcfQueryExtrapolate, Preconditions) {
  struct Case {
    const char* name;
    RcfConfig config;
    std::uint64_t look_ahead;
    std::string message;
  };
  const Case cases[] = {
      {"external shingling",
       {.input_dim = 1,
        .shingle_size = 4,
        .capacity = 8,
        .num_trees = 2,
        .internal_shingling = false},
       1,
       "extrapolation requires internal_shingling = true"},
      {"no shingle",
       {.input_dim = 1, .shingle_size = 1, .capacity = 8, .num_trees = 2},
       0,
       "extrapolation requires shingle_size > 1"},
      {"too far",
       {.input_dim = 1, .shingle_size = 4, .capacity = 8, .num_trees = 2},
       5,
       "extrapolation requires look_ahead <= shingle_size (got 5, shingle_size=4)"},
      {"nothing stored",
       {.input_dim = 2, .shingle_size = 2, .capacity = 8, .num_trees = 2},
       1,
       "forest not ready: insufficient data"},
  };
  // The checks run in order: external shingling before anything else, shingle_size 1 even at
  // look-ahead 0, look-ahead above shingle_size, and only then whether anything is stored.
  for (const Case& c : cases) {
    const auto r = make_forest(c.config).extrapolate(c.look_ahead);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(message_of(r.error()), c.message) << c.name;
  }
  // A look-ahead of 0 on a valid empty forest gives an empty result, not a readiness error.
  EXPECT_TRUE(make_forest({.input_dim = 2, .shingle_size = 2, .capacity = 8, .num_trees = 2})
                  .extrapolate(0)
                  .value()
                  .empty());
}

TEST(RcfQueryExtrapolate, EachStepImputesTheBlockBeforeWithTheEstimatesInPlace) {
  Forest f = make_forest({.input_dim = 2, .shingle_size = 3, .capacity = 32, .num_trees = 7});
  // Two values per step, the second twice the first, with a shingle of 3 blocks: 6 stored values.
  for (int i = 0; i < 200; ++i) {
    const float x = static_cast<float>(std::sin(0.3 * i));
    ASSERT_TRUE(f.update(std::vector<float>{x, 2.0f * x}).has_value());
  }
  const Forest before = f.clone();
  // Three blocks of input_dim 2 give 6 values; a second call gives the same and the forest is
  // unchanged.
  const auto r = f.extrapolate(3).value();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(f.extrapolate(3).value(), r);
  EXPECT_TRUE(f == before);
  // With centrality 1.0 the seeds decide nothing, so each step is an impute of its block.
  std::vector<float> work = f.point_store.shingle_buf;
  // Step k's block starts at 6 - 2 * (k + 1): positions 4 and 5 (the newest block) for k 0, then 2
  // and 3, then 0 and 1; each step's estimates are written into work before the next.
  for (std::uint64_t k = 0; k < 3; ++k) {
    const std::uint64_t begin = 6 - 2 * (k + 1);
    const auto step = f.impute(work, std::vector<std::uint64_t>{begin, begin + 1}, 1.0).value();
    EXPECT_EQ(step[begin], r[2 * k]);
    EXPECT_EQ(step[begin + 1], r[2 * k + 1]);
    work[begin] = step[begin];
    work[begin + 1] = step[begin + 1];
  }
}

}  // namespace
}  // namespace ondrel::rcf
