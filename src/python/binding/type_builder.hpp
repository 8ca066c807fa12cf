// type_builder_build: one heap type from a class description.
#pragma once

#include <cstddef>

#include "python/binding/python.hpp"

namespace ondrel::binding {

/// A class's __new__ and its class docstring, whose first line is the constructor's text
/// signature, then "--" (made by constructor<>() from the constructor's description).
struct Constructor {
  newfunc function = nullptr;
  const char* doc = nullptr;
};

/// Everything that makes one class's Python type.
struct TypeDescription {
  /// The module path joined to `name` for the type's full name ("ondrel.ondrel.Forest").
  const char* module_path = "ondrel.ondrel";
  /// The class name, for example "Forest".
  const char* name = "";
  /// The docstring of a class without a constructor; a class with one has its constructor's.
  const char* doc = nullptr;
  /// The method table, ended by an all-zero entry.
  PyMethodDef* methods = nullptr;
  /// __new__ and the class docstring; a class without one cannot be instantiated from Python.
  Constructor construct{};
  /// __repr__, and __str__ (the same function unless `str` is set).
  reprfunc repr = nullptr;
  reprfunc str = nullptr;
  destructor dealloc = nullptr;
  /// The instance size in bytes.
  std::size_t basic_size = 0;
};

/// Creates the type: base object, the interpreter's default flags only (so it cannot be
/// subclassed and has no __dict__, weak references or garbage-collector support). A new
/// reference, or null with the Python error set.
PyTypeObject* type_builder_build(const TypeDescription& description);

}  // namespace ondrel::binding
