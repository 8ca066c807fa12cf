// Making a thread's thread-local records on its first call into the module.
#include "python/binding/thread_storage.hpp"

#include <exception>

#include "common/thread_buffers.hpp"

namespace ondrel::binding {

// Constant-initialized and trivially destructible, so that nothing is registered for the thread's
// exit; its first read makes the module's thread-local block.
constinit thread_local bool detail::thread_storage_prepared = false;

void detail::prepare_thread_storage_first() {
  // Reading the C++ runtime's per-thread record of exceptions makes it, first, since a buffer that
  // cannot be made throws. The function is declared pure, so its result is used, or the call
  // would be left out; it is never negative.
  const bool exceptions_recorded = std::uncaught_exceptions() >= 0;
  prepare_thread_buffers();
  thread_storage_prepared = exceptions_recorded;
}

}  // namespace ondrel::binding
