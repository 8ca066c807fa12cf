// FeatureSketch core pieces below Python: the order of construction draws, bins at the ends of
// their range, decay factors from the table and beyond it, ensembles of unusual shape, and the
// feature-count coordinate of a projection.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/math/correctly_rounded.hpp"
#include "common/rng.hpp"
#include "featuresketch/detector.hpp"
#include "featuresketch/projection.hpp"

namespace ondrel::fs {
namespace {

// Shape shared by the creation tests; RefusesBeforeBuilding changes only sketch_buckets from it,
// so its refusal can come from that field alone.
FeatureSketchConfig small_config() {
  FeatureSketchConfig c;
  c.value_projection_dims = 3;
  c.presence_projection_dims = 2;
  c.chains_per_ensemble = 2;
  c.chain_depth = 3;
  c.sketch_rows = 2;
  c.sketch_buckets = 5;
  c.decay_half_life = 7;
  return c;
}

// Replays the draws creation makes for one layout from the caller's generator g: for each level
// one draw picks the dimension and the next sets the offset. g advances, so calls must follow
// creation's order with the same g. With count set, the dimension range gains one index,
// base_dims, the feature-count coordinate, whose base width is 2 instead of 4.
void expect_layout_drawn(const ChainLayout& layout, const FeatureSketchConfig& c,
                         std::uint64_t base_dims, bool count, Xoshiro256PlusPlus& g) {
  ASSERT_EQ(layout.levels.size(), c.levels());
  EXPECT_EQ(layout.chain_depth, c.chain_depth);
  // For the presence layout of small_config, base_dims 2 gives n = 3: dimensions 0 and 1 plus the
  // count coordinate 2.
  const std::uint64_t n = count ? base_dims + 1 : base_dims;
  for (std::uint64_t k = 0; k < layout.levels.size(); ++k) {
    const ChainLevel& level = layout.levels[k];
    // l is the level's place within its chain, so widths halve with depth: with chain_depth 3 and
    // base 4, levels 0, 1 and 2 get 4, 2 and 1, and level 3 starts again at 4.
    const std::uint64_t l = k % c.chain_depth;
    EXPECT_EQ(level.dimension, g.next_u64() % n);
    const double base = count && level.dimension == base_dims ? 2.0 : 4.0;
    EXPECT_EQ(level.width, base / math::exp2(static_cast<double>(l)));
    const double unit =
        std::bit_cast<double>((g.next_u64() >> 12) | 0x3FF0000000000000ULL) - 1.0;
    EXPECT_EQ(level.offset, unit * level.width + 0.0);
    // The ratio follows the same halving: 1, 0.5 and 0.25 along a chain of depth 3.
    EXPECT_EQ(level.bin_volume_ratio, level.width / base);
  }
}

// A generator seeded with the same 42 must reproduce every draw: four seeds of four words, then
// the value and presence layouts, then each level's row hash seeds, value sketch first. Moving any
// draw in create shifts every expected value after it.
TEST(FeatureSketchCreate, DrawsSeedsLayoutsThenRowKeysInOrder) {
  const FeatureSketchConfig c = small_config();
  const auto made = FeatureSketch::create(c, 42);
  ASSERT_TRUE(made);
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(42);
  const ProjectionSeeds& seeds = made->projection_seeds;
  for (const Seed4* seed : {&seeds.value, &seeds.presence, &seeds.feature_lo, &seeds.feature_hi}) {
    for (const std::uint64_t word : {seed->k0, seed->k1, seed->k2, seed->k3}) {
      EXPECT_EQ(word, g.next_u64());
    }
  }
  expect_layout_drawn(made->value_layout, c, c.value_projection_dims, false, g);
  expect_layout_drawn(made->presence_layout, c, c.presence_projection_dims, true, g);
  for (const EnsembleSketch* sketch : {&made->value_sketch, &made->presence_sketch}) {
    ASSERT_EQ(sketch->levels.size(), c.levels());
    ASSERT_EQ(sketch->reference_masses.size(), c.levels());
    for (const LevelSketch& level : sketch->levels) {
      EXPECT_EQ(level.rows, c.sketch_rows);
      EXPECT_EQ(level.buckets, c.sketch_buckets);
      EXPECT_EQ(level.cells.size(), c.sketch_rows * c.sketch_buckets);
      for (const Seed4& seed : level.row_hash_seeds.seeds) {
        EXPECT_EQ(seed, (Seed4{g.next_u64(), g.next_u64(), g.next_u64(), g.next_u64()}));
      }
    }
  }
  // A new sketch is at format version 1, with its epoch and entry count at zero.
  EXPECT_EQ(made->format_version, 1U);
  EXPECT_EQ(made->current_epoch, 0U);
  EXPECT_EQ(made->entries_seen, 0U);
}

// A bucket count of 1 yields an InvalidArgument error naming the bound, not a sketch.
TEST(FeatureSketchCreate, RefusesBeforeBuilding) {
  FeatureSketchConfig c = small_config();
  c.sketch_buckets = 1;
  const auto made = FeatureSketch::create(c, 1);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), DetectorError::Kind::InvalidArgument);
  EXPECT_EQ(made.error().message(), "sketch_buckets must be >= 2");
}

