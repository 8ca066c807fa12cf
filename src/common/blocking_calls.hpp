// BlockingCalls: how the file functions make the system calls that can wait, and whether they go
// on after a signal interrupted one.
#pragma once

#include <memory>

namespace ondrel {

/// A borrowed callable taking and returning nothing, valid while the callable it refers to lives.
class CallRef {
 public:
  template <class F>
  explicit CallRef(F& function) noexcept
      : object_(std::addressof(function)),
        call_([](void* object) { (*static_cast<F*>(object))(); }) {}

  void operator()() const { call_(object_); }

 private:
  void* object_;
  void (*call_)(void*);
};

/// The caller's way of waiting in the file functions. Each system call that can wait (an open of
/// a FIFO without a peer, a read or write of a slow or remote file, a flush to disk) is handed
/// to run(); a call that fails with EINTR asks retry_after_interrupt() whether to be repeated.
/// The default runs every call where it is and always repeats. A caller that must let other
/// work go on while a call waits, or must answer a signal, overrides them.
class BlockingCalls {
 public:
  BlockingCalls() = default;
  BlockingCalls(const BlockingCalls&) = delete;
  BlockingCalls& operator=(const BlockingCalls&) = delete;
  virtual ~BlockingCalls() = default;

  /// Runs `call`, which makes one system call and keeps its result and errno in the file
  /// function's own variables; it touches nothing else.
  virtual void run(CallRef call) { call(); }

  /// Asked after a call was interrupted by a signal: true repeats it; false gives up, and the
  /// file function cleans up and fails with EINTR.
  virtual bool retry_after_interrupt() { return true; }

  /// Asked after each chunk of a read or a write went through: true goes on; false gives up as
  /// after an interruption, the file function cleaning up and failing with EINTR. A signal that
  /// lands once a call has moved some bytes makes it return that partial count, not EINTR (a
  /// write to a stalled pipe, a read of an endless device), so this is where it is answered.
  virtual bool continue_after_chunk() { return true; }
};

/// The default way: every call run where it is, every interrupted call repeated.
inline BlockingCalls& plain_blocking_calls() {
  static BlockingCalls plain;
  return plain;
}

}  // namespace ondrel
