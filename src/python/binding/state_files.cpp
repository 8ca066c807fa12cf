// load_state_file and save_state_file: the state files' system calls made outside the interpreter.
#include "python/binding/state_files.hpp"

#include <utility>

#include "common/blocking_calls.hpp"
#include "common/state_file.hpp"
#include "python/binding/detach.hpp"
#include "python/binding/failure.hpp"
#include "python/binding/object.hpp"

namespace ondrel::binding {
namespace {

/// Makes each call that can wait detached from the interpreter, so that other threads, and a
/// free-threaded interpreter's stop-the-world pauses, go on while it waits. After an interruption
/// it runs the signal handlers (attached again by then); an exception one raises is held until
/// the file function has cleaned up, and raised then.
class InterpreterCalls final : public BlockingCalls {
 public:
  void run(CallRef call) override {
    Detached detached;
    call();
  }

  bool retry_after_interrupt() override {
    if (PyErr_CheckSignals() == 0) return true;
    raised_ = fetch_raised_exception();
    return false;
  }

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
