// Call: one call's bound arguments, their conversion by parameter name with the parameter's note
// or its default, and the computation, detached where the method's description says so.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "python/binding/arguments.hpp"
#include "python/binding/detach.hpp"
#include "python/binding/detector_error.hpp"
#include "python/binding/failure.hpp"
#include "python/binding/object.hpp"

namespace ondrel::binding {

namespace detail {

template <class R>
struct ResultTraits {
  static constexpr bool is_result = false;
  using Value = R;
};
template <class V>
struct ResultTraits<std::expected<V, DetectorError>> {
  static constexpr bool is_result = true;
  using Value = V;
};
template <class V>
struct ResultTraits<Result<V>> : ResultTraits<std::expected<V, DetectorError>> {};

/// A Result whose error has been turned into its Python exception (still unraised).
template <class V>
using Outcome = std::expected<V, PythonException>;

template <class V>
Outcome<V> to_outcome(std::expected<V, DetectorError>&& result) {
  if (!result) return std::unexpected(to_python_exception(std::move(result).error()));
  if constexpr (std::is_void_v<V>) {
    return {};
  } else {
    return Outcome<V>(std::move(*result));
  }
}

}  // namespace detail

/// The value of a Result, raising its error as the Python exception (attached only).
template <class V>
V value_or_raise(std::expected<V, DetectorError>&& result) {
  if (!result) [[unlikely]]
    raise(std::move(result).error());
  if constexpr (!std::is_void_v<V>) return std::move(*result);
}

/// The arguments of one call, bound to the method's parameters, and the method's description;
/// a body reads them through MethodCall, by parameter name.
class Call {
 public:
  explicit Call(const MethodDescription& description) noexcept : description_(description) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const MethodDescription& description() const noexcept { return description_; }

  /// The detector the call runs on, whose size a work estimate reads under the guard (set by
  /// the entry for the methods that have an estimate).
  void set_value(const void* value) noexcept { value_ = value; }

  /// Runs the computation `work` (C++ only) and returns its value. Where leaves_interpreter says
  /// so for the method and the detector, the thread leaves the interpreter around `work`; a
  /// DetectorError it returns is then made into its Python exception while still detached and
  /// raised once re-attached. `work` returns a Result<V>, a Status or a plain value; run returns
  /// the V (or nothing).
  template <class Work>
  auto run(Work&& work) -> typename detail::ResultTraits<std::invoke_result_t<Work&>>::Value {
    using R = std::invoke_result_t<Work&>;
    using Traits = detail::ResultTraits<R>;
    const bool detach = leaves_interpreter(description_, value_);
    if constexpr (!Traits::is_result) {
      if (!detach) return work();
      Detached detached;
      return work();
    } else {
      using V = typename Traits::Value;
      detail::Outcome<V> outcome = detach ? [&] {
        Detached detached;
        return detail::to_outcome(work());
      }() : detail::to_outcome(work());
      if (!outcome) [[unlikely]]
        outcome.error().raise();
      if constexpr (!std::is_void_v<V>) return std::move(*outcome);
    }
  }

  std::span<PyObject*> slots() noexcept { return slots_; }
  std::span<Object> kept() noexcept { return kept_; }

 protected:
  /// The argument of parameter i (borrowed), or null when it was not given.
  PyObject* slot(std::size_t i) const noexcept { return slots_[i]; }

  /// Converts parameter i with `extract` (PyObject* to a C++ value, throwing PyErrorPending). A
  /// failure gains the note "while processing '{name}'". The parameter must have been given.
  template <class Extract>
  auto convert_at(std::size_t i, Extract& extract) -> std::invoke_result_t<Extract&, PyObject*> {
    if (slots_[i] == nullptr) [[unlikely]] {
      fail_internal(std::string("parameter '") + description_.parameters.names[i] +
                    "' converted but not given");
    }
    try {
      return extract(slots_[i]);
    } catch (const PyErrorPending&) {
      // The note is added once the handler is left: adding it may run Python code (see
      // ParkWhenEnded). Above the conversion, the failure is only the pending error.
    }
    argument_extraction_error(description_.parameters.names[i]);
    throw PyErrorPending{};
  }

