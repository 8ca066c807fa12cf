// load_state_file and save_state_file: the state files' system calls made outside the interpreter.
#include "python/binding/state_files.hpp"

#include <utility>

#include "common/blocking_calls.hpp"
#include "common/state_file.hpp"
#include "python/binding/detach.hpp"
#include "python/binding/failure.hpp"
#include "python/binding/object.hpp"
#include "python/binding/reattach.hpp"

namespace ondrel::binding {
namespace {

/// Makes each call that can wait detached from the interpreter, so that other threads, and a
/// free-threaded interpreter's stop-the-world pauses, go on while it waits. After an interruption
/// and after every chunk moved it runs the signal handlers (attached again by then); an exception
/// one raises is held until the file function has cleaned up, and raised then.
class InterpreterCalls final : public BlockingCalls {
 public:
  void run(CallRef call) override {
    Detached detached;
    call();
  }

  bool retry_after_interrupt() override { return run_signal_handlers(); }
  bool continue_after_chunk() override { return run_signal_handlers(); }

  /// `result`, unless a signal handler's exception ended the call, which is raised instead.
  template <class R>
  R finish(R result) {
    if (raised_) {
      restore_raised_exception(std::move(raised_));
      throw_pending_error();
    }
    return result;
  }

 private:
  /// False when a handler raised. The check runs Python code (the handlers, and from 3.12 on a
  /// pending collection, on any thread), where a finalizing interpreter may end the thread: it
  /// is parked there, before its unwinding could reach the file function's cleanups, which would
  /// detach a thread that no longer has its state.
  bool run_signal_handlers() {
    bool go_on = true;
    run_python_code([&] {
      if (PyErr_CheckSignals() == 0) return;
      raised_ = fetch_raised_exception();
      go_on = false;
    });
    return go_on;
  }

  Object raised_;
};

}  // namespace

Result<std::vector<unsigned char>> load_state_file(std::string_view path) {
  InterpreterCalls calls;
  return calls.finish(read_state_file(path, calls));
}

Status save_state_file(std::string_view path, std::string_view text) {
  InterpreterCalls calls;
  return calls.finish(write_state_file(path, text, calls));
}

}  // namespace ondrel::binding
