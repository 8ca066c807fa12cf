// Record descriptions in reading errors.
#include "json/record.hpp"

namespace ondrel::json::detail {

// Builds the "expected" half of an invalid-type message; any kind other than Struct or Variant,
// i.e. Tuple, falls to the last branch, "tuple struct ".
std::string record_expected(RecordKind kind, std::string_view name) {
  const char* prefix = kind == RecordKind::Struct    ? "struct "
                       : kind == RecordKind::Variant ? "struct variant "
                                                     : "tuple struct ";
  return prefix + std::string(name);
}

std::string record_length_expected(RecordKind kind, std::string_view name, std::size_t count) {
  // For Struct "RcfConfig" and 4 this gives "struct RcfConfig with 4 elements"; a count of 1 takes
  // the singular "element".
  return record_expected(kind, name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

std::string invalid_length(std::size_t found, const std::string& expected) {
  return "invalid length " + std::to_string(found) + ", expected " + expected;
}

// Joins "missing field" and input_dim into "missing field `input_dim`", with one space before the
// backquoted name.
std::string quoted_name_message(std::string_view before, std::string_view name) {
  return std::string(before) + " `" + std::string(name) + "`";
}

}  // namespace ondrel::json::detail