// The cases fit bin = floor((x + offset) / width) with offset 0.25 and width 0.5: 0.3 gives 1.1,
// floor 1; -0.26 gives -0.02, floor -1. Quotients past the int64 range saturate: 2^61 gives
// exactly 2^62, while 2^62 gives 2^63, beyond kMax. NaN gives bin 0.
TEST(ChainLevel, BinsSaturateAtTheEndsOfTheRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const ChainLevel level{0, 0.5, 0.25, 1.0};
  const struct {
    double x;
    std::int64_t bin;
  } cases[] = {
      {0.0, 0},        {0.3, 1},          {-0.25, 0},
      {-0.26, -1},     {1e300, kMax},     {-1e300, kMin},
      {0x1p62, kMax}, {0x1p61, std::int64_t{1} << 62},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const auto& c : cases) {
    const double x[] = {c.x};
    EXPECT_EQ(level.bin(x), c.bin) << c.x;
  }
  const ChainLevel zero_width{0, 0.0, 0.0, 1.0};
  const double zero[] = {0.0};
  const double one[] = {1.0};
  EXPECT_EQ(zero_width.bin(zero), 0);  // 0 / 0 is NaN
  // 1.0 / 0.0 is +infinity, which saturates like the infinite input above.
  EXPECT_EQ(zero_width.bin(one), kMax);
}

