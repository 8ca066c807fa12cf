// Detached: a scope during which the calling thread is detached from the interpreter.
#pragma once

#include "python/binding/python.hpp"

namespace ondrel::binding {

/// Detaches the thread on construction and re-attaches it on destruction, also when the scope is
/// left by an exception, so the exception reaches interpreter-facing code only once attached.
///
/// Nothing inside the scope may touch the interpreter, and in particular no Python reference may
/// be released there: bodies convert their arguments to C++ values before detaching and build
/// their results after re-attaching. Because of that rule no reference release ever has to be
/// deferred until the thread is attached again, and the binding keeps no queue of such releases.
class Detached {
 public:
  Detached() noexcept : state_(PyEval_SaveThread()) {}
  ~Detached() { PyEval_RestoreThread(state_); }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace ondrel::binding
