// Generator vectors: SplitMix64 seeding, xoshiro256++ outputs and the draw conversions.
#include <gtest/gtest.h>

#include "rng.hpp"

namespace ondrel {
namespace {

TEST(Rng, SplitMix64OfZero) {
  const auto g = Xoshiro256PlusPlus::seed_with_splitmix64(0);
  EXPECT_EQ(g.s[0], 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(g.s[1], 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(g.s[2], 0x06C45D188009454FULL);
  EXPECT_EQ(g.s[3], 0xF88BB8A8724C81ECULL);
  auto copy = g;
  EXPECT_EQ(copy.next_u64(), 0x53175D61490B23DFULL);
}

TEST(Rng, AllZeroEntropyFallsBackToSplitMix64OfZero) {
  std::array<unsigned char, 32> zeros{};
  auto g = Xoshiro256PlusPlus::from_entropy_bytes(zeros);
  EXPECT_EQ(g, Xoshiro256PlusPlus::seed_with_splitmix64(0));
  EXPECT_EQ(g.next_u64(), 0x53175D61490B23DFULL);
}

TEST(Rng, EntropyBytesAreLittleEndianWords) {
  std::array<unsigned char, 32> bytes{};
  bytes[0] = 1;
  bytes[9] = 2;
  const auto g = Xoshiro256PlusPlus::from_entropy_bytes(bytes);
  EXPECT_EQ(g.s[0], 1u);
  EXPECT_EQ(g.s[1], 0x200u);
  EXPECT_EQ(g.s[2], 0u);
}

TEST(Rng, WideningBelowOneConsumesOneOutput) {
  auto g = Xoshiro256PlusPlus::seed_with_splitmix64(7);
  auto reference = g;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(uniform_below_widening(g, 1), 0u);
    reference.next_u64();
    EXPECT_EQ(g, reference);
  }
}

TEST(Rng, UnitConversionsStayInRange) {
  auto g = Xoshiro256PlusPlus::seed_with_splitmix64(1);
  for (int i = 0; i < 1000; ++i) {
    const double d = uniform_unit_f64(g);
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 1.0);
    const float f = uniform_unit_f32(g);
    EXPECT_GE(f, 0.0f);
    EXPECT_LT(f, 1.0f);
    EXPECT_LT(uniform_below_widening(g, 10), 10u);
    EXPECT_LT(uniform_below_widening(g, (1ULL << 40) + 3), (1ULL << 40) + 3);
  }
}

}  // namespace
}  // namespace ondrel
