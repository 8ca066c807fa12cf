// to_python_exception: a DetectorError as the Python exception it raises.
#pragma once

#include <string>

#include "common/error.hpp"

namespace ondrel::binding {

/// A Python exception not yet raised: its class and message, formed without touching the
/// interpreter, so a detached computation can prepare its error before re-attaching.
class PythonException {
 public:
  enum class Type { ValueError, RuntimeError };

  PythonException(Type type, std::string message) : type_(type), message_(std::move(message)) {}

  Type type() const { return type_; }
  const std::string& message() const { return message_; }

  /// Sets it as the pending exception and throws PyErrorPending; call only while attached.
  [[noreturn]] void raise() const;

 private:
  Type type_;
  std::string message_;
};

/// ValueError for InvalidArgument (the bare message) and DimensionMismatch, RuntimeError with the
/// error's text form for the other kinds. It asks nothing of the interpreter, so the core's own
/// tests hold their errors' Python texts against it.
inline PythonException to_python_exception(const DetectorError& error) {
  switch (error.kind()) {
    case DetectorError::Kind::InvalidArgument:
      return PythonException(PythonException::Type::ValueError, error.message());
    case DetectorError::Kind::DimensionMismatch:
      return PythonException(PythonException::Type::ValueError, error.display());
    default:
      return PythonException(PythonException::Type::RuntimeError, error.display());
  }
}

/// Raises the error's Python exception at once; call only while attached.
[[noreturn]] void raise(DetectorError error);

}  // namespace ondrel::binding
