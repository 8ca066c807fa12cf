// OnceObject: a Python object created once per process, safely under free threading.
#pragma once

#include <atomic>
#include <mutex>
#include <type_traits>

#include "python/binding/python.hpp"

namespace ondrel::binding {

/// Holds one object (a type, an exception class) made on first request and kept for the rest of
/// the process. Creation calls the interpreter, which may pause this thread for a collection or,
/// with the global lock, hand the lock to another thread; a thread that blocked on our mutex
/// while still attached could then keep that pause from ever completing. So a thread that finds
/// the mutex busy detaches while it waits and re-attaches once it holds it: the creator never
/// waits for anything the waiters hold. A request made by the creating thread itself from inside
/// the creation would wait for itself, so it fails instead.
class OnceObject {
 public:
  constexpr OnceObject() noexcept = default;
  OnceObject(const OnceObject&) = delete;
  OnceObject& operator=(const OnceObject&) = delete;

  /// The object, made by `create` (a function returning a new reference, or null with the Python
  /// error set) unless it already exists. Returns null with the Python error set on failure; the
  /// next request then tries again.
  template <class Create>
  PyObject* get(Create&& create) {
    if (PyObject* existing = value_.load(std::memory_order_acquire)) [[likely]]
      return existing;
    return get_slow(create_thunk<std::remove_reference_t<Create>>, &create);
  }

  /// The object if it was already made, else null; never creates it.
  PyObject* peek() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  using Thunk = PyObject* (*)(void*);
  template <class Create>
  static PyObject* create_thunk(void* create) {
    return (*static_cast<Create*>(create))();
  }
  PyObject* get_slow(Thunk thunk, void* create);

  std::atomic<PyObject*> value_{nullptr};
  /// Identifies the thread running a creation, to refuse its nested request.
  std::atomic<const void*> creator_{nullptr};
  std::mutex mutex_;
};

}  // namespace ondrel::binding
