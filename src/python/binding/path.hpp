// extract_path: the `path` argument of save_json and load_json.
#pragma once

#include <string>

#include "python/binding/python.hpp"

namespace ondrel::binding {

/// A str, or an object whose __fspath__ gives a str, encoded in the file-system encoding (bytes
/// paths are refused). The result may hold zero bytes; opening the file refuses those.
std::string extract_path(PyObject* object);

}  // namespace ondrel::binding
