// The list of per-thread buffers and making them.
#include "common/thread_buffers.hpp"

#include <atomic>

namespace ondrel {
namespace {

/// The most recently listed buffer; each points to the one listed before it. Listing happens
/// while the library loads, before any call.
constinit std::atomic<const ThreadBufferListing*> newest{nullptr};

}  // namespace

ThreadBufferListing::ThreadBufferListing(void (*make)()) noexcept
    : make_(make), next_(newest.load(std::memory_order_relaxed)) {
  while (!newest.compare_exchange_weak(next_, this, std::memory_order_release,
                                       std::memory_order_relaxed)) {
  }
}

void prepare_thread_buffers() {
  for (const ThreadBufferListing* listed = newest.load(std::memory_order_acquire);
       listed != nullptr; listed = listed->next_) {
    listed->make_();
  }
}

}  // namespace ondrel
