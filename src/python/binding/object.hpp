// Object, an owned reference to a Python object, and the marker for a pending Python error.
#pragma once

#include <string_view>
#include <utility>

#include "python/binding/python.hpp"
#include "python/binding/reattach.hpp"

namespace ondrel::binding {

/// Thrown by binding code after it has set the interpreter's pending exception; the entry that
/// catches it returns the failure value so that the interpreter raises that exception.
struct PyErrorPending {};

/// Throws the pending Python error as PyErrorPending. When none is pending, SystemError is set
/// first; when it is the panic exception (raised by Python code we called), a notice and its
/// traceback go to standard error and the call continues as an internal failure with its message.
[[noreturn]] void throw_pending_error();

namespace detail {

/// Releases what may be the last reference: Python code may run (a __del__, a generator's
/// finally block, a collection), so it runs under run_python_code's guard.
void release_last_reference(PyObject* object) noexcept;

/// Releases one reference; on a thread the interpreter ended, the reference is left to the
/// ending process.
inline void release_reference(PyObject* object) noexcept {
  if (!thread_may_touch_interpreter()) return;
#ifndef Py_GIL_DISABLED
  // Not the last reference, which no other thread can drop meanwhile while this one holds the
  // lock: no Python code runs.
  if (Py_REFCNT(object) > 1) {
    Py_DECREF(object);
    return;
  }
#endif
  release_last_reference(object);
}

}  // namespace detail

/// One owned (strong) reference, released on destruction. Never destroy a non-empty Object while
/// the thread is detached from the interpreter.
class Object {
 public:
  constexpr Object() noexcept = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  Object(Object&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Object& operator=(Object&& other) noexcept {
    Object old(std::move(*this));
    ptr_ = std::exchange(other.ptr_, nullptr);
    return *this;
  }
  ~Object() {
    if (ptr_ != nullptr) detail::release_reference(ptr_);
  }

  /// Takes over a new reference (which may be null).
  static Object steal(PyObject* ptr) noexcept { return Object(ptr); }
  /// Takes a further reference to a borrowed object.
  static Object borrow(PyObject* ptr) noexcept {
    Py_XINCREF(ptr);
    return Object(ptr);
  }
  /// Takes over the new reference returned by an interpreter call; null means the call failed.
  static Object take(PyObject* ptr) {
    if (ptr == nullptr) [[unlikely]]
      throw_pending_error();
    return Object(ptr);
  }

  PyObject* get() const noexcept { return ptr_; }
  PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  explicit Object(PyObject* ptr) noexcept : ptr_(ptr) {}

  PyObject* ptr_ = nullptr;
};

/// Sets `type` as the pending exception with a UTF-8 message (invalid bytes are replaced) and
/// throws PyErrorPending.
[[noreturn]] void raise_error(PyObject* type, std::string_view message);

}  // namespace ondrel::binding
