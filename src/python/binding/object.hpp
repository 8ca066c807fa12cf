// Object, an owned reference to a Python object, and the marker for a pending Python error.
#pragma once

#include <string_view>
#include <utility>

#include "python/binding/python.hpp"

namespace ondrel::binding {

/// Thrown by binding code after it has set the interpreter's pending exception; the entry that
/// catches it returns the failure value so that the interpreter raises that exception.
struct PyErrorPending {};

/// Whether the calling thread may change reference counts and interpreter locks: always, except
/// on a thread that the finalizing interpreter has ended while it waited for the interpreter
/// inside Python code that the module called (CPython before 3.14, see reattach_thread). That
/// thread's forced unwinding runs the destructors of the module's frames without a thread state
/// while the finalizing thread runs; they leave what they hold to the ending process.
inline bool thread_may_touch_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x030E0000
  return true;
#else
#if PY_VERSION_HEX >= 0x030D0000
  if (!Py_IsFinalizing()) return true;
#else
  if (!_Py_IsFinalizing()) return true;
#endif
  // Not PyGILState_Check: on 3.11 it says yes on every thread once finalization has deleted the
  // record of the threads' states, while a thread the interpreter ended may still be unwinding.
  PyThreadState* own = PyGILState_GetThisThreadState();
  return own != nullptr && own == _PyThreadState_UncheckedGet();
#endif
}

/// Throws the pending Python error as PyErrorPending. When none is pending, SystemError is set
/// first; when it is the panic exception (raised by Python code we called), a notice and its
/// traceback go to standard error and the call continues as an internal failure with its message.
[[noreturn]] void throw_pending_error();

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
    if (ptr_ != nullptr && thread_may_touch_interpreter()) Py_DECREF(ptr_);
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
