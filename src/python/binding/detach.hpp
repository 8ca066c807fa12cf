// Detaching: which computations leave the interpreter, and the scope during which the calling
// thread is detached from it.
#pragma once

#include "python/binding/arguments.hpp"
#include "python/binding/python.hpp"
#include "python/binding/reattach.hpp"
#include "python/binding/work.hpp"

namespace ondrel::binding {

/// The expected work, in nanoseconds, from which a computation of a Detach::Long method leaves
/// an interpreter that has the GIL. A thread that detaches there hands the lock to a waiting
/// thread and must wait to take it back; with threads calling side by side, every such hand-off
/// wakes a sleeping thread, which takes microseconds during which the lock lies idle. Timed from
/// 2 and 4 threads, detached calls of 1 to 2 microseconds of work fell on 4 threads to a fifth
/// or a third of one thread's throughput, those of 4 to 5 microseconds to a half or about one
/// time of it, while from about 6 microseconds on they gained 1.5 to 2 times. A computation that
/// keeps the lock gives about one thread's throughput whatever the number of threads, so a
/// doubtful case keeps it.
inline constexpr double kLongWorkNs = 6000.0;

/// Whether a call of `description` leaves the interpreter around its computation; `value` is
/// the detector the call runs on (null for a method without an instance, which is never
/// Detach::Long). Without the GIL every computing call does: the hand-off is cheap there, and
/// a detached thread lets the others and the interpreter's stop-the-world pauses go on.
inline bool leaves_interpreter(const MethodDescription& description,
                               [[maybe_unused]] const void* value) {
  switch (description.detach) {
    case Detach::Never:
      return false;
    case Detach::Always:
      return true;
    case Detach::Long:
#ifdef Py_GIL_DISABLED
      return true;
#else
      return description.work.nanoseconds(value) * description.work.scale >= kLongWorkNs;
#endif
  }
  return false;
}

/// Detaches the thread on construction and re-attaches it on destruction, also when the scope is
/// left by an exception, so the exception reaches interpreter-facing code only once attached.
/// When the interpreter is finalizing, the destruction may never return (reattach_thread).
///
/// Nothing inside the scope may touch the interpreter, and in particular no Python reference may
/// be released there: bodies convert their arguments to C++ values before detaching and build
/// their results after re-attaching. Because of that rule no reference release ever has to be
/// deferred until the thread is attached again, and the binding keeps no queue of such releases.
class Detached {
 public:
  Detached() noexcept : state_(PyEval_SaveThread()) {}
  ~Detached() { reattach_thread(state_); }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace ondrel::binding
