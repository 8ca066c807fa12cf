// Sizes of allocations derived from parameters or documents: checked products and vector sizes,
// whose failure is std::bad_alloc (MemoryError at the boundary), never an abort.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "common/checked_arithmetic.hpp"

namespace ondrel {

/// std::bad_alloc with a text of its own: a size that no allocation could ever hold, such as a
/// shape beyond the signed 64-bit element range. MemoryError with that text at the boundary.
class UnallocatableSize : public std::bad_alloc {
 public:
  explicit UnallocatableSize(const char* message) noexcept : message_(message) {}
  const char* what() const noexcept override { return message_; }

 private:
  const char* message_;
};

}  // namespace ondrel

namespace ondrel::detail {

/// a * b, or std::bad_alloc when the product does not fit: it could never be allocated.
inline std::uint64_t alloc_product(std::uint64_t a, std::uint64_t b) {
  const std::optional<std::uint64_t> out = checked_product(a, b);
  if (!out) throw std::bad_alloc();
  return *out;
}

/// Throws std::bad_alloc (instead of std::length_error) when a vector cannot hold n elements.
template <class T, class Allocator>
void ensure_allocatable(const std::vector<T, Allocator>& v, std::uint64_t n) {
  if (n > v.max_size()) throw std::bad_alloc();
}

}  // namespace ondrel::detail
