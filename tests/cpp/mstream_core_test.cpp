// MStream's pieces below Python: the draw order of construction, the clock, the normalizer and
// the cells of the three sketch kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/keyed_hash.hpp"
#include "common/math/correctly_rounded.hpp"
#include "common/rng.hpp"
#include "mstream/detector.hpp"

namespace ondrel::mstream {
namespace {

// Builds a detector from the sizes and seed, recording a test failure if create refuses the
// configuration.
MStream make(std::uint64_t numeric_dim, std::uint64_t categorical_dim, std::uint64_t rows,
             std::uint64_t buckets, std::uint64_t seed) {
  Result<MStream> made = MStream::create({numeric_dim, categorical_dim, rows, buckets, 0.8}, seed);
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

TEST(Construction, DrawsPlanesThenCoefficientsThenKeys) {
  // The same seeded generator is replayed in order. All plane normals come first, then each row's
  // categorical coefficients, then for each categorical field all rows of hash_a followed by all
  // rows of hash_b. For 1000 buckets, coefficients before the last lie in [1, 999] and the last in
  // [0, 999].
  const MStream d = make(2, 3, 2, 1000, 17);
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(17);
  const RecordSketch& rs = d.record_counts.current;
  // The three sizes are rows, planes and numeric fields: 2 rows, 10 planes for 1000 buckets, and 2
  // fields.
  ASSERT_EQ(rs.numeric_planes.dim, (std::array<std::size_t, 3>{2, 10, 2}));
  for (const double v : rs.numeric_planes.data) EXPECT_EQ(v, standard_normal(g));
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t j = 0; j < 3; ++j) {
      const std::uint64_t expected = j < 2 ? g.next_u64() % 999 + 1 : g.next_u64() % 1000;
      EXPECT_EQ(rs.categorical_coeffs.data[r * 3 + j], static_cast<std::int64_t>(expected));
    }
  }
  for (const auto& pair : d.categorical_counts) {
    for (std::size_t r = 0; r < 2; ++r) {
      EXPECT_EQ(pair.current.hash_a.data[r], static_cast<std::int64_t>(g.next_u64() % 999 + 1));
    }
    for (std::size_t r = 0; r < 2; ++r) {
      EXPECT_EQ(pair.current.hash_b.data[r], static_cast<std::int64_t>(g.next_u64() % 1000));
    }
    EXPECT_EQ(pair.current.hash_a, pair.total.hash_a);
    EXPECT_EQ(pair.current.hash_b, pair.total.hash_b);
  }
  EXPECT_EQ(d.record_counts.current.numeric_planes, d.record_counts.total.numeric_planes);
  // Extremes start at +inf and -inf so the first record sets both min and max.
  EXPECT_EQ(d.numeric_normalizer.min_numeric,
            std::vector<double>(2, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(d.numeric_normalizer.max_numeric,
            std::vector<double>(2, -std::numeric_limits<double>::infinity()));
}

TEST(Construction, NoNumericFieldsDrawsNoNormals) {
  const MStream d = make(0, 2, 1, 2, 3);
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(3);
  const RecordSketch& rs = d.record_counts.total;
  EXPECT_EQ(rs.numeric_planes.dim, (std::array<std::size_t, 3>{1, 1, 0}));
  // With two buckets every coefficient but the last is 1, each still one draw.
  EXPECT_EQ(rs.categorical_coeffs.data[0], 1);
  // With buckets - 1 = 1, x % 1 + 1 is always 1, yet the draw still advances the generator.
  g.next_u64();
  EXPECT_EQ(rs.categorical_coeffs.data[1], static_cast<std::int64_t>(g.next_u64() % 2));
  EXPECT_EQ(d.categorical_counts[0].total.hash_a.data[0], 1);
}

TEST(Construction, PinnedNormals) {
  // The first planes of seed 0, guarding the ziggurat draw and its tables.
  const MStream d = make(4, 0, 1, 4, 0);
  const std::vector<double> expected = {
      -0x1.2bd4a0beac2dfp-2, -0x1.6d1e253ea4858p-1, -0x1.af653db4b3107p-4, -0x1.37ddad107e086p+1,
      -0x1.ba2a08f446801p-8, -0x1.4e12b34944fbbp+0, 0x1.2f9594e36f3afp+0,  0x1.41059c546a9ffp+0};
  // One row, 2 planes for 4 buckets and 4 fields give these 8 values, compared exactly.
  EXPECT_EQ(d.record_counts.current.numeric_planes.data, expected);
}

struct ClockCase {
  std::vector<std::uint64_t> timestamps;
  std::uint64_t gap;
  std::uint64_t tick;
};

TEST(StreamClock, Steps) {
  // Tracing {5, 7, 7, 10}: the first timestamp gives gap 0 and tick 1, then gaps 2, 0 and 3 raise
  // the tick to 3, 3 and 6. A repeated timestamp keeps the tick.
  const ClockCase cases[] = {
      {{1}, 0, 1},    {{1000000000000}, 0, 1}, {{5, 5, 5}, 0, 1},
      {{5, 7}, 2, 3}, {{5, 7, 7, 10}, 3, 6},
  };
  for (const ClockCase& c : cases) {
    StreamClock clock;
    ClockStep step;
    for (const std::uint64_t t : c.timestamps) {
      // step_to computes without changing the clock, as the refusal test shows, so store must
      // follow to commit the time and tick.
      Result<ClockStep> next = clock.step_to(t);
      ASSERT_TRUE(next.has_value());
      step = *next;
      clock.store(t, step);
    }
    EXPECT_EQ(step.gap, c.gap);
    EXPECT_EQ(step.tick, c.tick);
  }
}

TEST(StreamClock, Refusals) {
  StreamClock clock;
  EXPECT_EQ(clock.step_to(0).error().message(), "timestamp must be > 0");
  clock.store(5, {0, 1});
  EXPECT_EQ(clock.step_to(4).error().message(),
            "timestamps must be non-decreasing: previous=5, got=4");
  // A refused step leaves the stored time at 5.
  EXPECT_EQ(clock.current_time, std::optional<std::uint64_t>(5));
  // A read clock may hold any tick; the addition wraps.
  clock.current_tick = std::numeric_limits<std::uint64_t>::max();
  // The gap 7 - 5 = 2 added to the maximum tick wraps to 1.
  EXPECT_EQ(clock.step_to(7)->tick, 1u);
}

TEST(Normalizer, FirstRecordThenWidening) {
  NumericRangeNormalizer n = NumericRangeNormalizer::fresh(2);
  std::vector<double> out(2);
  // Values are compared after asinh. With a single record every range is 0, so every output is 0.
  n.update_and_normalize(std::vector<double>{0.0, 4.0}, 0, out);
  EXPECT_EQ(out, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(n.min_numeric, (std::vector<double>{0.0, math::asinh(4.0)}));
  n.update_and_normalize(std::vector<double>{3.0, 4.0}, 1, out);
  EXPECT_EQ(out[1], 0.0);  // a constant field keeps range 0

  std::vector<double> preview(2);
  // normalize previews without updating. Field 0 spans asinh(0) = 0 to asinh(3), so 1 maps to
  // asinh(1) / asinh(3), about 0.8814 / 1.8184 = 0.4847.
  n.normalize(std::vector<double>{1.0, 4.0}, 2, preview);
  EXPECT_NEAR(preview[0], math::asinh(1.0) / math::asinh(3.0), 1e-15);
  EXPECT_NEAR(preview[0], 0.4847, 1e-4);
  // Since 1 lies inside the stored range, updating changes no extreme and the result matches the
  // preview.
  n.update_and_normalize(std::vector<double>{1.0, 4.0}, 2, out);
  EXPECT_EQ(out, preview);

  // -1 widens the minimum, and a value at the minimum maps to 0.
  n.update_and_normalize(std::vector<double>{-1.0, 4.0}, 3, out);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(n.min_numeric[0], math::asinh(-1.0));
}

TEST(Normalizer, PreviewIgnoresTheExtremesBeforeTheFirstRecord) {
  const NumericRangeNormalizer n{{}, {}};
  // Prefilling with 9.0 makes the zeros prove each slot was written.
  std::vector<double> out(3, 9.0);
  n.normalize(std::vector<double>{1.0, 2.0, 3.0}, 0, out);
  EXPECT_EQ(out, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(NumericSketch, Buckets) {
  const NumericSketch s{1024, {}};
  // Cells are floor(xn * 1024) clamped to [0, 1023]. 0.9999 gives 1023.8976, so 1023, and 1.0
  // gives 1024, clamped to 1023. Negatives, NaN and -inf fall to 0.
  const std::pair<double, std::size_t> cases[] = {
      {0.0, 0},  {0.5, 512},  {0.9999, 1023},    {1.0, 1023},
      {-0.3, 0}, {1.7, 1023}, {std::nan(""), 0}, {-std::numeric_limits<double>::infinity(), 0}};
  for (const auto& [xn, cell] : cases) EXPECT_EQ(s.bucket(xn), cell) << xn;
}

TEST(RecordSketch, SignBits) {
  const MStream d = make(3, 0, 2, 1024, 8);
  const RecordSketch& s = d.record_counts.current;
  const std::vector<double> zero = {0.0, 0.0, 0.0};
  const std::vector<double> x = {0.3, -1.2, 2.5};
  const std::vector<double> scaled = {3.0, -12.0, 25.0};
  const std::vector<double> flipped = {-0.3, 1.2, -2.5};
  const std::vector<std::int64_t> none;
  for (std::size_t r = 0; r < 2; ++r) {
    // A bucket packs one sign bit per plane. A zero vector sets none, a positive scale keeps every
    // sign, and negation flips all 10 bits when no dot product is exactly zero.
    EXPECT_EQ(s.bucket(zero, none, r), 0u);
    EXPECT_EQ(s.bucket(scaled, none, r), s.bucket(x, none, r));
    EXPECT_EQ(s.bucket(flipped, none, r), ~s.bucket(x, none, r) & 1023u);
  }
  EXPECT_NE(s.bucket(x, none, 0), s.bucket(x, none, 1));

  const MStream two = make(1, 0, 1, 2, 8);
  const RecordSketch& t = two.record_counts.current;
  const double plane = t.numeric_planes.data[0];
  // With one field and one plane the bucket is 1 exactly when plane * x > 0.
  EXPECT_EQ(t.bucket(std::vector<double>{1.0}, none, 0), plane > 0 ? 1u : 0u);
  EXPECT_EQ(t.bucket(std::vector<double>{-1.0}, none, 0), plane > 0 ? 0u : 1u);
}

TEST(RecordSketch, CategoricalHashesUseTheRowAsSecondKey) {
  MStream d = make(0, 2, 2, 1000, 4);
  RecordSketch& s = d.record_counts.current;
  // The coefficients are overwritten so both rows share them and only the row differs.
  s.categorical_coeffs.data = {7, 9, 7, 9};
  const std::vector<std::int64_t> c = {-1, 12};
  for (std::uint64_t r = 0; r < 2; ++r) {
    // Each field hashes its value as uint64 under its coefficient and the row, so -1 becomes all
    // ones. Each term is below 1000, the sum below 2000, and the sum is reduced modulo the
    // buckets.
    const std::uint64_t a = KeyedHash::hash_u64(7, r, 0xFFFFFFFFFFFFFFFFULL) % 1000;
    const std::uint64_t b = KeyedHash::hash_u64(9, r, 12) % 1000;
    EXPECT_EQ(s.bucket({}, c, r), (a + b) % 1000);
  }
  EXPECT_NE(s.bucket({}, c, 0), s.bucket({}, c, 1));
}

TEST(CategoricalSketch, CellsAndEmptyRows) {
  const MStream d = make(0, 1, 2, 1000, 4);
  const CategoricalSketch& s = d.categorical_counts[0].current;
  for (std::size_t r = 0; r < 2; ++r) {
    const std::uint64_t h =
        KeyedHash::hash_u64(static_cast<std::uint64_t>(s.hash_a.data[r]),
                            static_cast<std::uint64_t>(s.hash_b.data[r]), 0xFFFFFFFFFFFFFFFFULL);
    // A categorical cell hashes the value under the row's hash_a and hash_b as the two key words.
    EXPECT_EQ(s.bucket(-1, r), h % 1000);
  }
  const CategoricalSketch empty{0, 4, {}, {}, {}};
  // A sketch with zero rows yields +infinity from query_rows rather than 0.
  EXPECT_EQ(query_rows(empty, [&](std::size_t r) { return empty.bucket(3, r); }),
            std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace ondrel::mstream
