// Extracting StrOrBytes: a str, else bytes-like content, else the error of both variants.
#include "python/binding/str_or_bytes.hpp"

#include <vector>

#include "python/binding/conversions.hpp"
#include "python/binding/critical_section.hpp"
#include "python/binding/enum_error.hpp"
#include "python/binding/failure.hpp"
#include "python/binding/object.hpp"

namespace ondrel::binding {

namespace {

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
  const VariantFailure failures[] = {{"Str", std::move(str_error)},
                                     {"Bytes", std::move(bytes_error)}};
  raise_enum_error("StrOrBytes", failures);
}

}  // namespace ondrel::binding
