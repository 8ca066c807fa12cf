// Builders of result objects. Each returns a new reference; an interpreter call that fails to
// make the object ends the call with its MemoryError, or else as an internal failure (its error
// printed as unraisable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "python/binding/failure.hpp"
#include "python/binding/object.hpp"
#include "python/binding/python.hpp"

namespace ondrel::binding {

/// The object returned by an interpreter call that must produce one (`what` names it).
inline Object made(PyObject* object, std::string_view what) {
  if (object == nullptr) [[unlikely]]
    creation_failure(what);
  return Object::steal(object);
}

inline Object new_none() { return Object::borrow(Py_None); }
inline Object new_bool(bool value) { return Object::borrow(value ? Py_True : Py_False); }
inline Object new_float(double value) { return made(PyFloat_FromDouble(value), "float"); }
inline Object new_u64(std::uint64_t value) {
  return made(PyLong_FromUnsignedLongLong(value), "int");
}
inline Object new_i64(std::int64_t value) { return made(PyLong_FromLongLong(value), "int"); }
/// A str from UTF-8 text (which must be valid).
Object new_str(std::string_view utf8);
Object new_bytes(std::string_view bytes);
Object new_dict();
/// Sets `dict[key] = value`.
void dict_set(PyObject* dict, const char* key, Object value);

/// A list of `size` items, item i made by `make_item(i)` (returning an Object).
template <class MakeItem>
Object new_list(std::size_t size, MakeItem&& make_item) {
  Object list = made(PyList_New(static_cast<Py_ssize_t>(size)), "list");
  for (std::size_t i = 0; i < size; ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_item(i).release());
  }
  return list;
}

/// A list of floats from a container of numbers.
template <class Numbers>
Object new_float_list(const Numbers& values) {
  return new_list(values.size(), [&](std::size_t i) { return new_float(values[i]); });
}

/// A tuple of the given objects.
template <class... Items>
Object new_tuple(Items&&... items) {
  Object tuple = made(PyTuple_New(sizeof...(Items)), "tuple");
  [[maybe_unused]] Py_ssize_t index = 0;
  (PyTuple_SET_ITEM(tuple.get(), index++, std::forward<Items>(items).release()), ...);
  return tuple;
}

}  // namespace ondrel::binding
