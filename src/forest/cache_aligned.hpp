// CacheAligned, an allocator whose blocks start on a cache line: a box as wide as a whole number
// of lines then spans just those lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "common/checked_size.hpp"

namespace ondrel::rcf {

/// The size of a cache line on the processors the walks are tuned for.
inline constexpr std::size_t kCacheLine = 64;

/// Asks for every cache line of the bytes bytes at p (at least one), each once.
inline void prefetch_lines(const void* p, std::size_t bytes) {
  const auto first = reinterpret_cast<std::uintptr_t>(p) & ~(std::uintptr_t{kCacheLine} - 1);
  const auto last = reinterpret_cast<std::uintptr_t>(p) + (bytes == 0 ? 0 : bytes - 1);
  for (std::uintptr_t line = first; line <= last; line += kCacheLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

/// A std::allocator that aligns every block to kCacheLine bytes.
template <class T>
struct CacheAligned {
  using value_type = T;

  CacheAligned() = default;
  template <class U>
  explicit(false) CacheAligned(const CacheAligned<U>& /*other*/) noexcept {}

  T* allocate(std::size_t n) {
    const std::uint64_t bytes = ondrel::detail::alloc_product(n, sizeof(T));
    return static_cast<T*>(::operator new(bytes, std::align_val_t{kCacheLine}));
  }
  void deallocate(T* p, std::size_t /*n*/) noexcept {
    ::operator delete(p, std::align_val_t{kCacheLine});
  }

  friend bool operator==(const CacheAligned&, const CacheAligned&) = default;
};

}  // namespace ondrel::rcf
