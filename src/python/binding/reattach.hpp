// Re-attaching a thread to the interpreter, and parking the thread that a finalizing interpreter
// ends instead of letting that end unwind through the module.
#pragma once

#include "python/binding/python.hpp"

namespace ondrel::binding {

/// Blocks the calling thread until the process ends. For a thread that the interpreter has ended
/// while finalizing: it holds no interpreter state, and whatever its call held (the access guard,
/// a detector left whole) stays as it is.
[[noreturn]] void park_exiting_thread() noexcept;

/// Takes the thread state `state` back (PyEval_RestoreThread). When the interpreter is finalizing,
/// CPython before 3.14 ends a thread that asks for its state back with pthread_exit, whose forced
/// unwinding would run the destructors of the call's frames without an attached thread state and
/// then meet the entry's noexcept, which aborts the process; the thread is parked here instead,
/// before any of the call's frames is left (3.14 itself hangs such a thread the same way).
void reattach_thread(PyThreadState* state) noexcept;

}  // namespace ondrel::binding
