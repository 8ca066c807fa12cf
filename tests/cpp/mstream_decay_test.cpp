// The exact decay: the integer product against the hardware multiply, and a whole array's decay
// on every path against the plain loop, across the subnormal range and its edges, also with the
// control word flushing subnormals; the choice of the path.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "common/math/correctly_rounded.hpp"
#include "common/rng.hpp"
#include "decay_paths.hpp"
#include "mstream/decay.hpp"
#include "mstream/kernels/decay_passes.hpp"

namespace ondrel::mstream {
namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

/// A double spread over every binade from the subnormals up to 2^64, either sign.
double spread(Xoshiro256PlusPlus& g) {
  const std::uint64_t exponent = g.next_u64() % 1090;  // biased 0 (subnormal) to 1089
  const std::uint64_t mantissa = g.next_u64() & 0x000FFFFFFFFFFFFFULL;
  const std::uint64_t sign = g.next_u64() & 0x8000000000000000ULL;
  return std::bit_cast<double>(sign | (exponent << 52) | mantissa);
}

TEST(MultiplyExact, AgreesWithTheHardwareOnEdges) {
  const double least = std::numeric_limits<double>::denorm_min();
  const double smallest_normal = std::numeric_limits<double>::min();
  const double cases[][2] = {
      {least, 0.5},      // half the least subnormal: ties to even, 0
      {3 * least, 0.5},  // 1.5 units: ties to even, 2
      {least, 0.75},     // rounds up to the least subnormal
      {smallest_normal, 0.5},
      {smallest_normal, 0.9999999999999999},  // just below the smallest normal
      {std::nextafter(smallest_normal, 1.0), 0.9999999999999999},
      {1.0, 0.8},
      {-1e-300, 1e-10},
      {1e-300, 5e-324},
      {2.5, 0.0},
      {-2.5, 0.0},
      {0.0, 0.3},
      {-0.0, 0.3},
      {1.7976931348623157e308, 0.8},
      {std::numeric_limits<double>::infinity(), 0.8},
      {4.9406564584124654e-324 * 1023, 0.999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits(multiply_exact(c[0], c[1])), bits(c[0] * c[1])) << c[0] << " * " << c[1];
  }
}

TEST(MultiplyExact, AgreesWithTheHardwareOnRandomProducts) {
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(5);
  for (int k = 0; k < 200000; ++k) {
    const double x = spread(g);
    // Factors as the decay gives them: powers of alphas, down into the subnormals.
    const double alpha = 0.01 + 0.98 * uniform_unit_f64(g);
    const double y = math::pow(alpha, static_cast<double>(g.next_u64() % 2000));
    ASSERT_EQ(bits(multiply_exact(x, y)), bits(x * y)) << x << " * " << y;
  }
}

/// A cell as decay meets them: zeros, counts, values anywhere, and values in and near the
/// subnormal range (some negative, as only a hand-written state holds them).
double cell(Xoshiro256PlusPlus& g) {
  switch (g.next_u64() % 5) {
    case 0:
      return 0.0;
    case 1:
      return static_cast<double>(g.next_u64() % 50);
    case 2:
      return spread(g);
    default: {
      const int below = static_cast<int>(g.next_u64() % 80);
      const double tiny = std::ldexp(1.0 + uniform_unit_f64(g), -1000 - below);
      return g.next_u64() % 7 == 0 ? -tiny : tiny;
    }
  }
}

TEST(DecayCells, EveryPathAgreesWithThePlainLoop) {
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(9);
  std::vector<double> factors = {0.8,
                                 0.5,
                                 1e-300,
                                 5e-324,
                                 0.0,
                                 0.9999999999999999,
                                 1.0,
                                 0x1.0p-900,
                                 0x1.fffffffffffffp-901,
                                 2.2250738585072014e-308};
  for (int k = 0; k < 60; ++k) {
    const double alpha = 0.01 + 0.98 * uniform_unit_f64(g);
    factors.push_back(math::pow(alpha, static_cast<double>(1 + g.next_u64() % 4000)));
  }
  for (const double factor : factors) {
    for (const std::size_t n : {0, 7, 16, 530, 1029}) {
      std::vector<double> cells(n);
      for (double& c : cells) c = cell(g);
      std::vector<double> expected = cells;
      for (double& c : expected) c *= factor;
      for (const DecayPath path : test_support::available_decay_paths()) {
        std::vector<double> decayed = cells;
        decay_cells(path, decayed, factor);
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_EQ(bits(decayed[i]), bits(expected[i]))
              << "path " << static_cast<int>(path) << " factor " << factor << " cell " << i;
        }
      }
      decay_cells(chosen_decay_path(), cells, factor);
      EXPECT_EQ(cells.size(), expected.size());
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(cells[i]), bits(expected[i]));
    }
  }
}

