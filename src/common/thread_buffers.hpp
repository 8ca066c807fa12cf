// Per-thread buffers of the computations, listed so that a thread makes them all on its first
// call rather than each on its first use.
#pragma once

namespace ondrel {

/// Lists one per-thread buffer from the library's load on. A buffer is a `thread_local` object
/// with a destructor, which the C library records for the thread's exit on its first use: an
/// allocation that, failing, ends the process ("failed to register TLS destructor"). Made on the
/// thread's first call (prepare_thread_buffers), before it computes, every buffer is in place
/// by the time a computation may have exhausted memory. Declared at namespace scope beside the
/// buffer's accessor:
///   const ThreadBufferListing score_scratch_listing([] { score_scratch(); });
class ThreadBufferListing {
 public:
  explicit ThreadBufferListing(void (*make)()) noexcept;
  ThreadBufferListing(const ThreadBufferListing&) = delete;
  ThreadBufferListing& operator=(const ThreadBufferListing&) = delete;

 private:
  friend void prepare_thread_buffers();

  void (*make_)();
  const ThreadBufferListing* next_;
};

/// Makes, for the calling thread, every listed buffer that it has not made yet.
void prepare_thread_buffers();

}  // namespace ondrel
