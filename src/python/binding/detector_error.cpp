// Raising a DetectorError's Python exception.
#include "python/binding/detector_error.hpp"

#include "python/binding/object.hpp"
#include "python/binding/python.hpp"

namespace ondrel::binding {

void PythonException::raise() const {
  // Any type other than ValueError maps to RuntimeError.
  raise_error(type_ == Type::ValueError ? PyExc_ValueError : PyExc_RuntimeError, message_);
}

// The exception is formed without the interpreter, then raised; call only while attached.
void raise(DetectorError error) { to_python_exception(error).raise(); }

}  // namespace ondrel::binding