TEST(DecayCells, TheChosenPathIsAvailableAndStaysTheSame) {
  const DecayPath chosen = chosen_decay_path();
  EXPECT_TRUE(decay_path_available(chosen));
  EXPECT_EQ(chosen_decay_path(), chosen);
}

#if defined(__x86_64__) && defined(__GNUC__)
/// Cells and a factor whose products are largely subnormal, with their IEEE products.
struct Underflowing {
  std::vector<double> cells;
  double factor;
  std::vector<double> expected;
};

Underflowing underflowing() {
  Xoshiro256PlusPlus g = Xoshiro256PlusPlus::seed_with_splitmix64(21);
  Underflowing u{std::vector<double>(1029), 0.8, {}};
  for (double& c : u.cells) c = cell(g);
  u.expected = u.cells;
  for (double& c : u.expected) c *= u.factor;
  return u;
}

/// Flush-to-zero and denormals-are-zero on, as a library built with fast-math leaves them, and
/// the control word put back at the end of the scope.
class FlushingSubnormals {
 public:
  FlushingSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
  ~FlushingSubnormals() { _mm_setcsr(saved_); }
  FlushingSubnormals(const FlushingSubnormals&) = delete;
  FlushingSubnormals& operator=(const FlushingSubnormals&) = delete;

 private:
  unsigned saved_;
};

TEST(DecayCells, EveryPathKeepsIeeeProductsWhileSubnormalsAreFlushed) {
  const Underflowing u = underflowing();
  std::vector<std::vector<double>> decayed;
  std::vector<double> raw = u.cells;
  std::vector<double> chosen = u.cells;
  {
    const FlushingSubnormals flushing;
    for (const DecayPath path : test_support::available_decay_paths()) {
      decayed.push_back(u.cells);
      decay_cells(path, decayed.back(), u.factor);
    }
    decay_cells(chosen_decay_path(), chosen, u.factor);
    detail::multiply_all_plain(raw.data(), raw.size(), u.factor);
  }
  decayed.push_back(chosen);
  // The bare multiply does flush here, so the passes' agreement is not the mode's absence.
  EXPECT_NE(raw, u.expected);
  for (const std::vector<double>& d : decayed) {
    for (std::size_t i = 0; i < d.size(); ++i) ASSERT_EQ(bits(d[i]), bits(u.expected[i])) << i;
  }
}

TEST(DecayCells, TheTimingsGuardTurnsFlushingOffAndBackOn) {
  const Underflowing u = underflowing();
  const FlushingSubnormals flushing;
  EXPECT_FALSE(detail::hardware_multiply_is_ieee());
  std::vector<double> raw = u.cells;
  {
    const detail::IeeeSubnormals ieee;
    EXPECT_TRUE(detail::hardware_multiply_is_ieee());
    detail::multiply_all_plain(raw.data(), raw.size(), u.factor);
  }
  EXPECT_FALSE(detail::hardware_multiply_is_ieee());
  EXPECT_EQ(raw, u.expected);
}
#endif

}  // namespace
}  // namespace ondrel::mstream
