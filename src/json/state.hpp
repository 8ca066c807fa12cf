// The one road of every detector's state document: text -> records -> the class's checks ->
// after-read fix-ups, a refusal wrapped in the class's "invalid <Name> JSON: " message.
#pragma once

#include <concepts>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/validation.hpp"
#include "json/record.hpp"

namespace ondrel::json {

/// What a detector states once about its document, beside its records (in <detector>/state.hpp):
///
///   template <>
///   struct ondrel::json::StateDocument<rcf::Forest> {
///     static constexpr std::string_view name = "forest";  // "invalid forest JSON: {}"
///     // Optional, each step where the class has one:
///     using Record = ...;  // the record read when it is not the detector itself, with
///     static std::expected<rcf::Forest, std::string> build(const Record&);  // a problem text
///     static validation::Problem check(const rcf::Forest&);  // or Result<validation::Problem>
///     static void fix_up(rcf::Forest&);   // what a read value needs before its first call
///     static std::string write(const rcf::Forest&);  // a writer of its own, not the record's
///   };
///
/// A check's problem text is prefixed with "invalid <name> JSON: "; a check returning
/// Result<Problem> reports its DetectorError as it stands (a configuration re-checked with the
/// constructor's messages).
template <class T>
struct StateDocument;

namespace detail {

template <class T>
struct RecordOf {
  using type = T;
};
template <class T>
  requires requires { typename StateDocument<T>::Record; }
struct RecordOf<T> {
  using type = typename StateDocument<T>::Record;
};

inline std::unexpected<DetectorError> refuse(std::string_view name, std::string_view problem) {
  std::string message = "invalid ";
  message.append(name).append(" JSON: ").append(problem);
  return fail(DetectorError::invalid_argument(std::move(message)));
}

}  // namespace detail

/// A detector read from a document: the document parsed as its record, built, checked and fixed
/// up, each in that order; or DetectorError::InvalidArgument "invalid <name> JSON: {}" with the
/// reader's error text ("... at line L column C") or the first problem found, or the error a
/// check reports as its own.
template <class T>
Result<T> read_state(std::span<const unsigned char> bytes) {
  using Document = StateDocument<T>;
  using Record = typename detail::RecordOf<T>::type;
  auto record = from_text<Record>(bytes);
  if (!record) return detail::refuse(Document::name, record.error());
  auto value = [&]() -> std::expected<T, std::string> {
    if constexpr (std::same_as<Record, T>) {
      return std::move(*record);
    } else {
      return Document::build(*record);
    }
  }();
  if (!value) return detail::refuse(Document::name, value.error());
  if constexpr (requires { Document::check(*value); }) {
    Result<validation::Problem> problem = Document::check(*value);
    if (!problem) return fail(std::move(problem).error());
    if (*problem) return detail::refuse(Document::name, **problem);
  }
  if constexpr (requires { Document::fix_up(*value); }) Document::fix_up(*value);
  return std::move(*value);
}

/// The whole state of `value` as compact JSON text. No detector's writer has a failure of its
/// own (member names are fixed, every value a number, a flag, a list or a record; running out of
/// memory is std::bad_alloc, reported at the boundary); the result is a Result because the
/// classes' writers report in that form.
template <class T>
Result<std::string> write_state(const T& value) {
  if constexpr (requires { StateDocument<T>::write(value); }) {
    return StateDocument<T>::write(value);
  } else {
    return to_text(value);
  }
}

}  // namespace ondrel::json
