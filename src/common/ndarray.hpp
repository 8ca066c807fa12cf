// NdArray, the dense n-dimensional numeric array, and the element count of its shape.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/checked_arithmetic.hpp"
#include "common/checked_size.hpp"

namespace ondrel {

/// The number of elements of an array with these axis lengths, or nullopt when the product of
/// the non-zero lengths exceeds the largest signed offset (so every index fits a ptrdiff_t).
template <std::size_t Rank>
std::optional<std::size_t> element_count(const std::array<std::size_t, Rank>& dim) {
  std::size_t product = 1;
  bool any_zero = false;
  for (const std::size_t n : dim) {
    if (n == 0) {
      any_zero = true;
      continue;
    }
    const std::optional<std::size_t> next = checked_product<std::size_t>(product, n);
    if (!next || *next > static_cast<std::size_t>(PTRDIFF_MAX)) return std::nullopt;
    product = *next;
  }
  return any_zero ? 0 : product;
}

/// A dense array of Rank axes, stored row-major (the last axis varies fastest).
template <class T, std::size_t Rank>
struct NdArray {
  /// The axis lengths.
  std::array<std::size_t, Rank> dim{};
  /// All elements in row-major order; always element_count(dim) of them.
  std::vector<T> data;

  /// The array of the given shape with every element `fill`, or nullopt when the shape's
  /// element count overflows; std::bad_alloc when it is beyond memory.
  static std::optional<NdArray> filled(const std::array<std::size_t, Rank>& dim, const T& fill) {
    const auto count = element_count(dim);
    if (!count) return std::nullopt;
    std::vector<T> data;
    ondrel::detail::ensure_allocatable(data, *count);
    data.assign(*count, fill);
    return NdArray{dim, std::move(data)};
  }

  friend bool operator==(const NdArray&, const NdArray&) = default;
};

}  // namespace ondrel
