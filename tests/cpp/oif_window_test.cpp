// PointWindow: order through wrap-around and growth, and a reservation that stays modest.
#include <gtest/gtest.h>

#include <vector>

#include "onlineiforest/window.hpp"

namespace ondrel::oif {
namespace {

TEST(OifWindow, KeepsOrderThroughWrapAndGrowth) {
  for (const std::uint64_t reserved : {0u, 1u, 3u, 5u}) {
    PointWindow w(2, reserved);
    std::uint64_t oldest = 0;
    for (std::uint64_t i = 0; i < 40; ++i) {
      w.push_back(std::vector<float>{static_cast<float>(i), -static_cast<float>(i)});
      if (i % 3 == 2) {
        w.pop_front();
        ++oldest;
      }
      ASSERT_EQ(w.size(), i + 1 - oldest);
      for (std::uint64_t k = 0; k < w.size(); ++k) {
        ASSERT_EQ(w.at(k)[0], static_cast<float>(oldest + k));
        ASSERT_EQ(w.at(k)[1], -static_cast<float>(oldest + k));
      }
    }
  }
}

TEST(OifWindow, AHugeWindowReservesNothingLarge) {
  // A window_size of 2^40 points of 2^20 values reserves no point at all.
  PointWindow w(std::uint64_t{1} << 20, (std::uint64_t{1} << 40) + 1);
  EXPECT_EQ(w.size(), 0u);
  PointWindow zero_width(0, (std::uint64_t{1} << 40) + 1);
  zero_width.push_back({});
  EXPECT_EQ(zero_width.size(), 1u);
}

}  // namespace
}  // namespace ondrel::oif
