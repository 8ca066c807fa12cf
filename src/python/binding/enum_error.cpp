// Wrapping and rendering the failures of an enum's variants.
#include "python/binding/enum_error.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "python/binding/failure.hpp"

namespace ondrel::binding {

namespace {

/// A cause chain longer than this (or one that loops back) is not rendered further.
constexpr std::size_t kMaxRenderedCauses = 32;

/// "{type qualname}: {str}" of one exception.
Object render_exception(PyObject* exception) {
  Object name = Object::steal(PyType_GetQualName(Py_TYPE(exception)));
  if (!name) {
    PyErr_Clear();
    name = Object::take(PyUnicode_FromString("<failed to extract type name>"));
  }
  Object text = Object::steal(PyObject_Str(exception));
  if (!text) {
    PyErr_Clear();
    text = Object::take(PyUnicode_FromString("<exception str() failed>"));
  }
  return Object::take(PyUnicode_FromFormat("%U: %U", name.get(), text.get()));
}

/// Appends `part` to the str in `text`.
void append(Object& text, Object part) {
  PyObject* joined = text.release();
  PyUnicode_Append(&joined, part.get());
  text = Object::take(joined);
}

/// The variant's line: the wrapped error, then ", caused by ..." for each link of its cause chain.
void append_variant(Object& message, const char* variant, PyObject* error) {
  append(message, Object::take(PyUnicode_FromFormat("\n- variant %s (%s): ", variant, variant)));
  append(message, render_exception(error));
  // Strong references, so that an address seen earlier cannot be reused by a later link.
  std::vector<Object> seen;
  seen.push_back(Object::borrow(error));
  Object cause = Object::steal(PyException_GetCause(error));
  while (cause && seen.size() <= kMaxRenderedCauses) {
    bool looped = false;
    for (const Object& earlier : seen) looped = looped || earlier.get() == cause.get();
    if (looped) break;
    append(message, Object::take(PyUnicode_FromString(", caused by ")));
    append(message, render_exception(cause.get()));
    Object next = Object::steal(PyException_GetCause(cause.get()));
    seen.push_back(std::move(cause));
    cause = std::move(next);
  }
}

}  // namespace

Object wrap_field_error(std::string_view field) {
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
    throw PyErrorPending{};
  }
  Object cause = fetch_raised_exception();
  const std::string text = "failed to extract field " + std::string(field) + ".0";
  Object wrapper = Object::take(PyObject_CallFunction(PyExc_TypeError, "s", text.c_str()));
  PyException_SetCause(wrapper.get(), cause.release());
  return wrapper;
}

void raise_enum_error(std::string_view enum_name, std::span<const VariantFailure> failures) {
  std::string head = "failed to extract enum " + std::string(enum_name) + " ('";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) head += " | ";
    head += failures[i].name;
  }
  head += "')";
  Object message = Object::take(PyUnicode_FromStringAndSize(head.data(), std::ssize(head)));
  for (const VariantFailure& failure : failures) {
    append_variant(message, failure.name, failure.error.get());
  }
  PyErr_SetObject(PyExc_TypeError, message.get());
  throw PyErrorPending{};
}

}  // namespace ondrel::binding
