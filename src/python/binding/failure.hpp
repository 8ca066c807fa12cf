// Internal failures at the interpreter boundary: the panic exception, the catch chain of every
// entry, and fetching and restoring the pending Python error across interpreter versions.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "python/binding/object.hpp"
#include "python/binding/python.hpp"
#include "python/binding/reattach.hpp"
#include "python/binding/thread_storage.hpp"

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

/// A C++ failure caught at an entry, in the terms of the Python error it becomes. It is taken
/// inside the catch handler, which makes no interpreter call (see ParkWhenEnded), and raised once
/// the handler is left.
struct CaughtFailure {
  enum class Kind : unsigned char {
    Pending,        ///< PyErrorPending: the error already set stands
    Internal,       ///< InternalFailure: the panic exception with `message`
    Unallocatable,  ///< UnallocatableSize: MemoryError with `message`
    NoMemory,       ///< any other std::bad_alloc: MemoryError
    Unknown,        ///< anything else: the panic exception with kGenericFailureMessage
  };
  Kind kind = Kind::Unknown;
  std::string message;
};

/// What the C++ exception being handled becomes (call only from inside a catch handler). A thread
/// that arrives here without its thread state is one that the finalizing interpreter ended while
/// it waited for the interpreter (CPython before 3.14, see reattach_thread): what is being caught
/// is the forced unwinding of pthread_exit, which swallowed, or let through to the noexcept entry,
/// aborts the process. The thread is parked instead, the body's frames left (their references
/// were not released, see thread_may_touch_interpreter) and its guard released.
CaughtFailure catch_current_failure() noexcept;

/// Makes `failure` the pending Python error: PyErrorPending keeps the error already set (or
/// SystemError if none is), InternalFailure becomes the panic exception (a Python error still
/// pending is printed first, as unraisable), UnallocatableSize MemoryError with its text, any
/// other std::bad_alloc MemoryError and anything else the panic exception with
/// kGenericFailureMessage. A failure while doing so aborts the process.
void raise_caught_failure(const CaughtFailure& failure) noexcept;

/// Removes the pending exception and returns it as one normalized exception object (traceback
/// attached); empty when none is pending. Normalizing may run Python code.
Object fetch_raised_exception();

/// Makes `exception` (an exception instance) the pending exception again.
void restore_raised_exception(Object exception);

/// Writes `exception` with its traceback to sys.stderr.
void display_exception(PyObject* exception);

/// Runs `body` (returning a new reference) under the catch chain: any exception becomes the
/// pending Python error and the result is null.
template <class Body>
PyObject* object_boundary(Body&& body) noexcept {
  std::optional<CaughtFailure> failure;
  try {
    prepare_thread_storage();
    return body();
  } catch (...) {
    failure.emplace(catch_current_failure());
  }
  raise_caught_failure(*failure);
  return nullptr;
}

/// The same for the slots that return 0 on success and -1 on failure.
template <class Body>
int status_boundary(Body&& body) noexcept {
  std::optional<CaughtFailure> failure;
  try {
    prepare_thread_storage();
    body();
    return 0;
  } catch (...) {
    failure.emplace(catch_current_failure());
  }
  raise_caught_failure(*failure);
  return -1;
}

/// The deallocation form: `failure` is printed as unraisable and the exception that was pending
/// on entry (deallocation may run while one propagates) is kept.
void report_unraisable_failure(const CaughtFailure& failure) noexcept;

template <class Body>
void dealloc_boundary(Body&& body) noexcept {
  std::optional<CaughtFailure> failure;
  try {
    body();
    return;
  } catch (...) {
    failure.emplace(catch_current_failure());
  }
  report_unraisable_failure(*failure);
}

}  // namespace ondrel::binding
