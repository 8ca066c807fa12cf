// Forest construction: the validation rules in order, the sizes built and the generator order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "forest/detector.hpp"

namespace ondrel::rcf {
namespace {

// Leaves every field at its default except input_dim.
RcfConfig with_dim(std::uint64_t input_dim) {
  RcfConfig c;
  c.input_dim = input_dim;
  return c;
}

struct InvalidCase {
  const char* name;
  RcfConfig config;
  const char* message;
};

std::vector<InvalidCase> invalid_cases() {
  std::vector<InvalidCase> cases;
  // Each case starts from a config that is valid with input_dim 3 and breaks one or more rules, so
  // that the expected message shows which check comes first.
  auto add = [&](const char* name, auto edit, const char* message) {
    RcfConfig c = with_dim(3);
    edit(c);
    cases.push_back({name, c, message});
  };
  add(
      "input_dim_zero", [](RcfConfig& c) { c.input_dim = 0; }, "input_dim must be > 0");
  // input_dim is checked before capacity.
  add(
      "input_dim_zero_wins_over_capacity", [](RcfConfig& c) { c.input_dim = 0, c.capacity = 0; },
      "input_dim must be > 0");
  add(
      "shingle_zero", [](RcfConfig& c) { c.shingle_size = 0; }, "shingle_size must be > 0");
  // 2^63 * 2 = 2^64 does not fit in 64 bits.
  add(
      "dim_overflow", [](RcfConfig& c) { c.input_dim = 1ULL << 63, c.shingle_size = 2; },
      "input_dim * shingle_size overflows usize");
  add(
      "capacity_zero", [](RcfConfig& c) { c.capacity = 0; }, "capacity must be > 0");
  add(
      "num_trees_zero", [](RcfConfig& c) { c.num_trees = 0; }, "num_trees must be > 0");
  add(
      "arena_overflow", [](RcfConfig& c) { c.capacity = 1ULL << 63; },
      "2 * capacity + 4 overflows usize");
  // 9223372036854775806 is 2^63 - 2, so 2 * capacity + 4 is exactly 2^64, one past the largest
  // value.
  add(
      "arena_overflow_edge", [](RcfConfig& c) { c.capacity = 9223372036854775806ULL; },
      "2 * capacity + 4 overflows usize");
  // 2^32 * 2^32 = 2^64.
  add(
      "slots_overflow", [](RcfConfig& c) { c.capacity = 1ULL << 32, c.num_trees = 1ULL << 32; },
      "capacity * num_trees + 1 overflows usize");
  // 3 * 6148914691236517205 is exactly the largest 64-bit value, so only the + 1 overflows.
  add(
      "slots_exactly_max",
      [](RcfConfig& c) { c.capacity = 3, c.num_trees = 6148914691236517205ULL; },
      "capacity * num_trees + 1 overflows usize");
  // Even the smallest negative fails, while -0.0 passes (see EdgeValuesPass).
  add(
      "decay_negative", [](RcfConfig& c) { c.time_decay = -1e-300; },
      "time_decay must be finite and >= 0.0");
  add(
      "decay_nan", [](RcfConfig& c) { c.time_decay = NAN; },
      "time_decay must be finite and >= 0.0");
  add(
      "decay_inf", [](RcfConfig& c) { c.time_decay = INFINITY; },
      "time_decay must be finite and >= 0.0");
  add(
      "fraction_above_one", [](RcfConfig& c) { c.initial_accept_fraction = 1.0000001; },
      "initial_accept_fraction must be finite and in [0.0, 1.0]");
  add(
      "fraction_nan", [](RcfConfig& c) { c.initial_accept_fraction = NAN; },
      "initial_accept_fraction must be finite and in [0.0, 1.0]");
  add(
      "fraction_negative", [](RcfConfig& c) { c.initial_accept_fraction = -0.5; },
      "initial_accept_fraction must be finite and in [0.0, 1.0]");
  // Both rules are broken here, and time_decay is reported because it is checked before the
  // fraction.
  add(
      "decay_before_fraction",
      [](RcfConfig& c) { c.time_decay = -1, c.initial_accept_fraction = 2; },
      "time_decay must be finite and >= 0.0");
  return cases;
}

// Makes gtest print a case by its name rather than by its bytes.
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class RcfInvalidConfig : public testing::TestWithParam<InvalidCase> {};

TEST_P(RcfInvalidConfig, FailsWithTheFirstBrokenRule) {
  const auto forest = Forest::create(GetParam().config, 7);
  ASSERT_FALSE(forest.has_value());
  EXPECT_EQ(forest.error().kind(), DetectorError::Kind::InvalidArgument);
  EXPECT_EQ(forest.error().message(), GetParam().message);
}

// The case names become the test names, so they must stay unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Rules, RcfInvalidConfig, testing::ValuesIn(invalid_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RcfValidConfig, EdgeValuesPass) {
  for (const auto edit : std::vector<void (*)(RcfConfig&)>{
           [](RcfConfig& c) { c.time_decay = -0.0; },
           [](RcfConfig& c) { c.initial_accept_fraction = 0.0; },
           [](RcfConfig& c) { c.initial_accept_fraction = 1.0; },
       }) {
    RcfConfig c = with_dim(2);
    c.num_trees = 2;
    c.capacity = 4;
    edit(c);
    EXPECT_TRUE(Forest::create(c, 1).has_value());
  }
}

TEST(RcfConstruction, DefaultsWithInputDimThree) {
  // The defaults give 50 trees of sampler capacity 256. The store gets 50 * 256 + 1 = 12801 rows
  // of 3 floats each, which is 38403 values.
  const Forest f = Forest::create(with_dim(3), 42).value();
  ASSERT_EQ(f.trees.size(), 50u);
  ASSERT_EQ(f.samplers.size(), 50u);
  EXPECT_EQ(f.point_store.capacity, 12801u);
  EXPECT_EQ(f.point_store.store.rows, 12801u);
  EXPECT_EQ(f.point_store.store.cols, 3u);
  EXPECT_EQ(f.point_store.store.data.size(), 38403u);
  EXPECT_EQ(f.point_store.occupied.size(), 12801u);
  EXPECT_EQ(f.point_store.ref_count.size(), 12801u);
  EXPECT_EQ(f.point_store.shingle_buf, std::vector<float>(3, 0.0f));
  EXPECT_EQ(f.entries_seen, 0u);
  EXPECT_FALSE(f.is_ready());
  for (const Sampler& s : f.samplers) {
    EXPECT_EQ(s.capacity, 256u);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.weights, std::vector<double>(256, 0.0));
    EXPECT_EQ(s.point_indices, std::vector<std::uint64_t>(256, kNoPoint));
  }
  for (const RcfTree& t : f.trees) {
    EXPECT_EQ(t.root, kNoNode);
    EXPECT_EQ(t.tree_mass, 0u);
    EXPECT_EQ(t.dims(), 3u);
    EXPECT_TRUE(t.arena.slots.empty());
    // The arena reserves room for 2 * capacity + 4 slots but holds none yet.
    EXPECT_GE(t.arena.slots.capacity(), 2u * 256 + 4);
    EXPECT_EQ(t.arena.width, 3u);
  }
  EXPECT_GE(f.plan.capacity(), 50u);
  EXPECT_GE(f.plan_spare.capacity(), 50u);
}

