// Extracting StrOrBytes: a str, else bytes-like content, else the error of both variants.
#include "python/binding/str_or_bytes.hpp"

#include <utility>
#include <vector>

#include "python/binding/conversions.hpp"
#include "python/binding/critical_section.hpp"
#include "python/binding/enum_error.hpp"
#include "python/binding/failure.hpp"
#include "python/binding/object.hpp"

namespace ondrel::binding {

namespace {

// Copies bytes-like content into an owned string. A bytes or bytearray object is copied straight
// from its buffer. Any other object goes through extract_sequence with extract_byte, so the list
// [1, 2] gives a two-byte string holding the values 1 and 2.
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
  const auto text = [object] { return StrOrBytes(Kind::Str, extract_text(object)); };
  const auto bytes = [object] { return StrOrBytes(Kind::Bytes, bytes_content(object)); };
  // The Str failure is wrapped before the Bytes attempt runs, so the final message keeps each
  // variant's own reason.
  if (auto value = try_variant(text)) return std::move(*value);
  Object str_error = wrap_field_error("StrOrBytes::Str");
  if (auto value = try_variant(bytes)) return std::move(*value);
  const VariantFailure failures[] = {{"Str", std::move(str_error)},
                                     {"Bytes", wrap_field_error("StrOrBytes::Bytes")}};
  // Raises the TypeError with the Str line first, then Bytes. It does not return, which is why
  // extract has no final return statement.
  raise_enum_error("StrOrBytes", failures);
}

}  // namespace ondrel::binding
