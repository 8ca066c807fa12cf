// Re-attaching, and parking the threads a finalizing interpreter ends.
#include "python/binding/reattach.hpp"

#include <unistd.h>

namespace ondrel::binding {

void park_exiting_thread() noexcept {
  for (;;) pause();
}

void reattach_thread(PyThreadState* state) noexcept {
  run_python_code([state] { PyEval_RestoreThread(state); });
}

}  // namespace ondrel::binding
