// The thread-local records that a failure needs, made before a call computes.
#pragma once

namespace ondrel::binding {

/// Makes, on the thread's first call into the module, the thread-local data that the C library
/// would otherwise allocate on first use: the C++ runtime's record of the exceptions in flight,
/// which throwing needs, and the module's own thread-local block (both belong to libraries loaded
/// at run time, whose thread-local data glibc allocates lazily), and the computations' per-thread
/// buffers (prepare_thread_buffers). Allocated later, once a computation has exhausted memory,
/// they cannot be had, and glibc then ends the process ("cannot allocate memory for thread-local
/// data", "failed to register TLS destructor") where the caller should have seen MemoryError.
/// Throws std::bad_alloc when memory does not suffice even now; the flag is set only once all
/// is made.
void prepare_thread_storage();

}  // namespace ondrel::binding
