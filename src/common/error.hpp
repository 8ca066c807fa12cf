// DetectorError, the one error type of every detector, and the internal-failure check.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <utility>

namespace ondrel {

/// An expected failure of a detector operation, returned instead of a result.
class DetectorError {
 public:
  enum class Kind : std::uint64_t {
    InvalidArgument = 0,
    DimensionMismatch = 1,
    NotReady = 2,
    IndexOutOfBounds = 3,
    Overflow = 4,
    Runtime = 5,
    Io = 6,
  };

  static DetectorError invalid_argument(std::string message) {
    return DetectorError(Kind::InvalidArgument, std::move(message));
  }
  static DetectorError dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
    DetectorError e(Kind::DimensionMismatch, {});
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }
  static DetectorError not_ready() { return DetectorError(Kind::NotReady, {}); }
  static DetectorError index_out_of_bounds(std::uint64_t index) {
    DetectorError e(Kind::IndexOutOfBounds, {});
    e.index_ = index;
    return e;
  }
  static DetectorError overflow(std::string message) {
    return DetectorError(Kind::Overflow, std::move(message));
  }
  static DetectorError runtime(std::string message) {
    return DetectorError(Kind::Runtime, std::move(message));
  }
  static DetectorError io(std::string message) { return DetectorError(Kind::Io, std::move(message)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::uint64_t expected() const { return expected_; }
  std::uint64_t got() const { return got_; }
  std::uint64_t index() const { return index_; }

  /// The text form: the kind's words, then its message or its numbers ("invalid argument: {}",
  /// "dimension mismatch: expected {}, got {}", "index out of bounds: {}", ...).
  std::string display() const;

 private:
  DetectorError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
  std::uint64_t index_ = 0;
};

/// A value or the DetectorError that stopped it. [[nodiscard]]: an error cannot be dropped by
/// ignoring the result; a caller either propagates it (ONDREL_TRY, ONDREL_ASSIGN_OR_RETURN) or
/// looks at it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, DetectorError> {
  using Base = std::expected<T, DetectorError>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base&& base) : Base(std::move(base)) {}
  Result(const Base& base) : Base(base) {}
};
/// Success or the DetectorError of an operation without a value.
using Status = Result<void>;

inline std::unexpected<DetectorError> fail(DetectorError e) {
  return std::unexpected<DetectorError>(std::move(e));
}

/// Thrown when an internal invariant is violated. The binding layer turns it into the panic
/// exception; it never crosses into the interpreter as a C++ exception.
class InternalFailure : public std::exception {
 public:
  explicit InternalFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

/// Writes the report (thread, source location, message) to standard error and throws
/// InternalFailure.
[[noreturn]] void internal_failure(const char* file, int line, std::string message);

}  // namespace ondrel

/// Checks an internal invariant; a violation reports and throws InternalFailure.
#define ONDREL_CHECK(condition, message)                            \
  do {                                                              \
    if (!(condition)) [[unlikely]] {                                \
      ::ondrel::internal_failure(__FILE__, __LINE__, (message));    \
    }                                                               \
  } while (false)

/// Propagates the error of a Result-returning expression; binds nothing.
#define ONDREL_TRY(expression)                                   \
  do {                                                           \
    auto ondrel_try_result_ = (expression);                      \
    if (!ondrel_try_result_) [[unlikely]] {                      \
      return ::ondrel::fail(std::move(ondrel_try_result_).error()); \
    }                                                            \
  } while (false)

#define ONDREL_CONCAT_INNER_(a, b) a##b
#define ONDREL_CONCAT_(a, b) ONDREL_CONCAT_INNER_(a, b)

/// `ONDREL_ASSIGN_OR_RETURN(T name, expression);` declares `name` from the value of a
/// Result-returning expression, or propagates its error from the enclosing function.
#define ONDREL_ASSIGN_OR_RETURN(declaration, expression)                                     \
  ONDREL_ASSIGN_OR_RETURN_IMPL_(ONDREL_CONCAT_(ondrel_assign_result_, __LINE__), declaration, \
                                expression)
#define ONDREL_ASSIGN_OR_RETURN_IMPL_(result, declaration, expression) \
  auto result = (expression);                                          \
  if (!result) [[unlikely]] {                                          \
    return ::ondrel::fail(std::move(result).error());                  \
  }                                                                    \
  declaration = std::move(*result)
