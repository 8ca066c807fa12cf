// The shared argument conversions: the type-check error, the sequence rule, PointVector and the
// plain single values. Each throws PyErrorPending with the interpreter's error set on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/point_vector.hpp"
#include "python/binding/critical_section.hpp"
#include "python/binding/object.hpp"
#include "python/binding/python.hpp"

namespace ondrel::binding {

/// TypeError "'{type}' object is not an instance of '{required}'" ("'None' is not an instance of
/// '{required}'" for None).
[[noreturn]] void type_check_error(PyObject* object, const char* required);

/// The sequence rule's first two steps: refuses a str and any object failing the sequence check.
void check_sequence(PyObject* object);

/// A length request sizes the result in advance only up to this many items; a longer sequence
/// still converts, growing as it goes.
inline constexpr std::size_t kMaxCapacityHint = std::size_t{1} << 16;

/// The capacity hint of the sequence rule: the object's length, capped, or 0 if it has none.
std::size_t length_hint(PyObject* object);

/// The sequence rule: every item of `object`, in iteration order, through `item`.
template <class T, class Item>
std::vector<T> extract_sequence(PyObject* object, Item&& item) {
  check_sequence(object);
  std::vector<T> result;
  result.reserve(length_hint(object));
  Object iterator = Object::take(PyObject_GetIter(object));
  for (;;) {
    Object next = Object::steal(PyIter_Next(iterator.get()));
    if (!next) {
      if (PyErr_Occurred()) throw_pending_error();
      return result;
    }
    result.push_back(item(next.get()));
  }
}

/// A floating item: an exact float directly, anything else through the float conversion.
double extract_f64(PyObject* object);

namespace detail {

/// The items of an exact list or tuple whose items are all exact floats, read without running any
/// Python code (so the result is what iterating would give); nullopt for any other object.
template <class T, class FromDouble>
std::optional<std::vector<T>> exact_float_items(PyObject* object, FromDouble& from_double) {
  const auto read = [&](Py_ssize_t size, auto item_at) -> std::optional<std::vector<T>> {
    std::vector<T> result;
    result.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = item_at(i);
      if (!PyFloat_CheckExact(item)) return std::nullopt;
      result.push_back(from_double(PyFloat_AS_DOUBLE(item)));
    }
    return result;
  };
  if (PyTuple_CheckExact(object)) {
    return read(PyTuple_GET_SIZE(object),
                [object](Py_ssize_t i) { return PyTuple_GET_ITEM(object, i); });
  }
  if (PyList_CheckExact(object)) {
    // Another thread may resize the list; its lock keeps the item array in place meanwhile.
    CriticalSection section(object);
    return read(PyList_GET_SIZE(object),
                [object](Py_ssize_t i) { return PyList_GET_ITEM(object, i); });
  }
  return std::nullopt;
}

}  // namespace detail

/// The sequence rule with floating items, each mapped by `from_double`, with fast paths for the
/// common exact list or tuple of exact floats and for arrays, whose items `from_buffer` reads
/// (see buffer_items.hpp).
template <class T, class FromDouble, class FromBuffer>
std::vector<T> extract_float_sequence(PyObject* object, FromDouble from_double,
                                      FromBuffer from_buffer) {
  if (auto fast = detail::exact_float_items<T>(object, from_double)) return std::move(*fast);
  if (auto fast = from_buffer(object)) return std::move(*fast);
  return extract_sequence<T>(object,
                             [&](PyObject* item) { return from_double(extract_f64(item)); });
}

/// Rounds to the nearest 32-bit float, ties to even; a finite value beyond the 32-bit range
/// becomes an infinity of its sign (C++ leaves that narrowing undefined, so it is spelt out).
float round_to_f32(double value) noexcept;

/// The `point` argument: the sequence rule with floating items rounded to 32 bits.
PointVector extract_point(PyObject* object);

/// A 64-bit float list (MStream's `numeric`).
std::vector<double> extract_f64_items(PyObject* object);

/// An unsigned 64-bit integer: an int, or any object through __index__.
std::uint64_t extract_u64(PyObject* object);
/// None, or an unsigned 64-bit integer.
std::optional<std::uint64_t> extract_optional_u64(PyObject* object);
/// A signed 64-bit integer: an int, or any object through __index__.
std::int64_t extract_i64(PyObject* object);
/// A byte: a signed 64-bit integer that lies in 0 to 255.
unsigned char extract_byte(PyObject* object);
/// True or False, or a numpy bool through its truth slot.
bool extract_flag(PyObject* object);
/// A str (or subclass) as UTF-8.
std::string extract_text(PyObject* object);

/// Sequences of integers (MStream's `categorical`, Forest's `missing`).
std::vector<std::int64_t> extract_i64_items(PyObject* object);
std::vector<std::uint64_t> extract_u64_items(PyObject* object);

}  // namespace ondrel::binding
