// Releasing a reference where Python code may run and the thread be ended meanwhile.
#include "python/binding/object.hpp"

namespace ondrel::binding::detail {

void release_last_reference(PyObject* object) noexcept {
  run_python_code([object] { Py_DECREF(object); });
}

}  // namespace ondrel::binding::detail
