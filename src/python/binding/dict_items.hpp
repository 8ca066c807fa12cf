// Reading a dict argument entry by entry while other threads (or the conversion of its own values)
// may change it.
#pragma once

#include "python/binding/critical_section.hpp"
#include "python/binding/object.hpp"
#include "python/binding/python.hpp"

namespace ondrel::binding {

/// Thrown with RuntimeError pending when a dict changed while it was read. A conversion that tries
/// other forms of an argument after a failure lets it through: the argument was of the right
/// kind, and another form would only hide what happened to it.
struct DictChangedDuringIteration : PyErrorPending {};

namespace detail {
[[noreturn]] inline void changed_during_iteration(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  throw DictChangedDuringIteration{};
}
}  // namespace detail

/// Calls visit(key, value) for each entry of `dict` (a dict or subclass), in the dict's order.
/// The dict's critical section is held only for each step's size check and entry fetch, never
/// while an entry is visited, so a visit may run any Python code. A size other than the one seen
/// at the start raises RuntimeError "dictionary changed size during iteration", more entries than
/// that size "dictionary keys changed during iteration", as Python's own dict iteration does: the
/// caller's code changed its dict, which is no fault of ours.
template <class Visit>
void for_each_dict_item(PyObject* dict, Visit&& visit) {
  Py_ssize_t position = 0;
  Py_ssize_t remaining = 0;
  {
    CriticalSection section(dict);
    remaining = PyDict_GET_SIZE(dict);
  }
  const Py_ssize_t size = remaining;
  for (;;) {
    Object key;
    Object value;
    {
      CriticalSection section(dict);
      if (PyDict_GET_SIZE(dict) != size) {
        detail::changed_during_iteration("dictionary changed size during iteration");
      }
      PyObject* borrowed_key = nullptr;
      PyObject* borrowed_value = nullptr;
      if (!PyDict_Next(dict, &position, &borrowed_key, &borrowed_value)) return;
      if (remaining == 0) {
        detail::changed_during_iteration("dictionary keys changed during iteration");
      }
      // Strong references taken under the lock: once it is released, another thread may remove
      // the entry and drop the dict's own references.
      key = Object::borrow(borrowed_key);
      value = Object::borrow(borrowed_value);
    }
    --remaining;
    visit(key.get(), value.get());
  }
}

}  // namespace ondrel::binding
