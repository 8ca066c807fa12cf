// The flat node of an online isolation tree, and the box arithmetic of supports and splits.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "common/rng.hpp"

namespace ondrel::oif {

/// One node of a tree's flat node list. Its support lives beside it in the tree's bound list.
struct TreeNode {
  /// The node's count of points (real points routed through it, plus synthetic ones at birth).
  std::uint64_t height = 0;
  /// The tested dimension, for an internal node.
  std::uint64_t dimension = 0;
  /// The threshold: values below it go left, all others right.
  float value = 0.0f;
  /// Index of the left child, the right one following it; kLeaf for a leaf.
  std::uint32_t left = 0;

  /// The root sits at index 0, so no child is ever there.
  static constexpr std::uint32_t kLeaf = 0;
  bool is_leaf() const { return left == kLeaf; }
  /// The child a point with value x in `dimension` goes to.
  std::uint32_t child(float x) const { return x < value ? left : left + 1; }

  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

/// The smaller of a and b with -0.0 below +0.0; when one is a NaN, the other.
inline float lower(float a, float b) {
  if (a < b) return a;
  if (b < a) return b;
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(a) | std::bit_cast<std::uint32_t>(b));
}

/// The larger of a and b with +0.0 above -0.0; when one is a NaN, the other.
inline float upper(float a, float b) {
  if (a > b) return a;
  if (b > a) return b;
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::bit_cast<float>(std::bit_cast<std::uint32_t>(a) & std::bit_cast<std::uint32_t>(b));
}

/// Widens the box (min, max) of n dimensions by the point p.
inline void widen(float* min, float* max, const float* p, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    min[i] = lower(min[i], p[i]);
    max[i] = upper(max[i], p[i]);
  }
}

/// A value between a and b (a below b): a + u * (b - a) in 32-bit arithmetic, which can round up
/// to b. When b - a overflows to infinity, the same single draw is scaled in double precision and
/// clamped, so that a box spanning the whole 32-bit range still yields values inside it.
inline float draw_between(Xoshiro256PlusPlus& rng, float a, float b) {
  ONDREL_CHECK(a < b, "sampled range is not empty");
  const float u = uniform_unit_f32(rng);
  const float width = b - a;
  if (std::isfinite(width)) [[likely]] {
    return a + u * width;
  }
  const double wide = static_cast<double>(a) +
                      static_cast<double>(u) * (static_cast<double>(b) - static_cast<double>(a));
  return std::clamp(static_cast<float>(wide), a, b);
}

}  // namespace ondrel::oif
