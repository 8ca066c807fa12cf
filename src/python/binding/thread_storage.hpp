// The thread-local records that a failure needs, made before a call computes.
#pragma once

namespace ondrel::binding {

/// Makes, on the thread's first call into the module, the thread-local records that throwing a
/// C++ exception needs and that the C library would otherwise allocate on their first use: the
/// C++ runtime's record of the exceptions in flight, and the module's own thread-local block
/// (both belong to libraries loaded at run time, whose thread-local data glibc allocates lazily).
/// Allocated later, once a computation has exhausted memory, they cannot be had, and glibc then
/// ends the process ("cannot allocate memory for thread-local data") where the caller should have
/// seen MemoryError.
void prepare_thread_storage() noexcept;

}  // namespace ondrel::binding
