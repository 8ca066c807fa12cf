// NdArray: the element count of a shape, checked against overflow.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>

#include "common/ndarray.hpp"

namespace ondrel {
namespace {

using Table = NdArray<float, 2>;

TEST(NdArray, ElementCountIsChecked) {
  EXPECT_EQ(element_count(std::array<std::size_t, 2>{3, 4}), 12u);
  EXPECT_EQ(element_count(std::array<std::size_t, 2>{1ULL << 40, 0}), 0u);
  // The non-zero lengths alone must not overflow, whatever a zero length makes of the product.
  EXPECT_FALSE(element_count(std::array<std::size_t, 3>{1ULL << 40, 1ULL << 40, 0}).has_value());
  EXPECT_FALSE(element_count(std::array<std::size_t, 2>{1ULL << 32, 1ULL << 32}).has_value());
  EXPECT_FALSE(Table::filled({1ULL << 62, 4}, 0.0f).has_value());
}

}  // namespace
}  // namespace ondrel
