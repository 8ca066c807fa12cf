// AccessGuard: the per-instance word that admits many readers or one writer, never waiting.
#pragma once

#include <atomic>
#include <cstdint>

#include "python/binding/object.hpp"

namespace ondrel::binding {

/// 0 when free, n for n shared holders, all ones for one exclusive holder. A conflicting request
/// fails at once: the module never blocks a thread on another thread's call.
class AccessGuard {
 public:
  static constexpr std::uint64_t kExclusive = ~std::uint64_t{0};

  constexpr AccessGuard() noexcept = default;
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;

  /// False when an exclusive holder is active.
  bool try_acquire_shared() noexcept {
    std::uint64_t current = word_.load(std::memory_order_relaxed);
    do {
      // kExclusive - 1 shared holders cannot exist (each needs a thread in a call); treating the
      // count as full keeps an increment from ever forging the exclusive value.
      if (current >= kExclusive - 1) return false;
    } while (!word_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
    return true;
  }
  void release_shared() noexcept { word_.fetch_sub(1, std::memory_order_release); }

  /// False when any holder is active.
  bool try_acquire_exclusive() noexcept {
    std::uint64_t expected = 0;
    return word_.compare_exchange_strong(expected, kExclusive, std::memory_order_acq_rel,
                                         std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { word_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t> word_{0};
};

/// Holds the shared guard for a scope; a conflict raises RuntimeError "Already mutably borrowed".
class SharedHold {
 public:
  explicit SharedHold(AccessGuard& guard) : guard_(guard) {
    if (!guard_.try_acquire_shared()) [[unlikely]] {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      throw PyErrorPending{};
    }
  }
  ~SharedHold() { guard_.release_shared(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  AccessGuard& guard_;
};

/// Holds the exclusive guard for a scope; a conflict raises RuntimeError "Already borrowed".
class ExclusiveHold {
 public:
  explicit ExclusiveHold(AccessGuard& guard) : guard_(guard) {
    if (!guard_.try_acquire_exclusive()) [[unlikely]] {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      throw PyErrorPending{};
    }
  }
  ~ExclusiveHold() { guard_.release_exclusive(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  AccessGuard& guard_;
};

}  // namespace ondrel::binding
