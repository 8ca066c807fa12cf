// Re-attaching, and parking the threads a finalizing interpreter ends.
#include "python/binding/reattach.hpp"

#include <unistd.h>

namespace ondrel::binding {

void park_exiting_thread() noexcept {
  for (;;) pause();
}

void reattach_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // Only the forced unwinding of pthread_exit leaves the C function. Ending this handler
    // without a rethrow aborts the process and a rethrow carries the unwinding through the call's
    // frames, so the thread never ends it. (Not caught as abi::__forced_unwind: the runtime gives
    // that handler no object for its reference.)
    park_exiting_thread();
  }
}

}  // namespace ondrel::binding
