// The thread-local records that a failure needs, made before a call computes.
#pragma once

namespace ondrel::binding {

namespace detail {
/// Whether the calling thread's data is made: read on every call, so read where it is declared.
extern constinit thread_local bool thread_storage_prepared;
void prepare_thread_storage_first();
}  // namespace detail

/// Makes, on the thread's first call into the module, the thread-local data that the C library
/// would otherwise allocate on first use: the C++ runtime's record of the exceptions in flight,
/// which throwing needs, and the module's own thread-local block (both belong to libraries loaded
/// at run time, whose thread-local data glibc allocates lazily), and the computations' per-thread
/// buffers (prepare_thread_buffers). Allocated later, once a computation has exhausted memory,
/// they cannot be had, and glibc then ends the process ("cannot allocate memory for thread-local
/// data", "failed to register TLS destructor") where the caller should have seen MemoryError.
/// Throws std::bad_alloc when memory does not suffice even now; the flag is set only once all
/// is made.
inline void prepare_thread_storage() {
  if (!detail::thread_storage_prepared) [[unlikely]]
    detail::prepare_thread_storage_first();
}

}  // namespace ondrel::binding
