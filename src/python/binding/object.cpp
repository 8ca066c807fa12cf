// Releasing a reference where the thread may be ended meanwhile.
#include "python/binding/object.hpp"

namespace ondrel::binding::detail {

void release_reference(PyObject* object) noexcept {
  if (!thread_may_touch_interpreter()) return;
  run_python_code([object] { Py_DECREF(object); });
}

}  // namespace ondrel::binding::detail
