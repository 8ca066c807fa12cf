// The slow path of OnceObject: taking the creation mutex without blocking while attached.
#include "python/binding/once.hpp"

#include "python/binding/detach.hpp"

namespace ondrel::binding {

namespace {

/// A distinct address per thread, standing for the thread in OnceObject::creator_.
thread_local const char this_thread_marker = 0;

/// Marks the current thread as the creator for the duration of a creation.
class CreatorMark {
 public:
  explicit CreatorMark(std::atomic<const void*>& creator) noexcept : creator_(creator) {
    creator_.store(&this_thread_marker, std::memory_order_relaxed);
  }
  ~CreatorMark() { creator_.store(nullptr, std::memory_order_relaxed); }
  CreatorMark(const CreatorMark&) = delete;
  CreatorMark& operator=(const CreatorMark&) = delete;

 private:
  std::atomic<const void*>& creator_;
};

}  // namespace

PyObject* OnceObject::get_slow(Thunk thunk, void* create) {
  if (creator_.load(std::memory_order_relaxed) == &this_thread_marker) {
    PyErr_SetString(PyExc_RuntimeError, "recursive one-time initialisation in the ondrel module");
    return nullptr;
  }
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    Detached detached;
    lock.lock();
  }
  if (PyObject* existing = value_.load(std::memory_order_acquire)) return existing;
  PyObject* made = nullptr;
  {
    CreatorMark mark(creator_);
    made = thunk(create);
  }
  if (made != nullptr) value_.store(made, std::memory_order_release);
  return made;
}

}  // namespace ondrel::binding
