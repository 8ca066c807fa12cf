// The embedded ziggurat tables against their defining recurrence, and the normal draw itself.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/rng.hpp"
#include "common/ziggurat_tables.hpp"

namespace ondrel {
namespace {

// kR equals the table's x[1] and is the |z| bound used for the tail count below. kV is the
// constant in the edge recurrence.
constexpr double kR = 3.654152885361009;
constexpr double kV = 0.00492867323399;

TEST(ZigguratTables, EdgesFollowTheRecurrence) {
  const auto& x = detail::kZigguratX;
  // x[0] is kV divided by the density at kR, the width of a box of area kV at that height.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(x[0]),
            std::bit_cast<std::uint64_t>(kV / std::exp(-kR * kR / 2.0)));
  EXPECT_EQ(x[1], kR);
  for (std::size_t i = 1; i <= 254; ++i) {
    // Each next edge solves exp(-x² / 2) = kV / x[i] + exp(-x[i]² / 2), so x[i] × (f(x[i+1]) -
    // f(x[i])) = kV.
    const double next = std::sqrt(-2.0 * std::log(kV / x[i] + std::exp(-x[i] * x[i] / 2.0)));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(x[i + 1]), std::bit_cast<std::uint64_t>(next))
        << "edge " << i + 1;
  }
  // The bit comparison demands exactly +0.0.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(x[256]), 0u);
}

TEST(ZigguratTables, DensitiesAreExpOfEdgesButTwo) {
  const auto& x = detail::kZigguratX;
  const auto& f = detail::kZigguratF;
  for (std::size_t i = 1; i <= 256; ++i) {
    const double density = std::exp(-x[i] * x[i] / 2.0);
    // f[3] and f[94] are skipped here and checked separately below.
    if (i == 3 || i == 94) continue;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(f[i]), std::bit_cast<std::uint64_t>(density))
        << "density " << i;
  }
  // The two published entries one unit in the last place away from the rounded exp.
  EXPECT_EQ(f[3], 0.004037972593371872);
  EXPECT_EQ(f[94], 0.2064054063986793);
  for (const std::size_t i : {std::size_t{3}, std::size_t{94}}) {
    const double density = std::exp(-x[i] * x[i] / 2.0);
    EXPECT_NE(f[i], density);
    // Each of the two differs from the computed exp by one step, in either direction.
    EXPECT_TRUE(std::nextafter(density, 1.0) == f[i] || std::nextafter(density, 0.0) == f[i]);
  }
  EXPECT_EQ(f[256], 1.0);
}

TEST(StandardNormal, MomentsOfManyDraws) {
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(42);
  constexpr int kDraws = 400000;
  double sum = 0.0, squares = 0.0;
  int beyond_tail = 0;
  for (int k = 0; k < kDraws; ++k) {
    const double z = standard_normal(g);
    sum += z;
    squares += z * z;
    if (std::fabs(z) > kR) ++beyond_tail;
  }
  // The standard error of the mean is 1 / sqrt(400000) ≈ 0.0016, and that of the second moment is
  // about 0.0022. So 0.01 allows several standard errors.
  EXPECT_NEAR(sum / kDraws, 0.0, 0.01);
  EXPECT_NEAR(squares / kDraws, 1.0, 0.01);
  // P(|Z| > R) is about 2.58e-4: the tail branch is taken.
  EXPECT_GT(beyond_tail, 50);
  // The expected count is 400000 × 2.58e-4 ≈ 103, and the bounds 50 and 170 sit around it.
  EXPECT_LT(beyond_tail, 170);
}

}  // namespace
}  // namespace ondrel
