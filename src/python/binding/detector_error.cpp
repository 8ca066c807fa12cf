// DetectorError to Python.
#include "python/binding/detector_error.hpp"

#include "python/binding/object.hpp"
#include "python/binding/python.hpp"

namespace ondrel::binding {

void PythonException::raise() const {
  raise_error(type_ == Type::ValueError ? PyExc_ValueError : PyExc_RuntimeError, message_);
}

PythonException to_python_exception(DetectorError error) {
  return PythonException(error.is_value_error() ? PythonException::Type::ValueError
                                                : PythonException::Type::RuntimeError,
                         error.python_message());
}

void raise(DetectorError error) { to_python_exception(std::move(error)).raise(); }

}  // namespace ondrel::binding
