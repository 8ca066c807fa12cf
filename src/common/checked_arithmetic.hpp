// Integer arithmetic checked for overflow: the product, sum or difference when it fits its type,
// nothing when it does not. Every such check of the code goes through these.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace ondrel {

/// a * b when it fits in T (unsigned 64 bits unless named), nullopt when it overflows.
template <std::integral T = std::uint64_t>
constexpr std::optional<T> checked_product(std::type_identity_t<T> a, std::type_identity_t<T> b) {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

/// a + b when it fits in T (unsigned 64 bits unless named), nullopt when it overflows.
template <std::integral T = std::uint64_t>
constexpr std::optional<T> checked_sum(std::type_identity_t<T> a, std::type_identity_t<T> b) {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

/// a - b when it fits in T (unsigned 64 bits unless named: nullopt when b > a), nullopt when it
/// overflows.
template <std::integral T = std::uint64_t>
constexpr std::optional<T> checked_difference(std::type_identity_t<T> a,
                                              std::type_identity_t<T> b) {
  T out{};
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

/// a - b into `out`, and whether it wrapped (b > a for unsigned T). The form for a hot loop: the
/// processor's borrow flag is the answer, where an optional costs a measurable share of a
/// FeatureSketch event.
template <std::integral T>
constexpr bool difference_wraps(T a, T b, T& out) {
  return __builtin_sub_overflow(a, b, &out);
}

}  // namespace ondrel
