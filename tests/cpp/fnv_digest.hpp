// FNV-1a over the bytes of values, which the pinned-output tests use to fix the exact outcome of
// a seeded stream in one number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ondrel::test_support {

class FnvDigest {
 public:
  /// Adds the bytes of value (its bits, not its numeric value: -0.0 and 0.0 differ).
  template <class T>
  void add(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes(&value, sizeof value);
  }
  void add_text(std::string_view text) { bytes(text.data(), text.size()); }
  /// Adds the length of list, then the bytes of its values in order.
  template <class T>
  void add_list(const std::vector<T>& list) {
    static_assert(std::is_trivially_copyable_v<T>);
    add(list.size());
    if (!list.empty()) bytes(list.data(), list.size() * sizeof(T));
  }
  std::uint64_t value() const { return h_; }

 private:
  void bytes(const void* p, std::size_t n) {
    const auto* c = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h_ = (h_ ^ c[i]) * 1099511628211ULL;
  }
  std::uint64_t h_ = 1469598103934665603ULL;
};

}  // namespace ondrel::test_support
