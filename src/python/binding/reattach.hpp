// Threads that a finalizing interpreter ends inside a call: telling them, parking them instead of
// letting their end unwind through the module, and re-attaching a thread to the interpreter.
#pragma once

#include <utility>

#include "python/binding/python.hpp"

namespace ondrel::binding {

/// Whether the calling thread may change reference counts and interpreter locks: always, except
/// on a thread that the finalizing interpreter has ended while it waited for the interpreter
/// (CPython before 3.14). The interpreter ends such a thread with pthread_exit, whose forced
/// unwinding runs the cleanups of the module's frames without a thread state while the
/// finalizing thread runs; they leave what they hold to the ending process.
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

/// Blocks the calling thread until the process ends. For a thread that the interpreter has ended
/// while finalizing: it holds no interpreter state, and whatever its call held (the access guard,
/// a detector left whole) stays as it is.
[[noreturn]] void park_exiting_thread() noexcept;

/// Parks the thread when the scope is left, before it was dismissed, by a thread the interpreter
/// ended (see thread_may_touch_interpreter), and does nothing otherwise.
///
/// The interpreter may end the thread wherever it runs Python code, and the module lets it run
/// Python code in many places: releasing a reference (a __del__, a generator's finally block, a
/// collection), converting an argument, adding a note, formatting or printing an error. The
/// forced unwinding that ends the thread aborts the process when it meets a frame that cannot be
/// unwound: a destructor or a noexcept function (std::terminate), a catch (...) that does not
/// rethrow, or, inside a catch handler, any catch (...) at all (the C++ runtime refuses to catch
/// a second, foreign exception there). A scope's cleanup runs during that unwinding wherever it
/// lies, so a frame holding this guard, below every such frame, parks the thread first.
class ParkWhenEnded {
 public:
  ParkWhenEnded() = default;
  ParkWhenEnded(const ParkWhenEnded&) = delete;
  ParkWhenEnded& operator=(const ParkWhenEnded&) = delete;
  ~ParkWhenEnded() {
    if (!dismissed_ && !thread_may_touch_interpreter()) park_exiting_thread();
  }
  /// The guarded code returned: nothing is left to check.
  void dismiss() noexcept { dismissed_ = true; }

 private:
  bool dismissed_ = false;
};

/// Runs `code`, which may run Python code, in a frame of its own that holds ParkWhenEnded: the
/// way to call the interpreter from a destructor, a noexcept function or a catch handler. The
/// frame is never merged into its caller, whose own unwinding rules would then apply first.
template <class Code>
[[gnu::noinline]] void run_python_code(Code&& code) {
  ParkWhenEnded guard;
  std::forward<Code>(code)();
  guard.dismiss();
}

/// Takes the thread state `state` back (PyEval_RestoreThread). When the interpreter is finalizing,
/// CPython before 3.14 ends a thread that asks for its state back; the thread is parked, before
/// any of the call's frames is left (3.14 itself hangs such a thread the same way).
void reattach_thread(PyThreadState* state) noexcept;

}  // namespace ondrel::binding