// ChainPlan keeps an inverse width only where multiplying gives the same bins as dividing; every
// plan bin must equal the layout's, and bin_exact is checked only on levels that kept an inverse.
TEST(ChainPlan, BinsAsTheLayoutDefinesThem) {
  // Widths whose division becomes a multiplication (powers of two) and others; values around
  // the fast range's end (2^62), the saturation, NaN, infinities and signed zeros.
  const double widths[] = {4.0, 0.03125, -0.5, 3.0, 0x1p-70, 1e-30, 0x1p1023, 0x1p-1030, 0.0};
  const double values[] = {0.0, -0.0, 0.3, -0.3, 2.5, -2.5, 1e-310, 0x1p62, -0x1p62,
                           0x1.fffffffffffffp61, -0x1.fffffffffffffp61, 0x1p63, -0x1p63,
                           1e300, -1e300, std::nan(""),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  ChainLayout layout;
  layout.chain_depth = 1;
  // Offset 0 and a volume ratio equal to the width, so level 7's volume starts at the subnormal
  // width before it is floored.
  for (const double width : widths) layout.levels.push_back({0, width, 0.0, width});
  const ChainPlan plan = ChainPlan::of(layout);
  for (std::size_t k = 0; k < layout.levels.size(); ++k) {
    for (const double v : values) {
      const double x[] = {v};
      EXPECT_EQ(plan.levels[k].bin(x), layout.levels[k].bin(x)) << widths[k] << " " << v;
      if (plan.levels[k].inverse_width != 0.0) {
        EXPECT_EQ(plan.levels[k].bin_exact(x), layout.levels[k].bin(x)) << widths[k] << " " << v;
      }
    }
  }
  EXPECT_EQ(plan.levels[0].inverse_width, 0.25);
  EXPECT_EQ(plan.levels[3].inverse_width, 0.0);   // 1/3 is inexact: divided
  EXPECT_EQ(plan.levels[6].inverse_width, 0.0);   // 2^-1023 is subnormal: divided
  EXPECT_EQ(plan.levels[7].inverse_width, 0.0);   // a subnormal width: divided
  EXPECT_EQ(plan.levels[7].volume, 1e-12);        // volumes are floored
}

// Factors must match exp2(-elapsed / half_life) bit for bit, both inside the table (elapsed below
// kEntries) and past it, where n, n + 1, 2^20, 2^53 and the largest elapsed are checked.
TEST(DecayTable, TableAndFormulaGiveTheSameBits) {
  for (const std::uint64_t half_life : {1ULL, 3ULL, 7ULL, 2048ULL, 1ULL << 40, ~0ULL}) {
    const DecayTable table(half_life);
    const std::uint64_t n = DecayTable::kEntries;
    for (const std::uint64_t elapsed : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2},
                                        std::uint64_t{17}, std::uint64_t{2047}, std::uint64_t{2048},
                                        n - 1, n, n + 1, std::uint64_t{1} << 20,
                                        std::uint64_t{1} << 53, ~std::uint64_t{0}}) {
      const double expected =
          math::exp2(-static_cast<double>(elapsed) / static_cast<double>(half_life));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(table.factor(elapsed)),
                std::bit_cast<std::uint64_t>(expected))
          << half_life << " " << elapsed;
    }
  }
  const DecayTable table(16);
  // 16 epochs is one half-life and 32 is two: 2^-1 and 2^-2.
  EXPECT_EQ(table.factor(16), 0.5);
  EXPECT_EQ(table.factor(32), 0.25);
  const DecayTable unset;  // before a state's table is built: a half-life of 1, still in bounds
  EXPECT_EQ(unset.apply(3.0, 0), 3.0);
  // apply multiplies by the factor: with half-life 1, 4.0 after one epoch is 2.0.
  EXPECT_EQ(unset.apply(4.0, 1), 2.0);
  // After 2^50 half-lives the factor is 0, and zero stays zero.
  EXPECT_EQ(unset.apply(0.0, 1ULL << 50), 0.0);
}

// A value stored at epoch 5 and read at 15 has aged one half-life of 10, so 8.0 reads as 4.0, and
// as 2.0 at 25. Reading at or before its epoch returns it undecayed.
TEST(DecayedValue, DecaysLazilyAndOnlyForward) {
  const DecayTable decay(10);
  DecayedValue v{8.0, 5};
  EXPECT_EQ(v.decayed(15, decay), 4.0);
  EXPECT_EQ(v.decayed(25, decay), 2.0);
  EXPECT_EQ(v.decayed(5, decay), 8.0);
  EXPECT_EQ(v.decayed(0, decay), 8.0);
  // increment decays to the new epoch, then adds 1: 8.0 at epoch 5 is 4.0 at 15, plus 1 gives 5.0,
  // stored at epoch 15.
  v.increment(15, decay);
  EXPECT_EQ(v, (DecayedValue{5.0, 15}));
  v.increment(3, decay);  // an earlier epoch reads the count unchanged
  // The count 5.0 is read unchanged at epoch 3, plus 1 gives 6.0, and the stored epoch moves back
  // to 3.
  EXPECT_EQ(v, (DecayedValue{6.0, 3}));
  // Epochs far later than the reading one, whose difference wraps to a small number.
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  // 0 minus the last epoch wraps to 1, yet the value is not decayed: a later stored epoch counts
  // as no elapsed time.
  EXPECT_EQ((DecayedValue{8.0, kLast}).decayed(0, decay), 8.0);
  EXPECT_EQ((DecayedValue{8.0, kLast}).decayed(kLast - 1, decay), 8.0);
  // An elapsed time of kLast - 2 is past any table, so the factor and the value are 0.
  EXPECT_EQ((DecayedValue{8.0, 2}).decayed(kLast, decay), 0.0);
  EXPECT_EQ((DecayedValue{8.0, kLast - 10}).decayed(kLast, decay), 4.0);
  const DecayedValue negative_zero{-0.0, 0};
  // A negative zero keeps its sign through decay.
  EXPECT_TRUE(std::signbit(negative_zero.decayed(1ULL << 40, decay)));
}