// With one tree, capacity * num_trees + 1 would be 11, yet the store gets 20 rows, twice the
// sampler capacity. Its dim is 2 * 4 = 8.
TEST(RcfConstruction, StoreRowsAreAtLeastTwiceTheCapacity) {
  RcfConfig c = with_dim(2);
  c.shingle_size = 4;
  c.num_trees = 1;
  c.capacity = 10;
  const Forest f = Forest::create(c, 0).value();
  EXPECT_EQ(f.point_store.capacity, 20u);
  EXPECT_EQ(f.point_store.dim(), 8u);
  EXPECT_EQ(f.point_store.store.cols, 8u);
  EXPECT_EQ(f.point_store.shingle_buf.size(), 8u);
}

TEST(RcfConstruction, TreeGeneratorsComeFirstThenTheForestGenerator) {
  RcfConfig c = with_dim(1);
  c.num_trees = 3;
  c.capacity = 4;
  const Forest f = Forest::create(c, 99).value();
  // A master generator seeded with the forest seed gives each tree, in order, one draw to seed its
  // own generator. The next draw seeds the forest's generator.
  auto master = Xoshiro256PlusPlus::seed_with_splitmix64(99);
  for (const RcfTree& t : f.trees) {
    EXPECT_EQ(t.rng, Xoshiro256PlusPlus::seed_with_splitmix64(master.next_u64()));
  }
  EXPECT_EQ(f.rng, Xoshiro256PlusPlus::seed_with_splitmix64(master.next_u64()));
}

TEST(RcfConstruction, AbsurdAllocationThrowsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer an impossible allocation ends the process instead of throwing, so the
  // test cannot run there.
  GTEST_SKIP() << "under ASan an impossible allocation ends the process instead of throwing";
#endif
  RcfConfig c = with_dim(1);
  // 2^40 passes every validation rule, so the failure comes from the allocation itself.
  c.capacity = 1ULL << 40;
  c.num_trees = 1;
  EXPECT_THROW((void)Forest::create(c, 0), std::bad_alloc);
  c.capacity = 1ULL << 62;  // passes the checks; the arena reservation exceeds any vector
  EXPECT_THROW((void)Forest::create(c, 0), std::bad_alloc);
  // 2^40 * 2^20 = 2^60 values per point, which fits the checks.
  c = with_dim(1ULL << 40);
  c.shingle_size = 1ULL << 20;  // the store's rows * dim overflows
  EXPECT_THROW((void)Forest::create(c, 0), std::bad_alloc);
}

struct ReadyCase {
  RcfConfig config;
  std::uint64_t first_ready;
};

TEST(RcfReadiness, ThresholdsFromOutputAfterCapacityAndWarmUp) {
  RcfConfig defaults = with_dim(1);
  RcfConfig shingled = defaults;
  shingled.shingle_size = 4;
  RcfConfig explicit_after = defaults;
  explicit_after.output_after = 10;
  explicit_after.internal_shingling = false;
  explicit_after.shingle_size = 4;
  // The shingled config is ready three entries later than the defaults. With external shingling
  // and output_after 10, it is first ready at 11, one past output_after.
  for (const ReadyCase& rc :
       {ReadyCase{defaults, 66}, ReadyCase{shingled, 69}, ReadyCase{explicit_after, 11}}) {
    // is_ready is checked here with only config and entries_seen set, and no forest built.
    Forest f;
    f.config = rc.config;
    f.entries_seen = rc.first_ready - 1;
    EXPECT_FALSE(f.is_ready());
    f.entries_seen = rc.first_ready;
    EXPECT_TRUE(f.is_ready());
  }
  // Even at entries_seen UINT64_MAX the forest is not ready, so the threshold must not wrap to a
  // small value.
  Forest never;
  never.config = with_dim(1);
  never.config.output_after = UINT64_MAX;
  never.config.shingle_size = 2;
  never.entries_seen = UINT64_MAX;
  EXPECT_FALSE(never.is_ready());
}

}  // namespace
}  // namespace ondrel::rcf
