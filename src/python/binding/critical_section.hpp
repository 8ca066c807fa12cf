// CriticalSection: the interpreter's per-object lock of the free-threaded build, as a scope.
#pragma once

#include "python/binding/python.hpp"
#include "python/binding/reattach.hpp"

namespace ondrel::binding {

/// Locks one object (a list, dict or bytearray being read) against changes by other threads for
/// the scope; released on every exit, exceptions included. Without free threading the
/// interpreter lock already excludes other threads and the scope does nothing.
class CriticalSection {
 public:
#ifdef Py_GIL_DISABLED
  // Taking a contended lock, or taking back one that a call into Python code suspended, detaches
  // the thread while it waits, and a finalizing interpreter may end it as it re-attaches.
  explicit CriticalSection(PyObject* object) noexcept {
    run_python_code([this, object] { PyCriticalSection_Begin(&section_, object); });
  }
  // The interpreter let go of the lock when it ended a thread (thread_may_touch_interpreter).
  ~CriticalSection() {
    if (thread_may_touch_interpreter()) {
      run_python_code([this] { PyCriticalSection_End(&section_); });
    }
  }
#else
  explicit CriticalSection(PyObject*) noexcept {}
#endif
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

#ifdef Py_GIL_DISABLED
 private:
  PyCriticalSection section_;
#endif
};

}  // namespace ondrel::binding