TEST(EnsembleSketch, ShapesOnlyAStateCanHave) {
  const DecayTable decay(4);
  const double x[] = {0.5};
  EnsembleSketch empty;
  ChainLayout no_levels;
  no_levels.chain_depth = 3;
  // With no levels the score is NaN.
  EXPECT_TRUE(std::isnan(empty.score(no_levels, x, 0, decay)));

  // One level read with no rows: the minimum over no rows is +infinity, so q clamps to 1.
  ChainLayout one;
  one.chain_depth = 1;
  one.levels.push_back({0, 1.0, 0.0, 1.0});
  EnsembleSketch rowless;
  rowless.levels.push_back(LevelSketch{0, 2, {}, {}});
  rowless.reference_masses.push_back({});
  EXPECT_EQ(rowless.score(one, x, 0, decay), 0.0);
  // An update with no rows still records the reference mass: 1.0 at epoch 1.
  rowless.update(one, x, 1, decay);
  EXPECT_EQ(rowless.reference_masses[0], (DecayedValue{1.0, 1}));

  // A chain depth longer than the level list: N = 0 chains, so the total divides by zero.
  ChainLayout deep = one;
  deep.chain_depth = 5;
  EnsembleSketch fresh = EnsembleSketch::zeroed(1, 2, 1);
  // Keys are prepared before the sketch is read, as the next test does before cell_index.
  fresh.prepare_keys();
  EXPECT_EQ(fresh.score(deep, x, 0, decay), std::numeric_limits<double>::infinity());
}

// With 6 buckets, not a power of two, each of 3 rows must map every bin from -50 to 49 into its
// own block: row r into cells r * 6 through r * 6 + 5.
TEST(LevelSketch, CellsStayInTheirRow) {
  LevelSketch level;
  level.rows = 3;
  level.buckets = 6;
  level.row_hash_seeds.seeds = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  level.prepare_keys();
  for (std::int64_t b = -50; b < 50; ++b) {
    for (std::uint64_t r = 0; r < 3; ++r) {
      const std::uint64_t cell = level.cell_index(r, b);
      EXPECT_GE(cell, r * 6);
      EXPECT_LT(cell, r * 6 + 6);
    }
  }
  // With 8 buckets, row 1 starts at cell 8; the hash takes the first two words of row 1's seed and
  // the bin -7 as unsigned.
  level.buckets = 8;  // the masked path gives the remainder too
  const std::uint64_t h = KeyedHash::hash_u64(5, 6, 1, static_cast<std::uint64_t>(-7));
  EXPECT_EQ(level.cell_index(1, -7), 8 + h % 8);
}

// The feature-count coordinate, presence[1] here, must equal log1p of the feature count bit for
// bit, for counts 0 to 79 and four larger ones.
TEST(Projection, CountCoordinateIsTheRunTimeLog1p) {
  // Our log1p, called at run time: the compiler cannot see through a volatile.
  const auto run_time_log1p = [](std::size_t n) {
    volatile double x = static_cast<double>(n);
    return math::log1p(x);
  };
  std::vector<std::size_t> counts;
  for (std::size_t n = 0; n < 80; ++n) counts.push_back(n);
  for (std::size_t n : {100, 1000, 4097, 123457}) counts.push_back(n);
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(3);
  const ProjectionSeeds seeds{Seed4::draw(g), Seed4::draw(g), Seed4::draw(g), Seed4::draw(g)};
  std::vector<std::string> names;
  // Names "0" up to one below the largest count are built once, so every feature in a call has its
  // own name.
  for (std::size_t i = 0; i < counts.back(); ++i) names.push_back(std::to_string(i));
  Projection out;
  for (std::size_t n : counts) {
    std::vector<PreparedFeature> features;
    // Each feature's value is 1.0; only how many features there are reaches the checked
    // coordinate.
    for (std::size_t i = 0; i < n; ++i) features.push_back({names[i], 1.0});
    project(features, 1, 1, seeds, out);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(out.presence[1]),
              std::bit_cast<std::uint64_t>(run_time_log1p(n)))
        << "count " << n;
  }
}

}  // namespace
}  // namespace ondrel::fs
