// Whether a forest is in the state its own updates keep, which the shortcuts of the hot paths
// rely on, and the mark that remembers it.
#pragma once

#include <atomic>
#include <cstdint>

namespace ondrel::rcf {

struct Forest;

/// Whether the forest is known to keep the invariants of its own updates: kUnknown after
/// reading a state, until a query or an update first asks. Copies keep the mark, since they
/// copy what it describes; it is atomic because concurrent queries may settle it together.
class ConsistencyMark {
 public:
  enum Value : std::uint8_t { kUnknown = 0, kConsistent = 1, kInconsistent = 2 };

  ConsistencyMark() = default;
  ConsistencyMark(const ConsistencyMark& other) noexcept
      : value_(other.value_.load(std::memory_order_relaxed)) {}
  ConsistencyMark& operator=(const ConsistencyMark& other) noexcept {
    value_.store(other.value_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  Value get() const { return static_cast<Value>(value_.load(std::memory_order_relaxed)); }
  void set(Value v) const { value_.store(v, std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::uint8_t> value_{kUnknown};
};

/// Whether no box and no leaf's point holds NaN, every box, range sum and mass is the one rebuilt
/// from its node's children, every leaf is the one its own row reaches and its sampler holds its
/// row as many times as its mass, and every row's reference count is the number of sampler slots
/// naming it, with exactly the counted rows occupied. A forest built here is so, and its updates
/// keep it so: then a node's box is the box of the points below it, a leaf's row is never
/// rewritten, and a box that a change below leaves as it was leaves every box above as it was too.
bool is_self_consistent(const Forest& forest);

/// The forest's mark, settled by is_self_consistent when still unknown.
bool known_consistent(const Forest& forest);

}  // namespace ondrel::rcf
