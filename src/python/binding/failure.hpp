// Internal failures at the interpreter boundary: the panic exception, the catch chain of every
// entry, and fetching and restoring the pending Python error across interpreter versions.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "python/binding/object.hpp"
#include "python/binding/python.hpp"
#include "python/binding/reattach.hpp"

namespace ondrel::binding {

/// The message of a failure that carries no text of its own.
inline constexpr std::string_view kGenericFailureMessage =
    "internal failure in the ondrel module (unexpected C++ exception)";

/// The panic exception class, created on first request ("ondrel.InternalFailure", deriving
/// directly from BaseException). Null with the Python error set if it cannot be created.
PyObject* panic_exception_type();

/// Sets the panic exception carrying `message` as the pending Python error (or, if the class
/// cannot be created, leaves that failure's error pending).
void set_panic_exception(std::string_view message);

/// Reports an internal failure at the caller's location (thread, file:line, message on standard
/// error) and throws ondrel::InternalFailure.
[[noreturn]] void fail_internal(std::string message,
                                std::source_location where = std::source_location::current());

/// An interpreter call that had to produce an object returned none. A MemoryError is the
/// interpreter's own and stays pending as the call's error (PyErrorPending): running out of memory
/// breaks no invariant of ours. Any other error is printed as unraisable (SystemError if none was
/// set) and the call ends as an internal failure.
[[noreturn]] void creation_failure(std::string_view what,
                                   std::source_location where = std::source_location::current());

/// Turns the C++ exception being handled into the pending Python error: PyErrorPending keeps the
/// error already set, InternalFailure becomes the panic exception, UnallocatableSize MemoryError
/// with its text, any other std::bad_alloc MemoryError and
/// anything else the panic exception with kGenericFailureMessage. A failure while doing so aborts
/// the process. Call only from inside a catch handler.
void translate_current_exception() noexcept;

/// Removes the pending exception and returns it as one normalized exception object (traceback
/// attached); empty when none is pending.
Object fetch_raised_exception() noexcept;

/// Makes `exception` (an exception instance) the pending exception again.
void restore_raised_exception(Object exception) noexcept;

/// Writes `exception` with its traceback to sys.stderr.
void display_exception(PyObject* exception) noexcept;

/// Runs `body` (returning a new reference) under the catch chain: any exception becomes the
/// pending Python error and the result is null.
///
/// A thread that arrives here without its thread state is one that the finalizing interpreter
/// ended while it waited for the interpreter inside Python code the body called (CPython before
/// 3.14, see reattach_thread): what is being caught is the forced unwinding of pthread_exit,
/// which swallowed, or let through to the noexcept entry, aborts the process. The thread is
/// parked instead, the body's frames left (their references were not released, see
/// thread_may_touch_interpreter) and its guard released.
template <class Body>
PyObject* object_boundary(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    if (!thread_may_touch_interpreter()) park_exiting_thread();
    translate_current_exception();
    return nullptr;
  }
}

/// The same for the slots that return 0 on success and -1 on failure.
template <class Body>
int status_boundary(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    if (!thread_may_touch_interpreter()) park_exiting_thread();
    translate_current_exception();
    return -1;
  }
}

/// The deallocation form: a failure is printed as unraisable and the exception that was pending
/// on entry (deallocation may run while one propagates) is kept.
void report_unraisable_failure() noexcept;

template <class Body>
void dealloc_boundary(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    if (!thread_may_touch_interpreter()) park_exiting_thread();
    report_unraisable_failure();
  }
}

}  // namespace ondrel::binding
