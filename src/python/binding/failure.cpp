// The panic exception, the catch chain of the entries and the pending-error helpers.
#include "python/binding/failure.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "common/checked_size.hpp"
#include "common/error.hpp"
#include "python/binding/once.hpp"

namespace ondrel::binding {

namespace {

constexpr const char* kPanicName = "ondrel.InternalFailure";
constexpr const char* kPanicDoc =
    "Raised when the internal code of the ondrel module fails.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so it\n"
    "normally propagates to the top of the program and ends it.";

// The name is module-qualified because PyErr_NewExceptionWithDoc needs a dotted name, which
// becomes the class's __module__ and __name__.
constinit OnceObject panic_type;

// Called only when raising or reporting a caught failure itself throws: those entries are
// noexcept, so nothing may leave them. It writes to the C stream, which needs no interpreter call,
// and flushes before abort, which may discard unflushed buffers.
[[noreturn]] void abort_at_boundary() noexcept {
  std::fputs(
      "ondrel: uncaught internal failure at the boundary between the Python interpreter and the "
      "ondrel module; aborting\n",
      stderr);
  std::fflush(stderr);
  std::abort();
}

/// The message carried by a panic exception instance: its str(), else the generic text.
std::string panic_message(PyObject* exception) {
  // Both str() and the UTF-8 view can fail. The error either one sets is cleared below, and the
  // generic text is used instead.
  Object text = Object::steal(PyObject_Str(exception));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
      return std::string(utf8, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  return std::string(kGenericFailureMessage);
}

/// A Python error still pending when a C++ failure arrives would be lost to the exception that
/// replaces it, so it is printed first.
void print_replaced_error() {
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
}

/// The failure's text; a copy that cannot be made leaves it empty, and the failure then carries
/// the generic text.
void copy_message(CaughtFailure& failure, std::string_view message) noexcept {
  // The failure is taken from inside a noexcept catch handler, so a std::bad_alloc from the copy
  // must stop here. An empty message later means the generic text for Internal failures and a
  // plain PyErr_NoMemory for Unallocatable ones.
  try {
    failure.message.assign(message);
  } catch (...) {
    failure.message.clear();
  }
}

}  // namespace

PyObject* panic_exception_type() {
  // The lambda runs only on the first request; a null result leaves the creation error pending for
  // the caller.
  return panic_type.get([] {
    return PyErr_NewExceptionWithDoc(kPanicName, kPanicDoc, PyExc_BaseException, nullptr);
  });
}

void set_panic_exception(std::string_view message) {
  PyObject* type = panic_exception_type();
  // Returning early leaves the class's creation error pending in place of the panic exception, so
  // some error is always set.
  if (type == nullptr) return;
  Object text = Object::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

void fail_internal(std::string message, std::source_location where) {
  internal_failure(where.file_name(), static_cast<int>(where.line()), std::move(message));
}

void creation_failure(std::string_view what, std::source_location where) {
  // Running out of memory breaks no invariant of ours, so the interpreter's own MemoryError stays
  // pending as the call's error.
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PyErrorPending{};
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  // Printing clears the error before fail_internal throws the C++ failure.
  PyErr_WriteUnraisable(nullptr);
  fail_internal("failed to create a Python " + std::string(what), where);
}

namespace {

/// The pending Python error for `failure`; may run Python code (the unraisable hook, a
/// collection), so it runs after the catch handler is left.
void set_failure_error(const CaughtFailure& failure) {
  switch (failure.kind) {
    case CaughtFailure::Kind::Pending:
      // The Pending kind with no error set gets a SystemError, so the entry never reports failure
      // without an error.
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      }
      return;
    case CaughtFailure::Kind::Internal:
      print_replaced_error();
      set_panic_exception(failure.message.empty() ? kGenericFailureMessage : failure.message);
      return;
    case CaughtFailure::Kind::Unallocatable:
      if (failure.message.empty()) {
        PyErr_NoMemory();
      } else {
        PyErr_SetString(PyExc_MemoryError, failure.message.c_str());
      }
      return;
    case CaughtFailure::Kind::NoMemory:
      PyErr_NoMemory();
      return;
    case CaughtFailure::Kind::Unknown:
      // Unknown leaves the switch and falls through to the code below, unlike every other case,
      // which returns.
      break;
  }
  print_replaced_error();
  std::fprintf(stderr, "ondrel: %.*s\n", static_cast<int>(kGenericFailureMessage.size()),
               kGenericFailureMessage.data());
  set_panic_exception(kGenericFailureMessage);
}

}  // namespace

void raise_error(PyObject* type, std::string_view message) {
  Object text = Object::take(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  PyErr_SetObject(type, text.get());
  throw PyErrorPending{};
}

void throw_pending_error() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw PyErrorPending{};
  }
  // A null value means the class was never created, so no pending error can be one of its
  // instances.
  PyObject* panic = panic_type.peek();
  if (panic != nullptr && PyErr_ExceptionMatches(panic)) {
    // A panic raised by Python code that the module called is shown on stderr, then re-thrown as a
    // C++ InternalFailure carrying its str(). The entry then raises a fresh panic exception;
    // fail_internal does not return.
    Object exception = fetch_raised_exception();
    PySys_WriteStderr(
        "ondrel: the module's internal-failure exception was raised by Python code it called; "
        "continuing as an internal failure\n");
    display_exception(exception.get());
    fail_internal(panic_message(exception.get()));
  }
  throw PyErrorPending{};
}

CaughtFailure catch_current_failure() noexcept {
  if (!thread_may_touch_interpreter()) park_exiting_thread();
  CaughtFailure failure;
  try {
    // Rethrowing the exception being handled lets the catch clauses classify it; the first clause
    // that matches wins.
    throw;
  } catch (const PyErrorPending&) {
    failure.kind = CaughtFailure::Kind::Pending;
  } catch (const InternalFailure& internal) {
    failure.kind = CaughtFailure::Kind::Internal;
    copy_message(failure, internal.message());
  } catch (const UnallocatableSize& size) {
    failure.kind = CaughtFailure::Kind::Unallocatable;
    copy_message(failure, size.what());
  } catch (const std::bad_alloc&) {
    failure.kind = CaughtFailure::Kind::NoMemory;
  } catch (...) {
    failure.kind = CaughtFailure::Kind::Unknown;
  }
  return failure;
}

void raise_caught_failure(const CaughtFailure& failure) noexcept {
  try {
    run_python_code([&failure] { set_failure_error(failure); });
  } catch (...) {
    abort_at_boundary();
  }
}

void report_unraisable_failure(const CaughtFailure& failure) noexcept {
  try {
    run_python_code([&failure] {
      // The exception that was pending on entry is set aside so that PyErr_WriteUnraisable, which
      // prints and clears the failure's error, does not consume it. It is put back afterwards.
      Object pending = fetch_raised_exception();
      set_failure_error(failure);
      PyErr_WriteUnraisable(nullptr);
      if (pending) restore_raised_exception(std::move(pending));
    });
  } catch (...) {
    abort_at_boundary();
  }
}

#if PY_VERSION_HEX >= 0x030C0000

Object fetch_raised_exception() { return Object::steal(PyErr_GetRaisedException()); }

void restore_raised_exception(Object exception) {
  PyErr_SetRaisedException(exception.release());
}

void display_exception(PyObject* exception) { PyErr_DisplayException(exception); }

#else

Object fetch_raised_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Nothing is pending, so an empty Object is returned.
  if (type == nullptr) return Object();
  PyErr_NormalizeException(&type, &value, &traceback);
  // The traceback is attached to the normalized instance so that the one returned object carries
  // it.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  // Only the value is returned, so the type and traceback references are dropped here.
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Object::steal(value);
}

void restore_raised_exception(Object exception) {
  PyObject* value = exception.release();
  if (value == nullptr) return;
  // PyErr_Restore steals all three references: the type gets its own increment, and
  // PyException_GetTraceback already returns a new reference, possibly null.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

void display_exception(PyObject* exception) {
  Object traceback = Object::steal(PyException_GetTraceback(exception));
  PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception, traceback.get());
}

#endif

}  // namespace ondrel::binding
