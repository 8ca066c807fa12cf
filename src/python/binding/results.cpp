// Builders of result objects.
#include "python/binding/results.hpp"

namespace ondrel::binding {

Object new_str(std::string_view utf8) {
  // Invalid UTF-8 makes the call return null, which made turns into a creation failure.
  return made(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())),
              "str");
}

Object new_bytes(std::string_view bytes) {
  return made(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())),
              "bytes");
}

Object new_dict() { return made(PyDict_New(), "dict"); }

// PyDict_SetItemString takes its own reference to the value, so the reference `value` owns is
// released when it goes out of scope at return.
void dict_set(PyObject* dict, const char* key, Object value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) [[unlikely]]
    creation_failure("dict item");
}

}  // namespace ondrel::binding
