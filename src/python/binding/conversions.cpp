// The shared argument conversions.
#include "python/binding/conversions.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "python/binding/buffer_items.hpp"
#include "python/binding/failure.hpp"

namespace ondrel::binding {

namespace {

/// Whether `text` (a str) equals `expected`.
bool text_equals(PyObject* text, const char* expected) {
  // A null object, as a failed attribute fetch gives, or one that is not a str counts as unequal,
  // so callers can pass fetch results straight in.
  if (text == nullptr || !PyUnicode_Check(text)) return false;
  return PyUnicode_CompareWithASCIIString(text, expected) == 0;
}

/// Whether the object's type is numpy's bool type ("bool_" in numpy 1, "bool" in numpy 2), told
/// by its module and name since numpy is never imported here.
bool is_numpy_bool(PyObject* object) {
  // Each lookup failure below is cleared and read as "not a numpy bool", so this check never
  // leaves an error pending itself.
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  Object module = Object::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!text_equals(module.get(), "numpy")) return false;
  Object name = Object::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return text_equals(name.get(), "bool_") || text_equals(name.get(), "bool");
}

/// The unsigned value of an int.
std::uint64_t int_to_u64(PyObject* integer) {
  const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
  // An all-ones result is both the error sentinel and the valid value 2^64-1, so only a pending
  // error marks failure; a negative or too large int fails here.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending_error();
  return value;
}

std::int64_t int_to_i64(PyObject* integer) {
  const long long value = PyLong_AsLongLong(integer);
  // -1 is a valid result as well as the sentinel, so the pending error decides.
  if (value == -1 && PyErr_Occurred()) throw_pending_error();
  return value;
}

}  // namespace

// Always throws, naming the qualified type name; if that name cannot be fetched, its error is
// dropped for a fixed placeholder.
void type_check_error(PyObject* object, const char* required) {
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", required);
    throw PyErrorPending{};
  }
  Object name = Object::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "'<failed to extract type name>' object is not an instance of '%s'", required);
    throw PyErrorPending{};
  }
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), required);
  throw PyErrorPending{};
}

void check_sequence(PyObject* object) {
  // A str passes the sequence check and would otherwise convert one character per item, so it is
  // refused first.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to a list");
    throw PyErrorPending{};
  }
  if (!PySequence_Check(object)) type_check_error(object, "Sequence");
}

std::size_t length_hint(PyObject* object) {
  const Py_ssize_t length = PyObject_Size(object);
  // No length, or a failing __len__, only loses the reservation: the error is cleared and
  // iteration still decides the items.
  if (length < 0) {
    PyErr_Clear();
    return 0;
  }
  const auto size = static_cast<std::size_t>(length);
  // A length of 1000000 reserves 65536 items; one of 100 reserves exactly 100.
  return size < kMaxCapacityHint ? size : kMaxCapacityHint;
}

double extract_f64(PyObject* object) {
  // Only an exact float skips the conversion call; a float subclass still goes through
  // PyFloat_AsDouble.
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) throw_pending_error();
  return value;
}

float round_to_f32(double value) noexcept {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  constexpr float kLargest = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128: from here on, rounding goes to infinity (the
  // tie too, since the largest float has an odd significand).
  constexpr double kOverflow = 0x1.ffffffp127;
  // Infinity meets the first test and keeps its sign; a finite value between the largest float and
  // kOverflow clamps to the largest float; NaN fails both tests and reaches the cast.
  const double magnitude = std::fabs(value);
  if (magnitude >= kOverflow) return std::signbit(value) ? -kInfinity : kInfinity;
  if (magnitude > kLargest) return std::signbit(value) ? -kLargest : kLargest;
  return static_cast<float>(value);
}

PointVector extract_point(PyObject* object) {
  // List, tuple and general items round through round_to_f32; an array's items are read by
  // buffer_f32_items.
  return extract_float_sequence<float>(object, round_to_f32, buffer_f32_items);
}

std::vector<double> extract_f64_items(PyObject* object) {
  return extract_float_sequence<double>(object, [](double value) { return value; },
                                        buffer_f64_items);
}

std::uint64_t extract_u64(PyObject* object) {
  // Any int, bool included, is read directly, so True gives 1; other objects are first converted
  // through PyNumber_Index.
  if (PyLong_Check(object)) return int_to_u64(object);
  Object index = Object::take(PyNumber_Index(object));
  return int_to_u64(index.get());
}

std::optional<std::uint64_t> extract_optional_u64(PyObject* object) {
  // None is recognised before any integer conversion, so it never reaches the __index__ path.
  if (object == Py_None) return std::nullopt;
  return extract_u64(object);
}

std::int64_t extract_i64(PyObject* object) {
  if (PyLong_Check(object)) return int_to_i64(object);
  Object index = Object::take(PyNumber_Index(object));
  return int_to_i64(index.get());
}

unsigned char extract_byte(PyObject* object) {
  const std::int64_t value = extract_i64(object);
  // The check runs on the signed value, so -1 and 256 both raise OverflowError; ints outside the
  // signed 64-bit range already failed in extract_i64.
  if (value < 0 || value > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PyErrorPending{};
  }
  return static_cast<unsigned char>(value);
}

bool extract_flag(PyObject* object) {
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  // The int 1 is neither singleton nor numpy bool, so it raises TypeError rather than converting.
  if (!is_numpy_bool(object)) type_check_error(object, "bool");
  PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  if (number == nullptr || number->nb_bool == nullptr) {
    Object name = Object::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!name) throw_pending_error();
    PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                 name.get());
    throw PyErrorPending{};
  }
  // A negative result means the slot left an error pending.
  const int truth = number->nb_bool(object);
  if (truth < 0) throw_pending_error();
  return truth != 0;
}

std::string extract_text(PyObject* object) {
  if (!PyUnicode_Check(object)) type_check_error(object, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) throw_pending_error();
  // The size is passed on so that embedded NUL characters stay in the string.
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::vector<std::int64_t> extract_i64_items(PyObject* object) {
  // An object that the buffer reader does not take falls back to the sequence rule, one
  // extract_i64 per item.
  if (auto items = buffer_i64_items(object)) return std::move(*items);
  return extract_sequence<std::int64_t>(object, extract_i64);
}

std::vector<std::uint64_t> extract_u64_items(PyObject* object) {
  if (auto items = buffer_u64_items(object)) return std::move(*items);
  return extract_sequence<std::uint64_t>(object, extract_u64);
}

}  // namespace ondrel::binding
