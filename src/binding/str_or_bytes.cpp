// Extracting StrOrBytes, and the message that tells why neither variant fits.
#include "binding/str_or_bytes.hpp"

#include <vector>

#include "binding/conversions.hpp"
#include "binding/critical_section.hpp"
#include "binding/failure.hpp"
#include "binding/object.hpp"

namespace ondrel::binding {

namespace {

/// A cause chain longer than this (or one that loops back) is not rendered further.
constexpr std::size_t kMaxRenderedCauses = 32;

std::string bytes_content(PyObject* object) {
  if (PyBytes_Check(object)) {
    return std::string(PyBytes_AS_STRING(object),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
  }
  if (PyByteArray_Check(object)) {
    // Another thread could resize the bytearray during the copy.
    CriticalSection section(object);
    return std::string(PyByteArray_AS_STRING(object),
                       static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
  }
  const std::vector<unsigned char> items = extract_sequence<unsigned char>(object, extract_byte);
  return std::string(items.begin(), items.end());
}

/// Takes the pending error E and returns TypeError "failed to extract field {field}.0" whose
/// __cause__ is E.
Object wrap_field_error(const char* field) {
  Object cause = fetch_raised_exception();
  Object wrapper = Object::take(PyObject_CallFunction(
      PyExc_TypeError, "s", (std::string("failed to extract field ") + field + ".0").c_str()));
  PyException_SetCause(wrapper.get(), cause.release());
  return wrapper;
}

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

StrOrBytes StrOrBytes::extract(PyObject* object) {
  Object str_error;
  try {
    return StrOrBytes(Kind::Str, extract_text(object));
  } catch (const PyErrorPending&) {
    str_error = wrap_field_error("StrOrBytes::Str");
  }
  Object bytes_error;
  try {
    return StrOrBytes(Kind::Bytes, bytes_content(object));
  } catch (const PyErrorPending&) {
    bytes_error = wrap_field_error("StrOrBytes::Bytes");
  }
  Object message =
      Object::take(PyUnicode_FromString("failed to extract enum StrOrBytes ('Str | Bytes')"));
  append_variant(message, "Str", str_error.get());
  append_variant(message, "Bytes", bytes_error.get());
  PyErr_SetObject(PyExc_TypeError, message.get());
  throw PyErrorPending{};
}

}  // namespace ondrel::binding
