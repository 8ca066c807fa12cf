// extract_path.
#include "python/binding/path.hpp"

#include "python/binding/conversions.hpp"
#include "python/binding/object.hpp"

namespace ondrel::binding {

std::string extract_path(PyObject* object) {
  // PyOS_FSPath returns a str or bytes, or null with TypeError set, which take throws as
  // PyErrorPending.
  Object path = Object::take(PyOS_FSPath(object));
  // A bytes result fails here, so bytes paths are refused.
  if (!PyUnicode_Check(path.get())) type_check_error(path.get(), "str");
  Object encoded = Object::take(PyUnicode_EncodeFSDefault(path.get()));
  // The explicit size keeps any embedded zero bytes.
  return std::string(PyBytes_AS_STRING(encoded.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

}  // namespace ondrel::binding
