// BoundingBox, and the NaN-ignoring minimum and maximum of boxes and cuts.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "forest/kernels/four_lanes.hpp"

namespace ondrel::rcf {

namespace detail {

/// An integer whose order is the numeric order of non-NaN floats, with -0.0 below +0.0.
inline std::int32_t order_key(float x) {
  const std::int32_t bits = std::bit_cast<std::int32_t>(x);
  return bits ^ ((bits >> 31) & 0x7FFFFFFF);
}

}  // namespace detail

/// Minimum ignoring a NaN operand (NaN only when both are); -0.0 counts below +0.0, as the
/// IEEE 754-2019 minimumNumber. Branch-free: box loops are hot.
inline float nan_min(float a, float b) {
  float m = detail::order_key(a) < detail::order_key(b) ? a : b;
  m = b != b ? a : m;
  return a != a ? b : m;
}

/// Maximum ignoring a NaN operand (NaN only when both are); +0.0 counts above -0.0.
inline float nan_max(float a, float b) {
  float m = detail::order_key(a) > detail::order_key(b) ? a : b;
  m = b != b ? a : m;
  return a != a ? b : m;
}

/// The sum over dimensions of max - min: each difference in 32 bits, widened, added in order.
inline double range_sum_of(std::span<const float> min, std::span<const float> max) {
  const std::size_t n = min.size() < max.size() ? min.size() : max.size();
  double sum = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    sum = lanes::add_widened(sum, lanes::load4(&max[i]) - lanes::load4(&min[i]));
  }
  for (; i < n; ++i) sum += static_cast<double>(max[i] - min[i]);
  return sum;
}

/// The box of every point below an internal node.
struct BoundingBox {
  /// The smallest value in each dimension.
  std::vector<float> min;
  /// The largest value in each dimension.
  std::vector<float> max;
  /// The sum over the dimensions of max - min.
  double range_sum = 0.0;

  /// The box of one point: min and max are the point, range_sum 0.0.
  static BoundingBox from_point(std::span<const float> values) {
    BoundingBox box;
    box.assign_point(values);
    return box;
  }

  /// Makes this the box of one point, reusing the lists' storage.
  void assign_point(std::span<const float> values) {
    min.assign(values.begin(), values.end());
    max.assign(values.begin(), values.end());
    range_sum = 0.0;
  }

  /// Grows the box to hold the values lo..hi per dimension (over the shorter lists), without
  /// recomputing range_sum.
  void extend_min_max(std::span<const float> lo, std::span<const float> hi) {
    std::size_t n = min.size() < max.size() ? min.size() : max.size();
    if (lo.size() < n) n = lo.size();
    if (hi.size() < n) n = hi.size();
    float* mn = min.data();
    float* mx = max.data();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      lanes::store4(mn + i, lanes::pick_extreme<true>(lanes::load4(mn + i), lanes::load4(&lo[i])));
      lanes::store4(mx + i, lanes::pick_extreme<false>(lanes::load4(mx + i), lanes::load4(&hi[i])));
    }
    for (; i < n; ++i) {
      mn[i] = nan_min(mn[i], lo[i]);
      mx[i] = nan_max(mx[i], hi[i]);
    }
  }

  /// Recomputes range_sum from min and max.
  void recompute_range_sum() { range_sum = range_sum_of(min, max); }

  /// An independent copy.
  BoundingBox clone() const { return *this; }

  friend bool operator==(const BoundingBox&, const BoundingBox&) = default;
};

}  // namespace ondrel::rcf