 private:
  const MethodDescription& description_;
  /// The detector of the call of a method that has a work estimate, or null.
  const void* value_ = nullptr;
  /// Borrowed arguments, one per parameter (null when not given).
  std::array<PyObject*, kMaxParameters> slots_{};
  /// References held for the call where the caller's container does not hold them (keyword
  /// dictionaries of constructors).
  std::array<Object, kMaxParameters> kept_{};
};

namespace detail {

// Never defined: a body that names a parameter its method does not declare, or converts one
// into a type that cannot hold its default, is refused while compiling, with the function's
// name in the compiler's message.
void no_parameter_of_this_name();
void default_does_not_fit_the_conversion();

template <class R>
struct OptionalTraits {
  static constexpr bool is_optional = false;
};
template <class V>
struct OptionalTraits<std::optional<V>> {
  static constexpr bool is_optional = true;
  using Value = V;
};

/// The types that can hold a default of some kind.
template <class R>
concept Defaultable = Count<R> || std::floating_point<R> || std::same_as<R, bool> ||
    std::same_as<R, std::string> || OptionalTraits<R>::is_optional;

/// Whether R holds `value`: a Count the integer, a floating type the float, bool the flag,
/// std::string the text, an optional None or what its value type holds.
template <class R>
constexpr bool holds_default(const Default& value) {
  if constexpr (OptionalTraits<R>::is_optional) {
    return value.kind == DefaultKind::None ||
           holds_default<typename OptionalTraits<R>::Value>(value);
  } else {
    switch (value.kind) {
      case DefaultKind::Required:
        return true;
      case DefaultKind::Integer:
        if constexpr (Count<R>) {
          return std::in_range<R>(value.integer);
        } else {
          return false;
        }
      case DefaultKind::Float:
        return std::floating_point<R>;
      case DefaultKind::Flag:
        return std::same_as<R, bool>;
      case DefaultKind::None:
        return false;
      case DefaultKind::Text:
        return std::same_as<R, std::string>;
    }
    return false;
  }
}

/// `value`, a default, as an R that holds it (holds_default<R>).
template <Defaultable R>
R default_value(const Default& value) {
  if constexpr (OptionalTraits<R>::is_optional) {
    using V = typename OptionalTraits<R>::Value;
    if constexpr (Defaultable<V>) {
      if (value.kind != DefaultKind::None) return default_value<V>(value);
    }
    return std::nullopt;
  } else if constexpr (std::same_as<R, bool>) {
    return value.flag;
  } else if constexpr (Count<R>) {
    return static_cast<R>(value.integer);
  } else if constexpr (std::floating_point<R>) {
    return static_cast<R>(value.real);
  } else {
    return R(value.text);
  }
}

}  // namespace detail

/// A parameter of the method described by D, named in a body by a string literal and looked up
/// while compiling: a name that D does not declare does not compile, and at run time the call
/// reads the parameter's slot by its index. For a conversion into R, the parameter's default
/// must be one that R holds (or the parameter required).
template <const MethodDescription& D, class R = void>
struct ParameterOf {
  consteval ParameterOf(const char* name) : index(D.parameters.index_of(name)) {
    if (index == D.parameters.count) detail::no_parameter_of_this_name();
    if constexpr (!std::is_void_v<R>) {
      if (!detail::holds_default<R>(D.parameters.defaults[index])) {
        detail::default_does_not_fit_the_conversion();
      }
    }
  }

  /// The parameter's position in D.
  std::size_t index;
};

/// A call of the method described by D, whose body reads its arguments by parameter name:
///   config.window_size = call.convert("window_size", extract_u64);
template <const MethodDescription& D>
class MethodCall : public Call {
 public:
  MethodCall() noexcept : Call(D) {}

  /// What `extract` makes of an argument.
  template <class Extract>
  using Converted = std::invoke_result_t<Extract&, PyObject*>;

  /// The parameter's argument (borrowed), or null when it was not given.
  PyObject* argument(ParameterOf<D> parameter) const noexcept { return slot(parameter.index); }

  /// The parameter's argument converted with `extract` (PyObject* to a C++ value, throwing
  /// PyErrorPending), or its default when it was not given. A failure gains the note "while
  /// processing '{name}'".
  template <class Extract>
  auto convert(ParameterOf<D, Converted<Extract>> parameter, Extract&& extract)
      -> Converted<Extract> {
    using R = Converted<Extract>;
    if constexpr (detail::Defaultable<R>) {
      if (D.parameters.defaults[parameter.index].kind != DefaultKind::Required &&
          slot(parameter.index) == nullptr) {
        return detail::default_value<R>(D.parameters.defaults[parameter.index]);
      }
    }
    return convert_at(parameter.index, extract);
  }
};

}  // namespace ondrel::binding
