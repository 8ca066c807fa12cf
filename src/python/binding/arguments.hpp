// Method descriptions and the one generic binder of call arguments to parameter slots.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "python/binding/object.hpp"
#include "python/binding/python.hpp"
#include "python/binding/work.hpp"

namespace ondrel::binding {

inline constexpr std::size_t kMaxParameters = 12;

/// What a parameter's text signature shows after "=", and what it takes when not given.
enum class DefaultKind : unsigned char {
  Required,  ///< no default: the argument must be given
  Integer,   ///< a non-negative int
  Float,     ///< a float
  Flag,      ///< True or False
  None,      ///< None
  Text,      ///< a str
};

/// A parameter's default value; only the member of its kind is set.
struct Default {
  DefaultKind kind = DefaultKind::Required;
  std::uint64_t integer = 0;
  double real = 0.0;
  bool flag = false;
  const char* text = nullptr;
};

namespace detail {

// Never defined: a description that calls one of these is refused while compiling, with the
// function's name in the compiler's message.
void integer_default_is_negative();
void too_many_parameters();
void required_parameter_after_an_optional_one();

/// The integer types of counts and sizes: every integral type but bool.
template <class T>
concept Count = std::integral<T> && !std::same_as<T, bool>;

}  // namespace detail

/// One positional-or-keyword parameter: its name and its default, written in a description as
/// "point" (required), {"top_k", 10}, {"alpha", kDefaults.alpha}, {"internal_shingling", true},
/// {"seed", std::nullopt} or {"library", "ondrel"}.
struct Parameter {
  constexpr Parameter(const char* name) : name(name) {}
  template <detail::Count I>
  constexpr Parameter(const char* name, I value)
      : name(name),
        fallback{.kind = DefaultKind::Integer, .integer = static_cast<std::uint64_t>(value)} {
    if (std::cmp_less(value, 0)) detail::integer_default_is_negative();
  }
  template <std::floating_point F>
  constexpr Parameter(const char* name, F value)
      : name(name), fallback{.kind = DefaultKind::Float, .real = static_cast<double>(value)} {}
  constexpr Parameter(const char* name, bool value)
      : name(name), fallback{.kind = DefaultKind::Flag, .flag = value} {}
  constexpr Parameter(const char* name, std::nullopt_t)
      : name(name), fallback{.kind = DefaultKind::None} {}
  constexpr Parameter(const char* name, const char* text)
      : name(name), fallback{.kind = DefaultKind::Text, .text = text} {}

  const char* name;
  Default fallback{};
};

/// The positional parameters of a method, in declaration order: each one's name and default,
/// from which come the binding, the text signature and the value of an argument not given.
struct Parameters {
  constexpr Parameters() = default;
  constexpr Parameters(std::initializer_list<Parameter> list) {
    if (list.size() > kMaxParameters) detail::too_many_parameters();
    for (const Parameter& parameter : list) {
      if (parameter.fallback.kind == DefaultKind::Required) {
        if (required != count) detail::required_parameter_after_an_optional_one();
        ++required;
      }
      names[count] = parameter.name;
      defaults[count] = parameter.fallback;
      ++count;
    }
  }

  /// The index of the parameter called `name`, or `count` when there is none.
  constexpr std::size_t index_of(const char* name) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (std::string_view(names[i]) == std::string_view(name)) return i;
    }
    return count;
  }

  /// The names; only the first `count` are set.
  std::array<const char*, kMaxParameters> names{};
  /// Their defaults, DefaultKind::Required for the leading ones that have none.
  std::array<Default, kMaxParameters> defaults{};
  /// How many parameters the method declares.
  std::size_t count = 0;
  /// The number of leading parameters without a default.
  std::size_t required = 0;
};

enum class MethodKind {
  Instance,     ///< called on an instance; takes its guard
  Static,       ///< a static method: no instance, no guard
  Constructor,  ///< the class's __new__: no instance, no guard, tuple-and-dict arguments
};

enum class Guard {
  None,       ///< static methods and constructors
  Shared,     ///< read-only methods: any number at once
  Exclusive,  ///< mutating methods: alone on the instance
};

/// Everything the binder and the entry need to know about one method. The class name of the
/// binding messages comes from the class the method belongs to (ClassTraits<T>::name).
struct MethodDescription {
  /// The method name, for example "update" or "__new__".
  const char* name = "";
  /// Positional-or-keyword parameters; the class has no positional-only or keyword-only ones.
  Parameters parameters{};
  MethodKind kind = MethodKind::Instance;
  Guard guard = Guard::Shared;
  /// When Call::run detaches the thread from the interpreter around the computation.
  Detach detach = Detach::Never;
  /// For Detach::Long: the computation's expected length, from the detector.
  WorkEstimate work{};
  /// The docstring's prose; the text signature line before it is made from the name and the
  /// parameters (binding/signature.hpp).
  const char* doc = nullptr;
};

/// Fills `slots` (one per parameter, borrowed references, null when not given) from a fast call,
/// or sets the binding TypeError and throws PyErrorPending.
void bind_fastcall_arguments(const char* class_name, const MethodDescription& description,
                             PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             std::span<PyObject*> slots);

/// The same from an argument tuple and an optional keyword dictionary (constructors). Values
/// taken from the dictionary are kept alive in `keep`, since the dictionary may change later.
void bind_tuple_dict_arguments(const char* class_name, const MethodDescription& description,
                               PyObject* args, PyObject* kwargs, std::span<PyObject*> slots,
                               std::span<Object> keep);

/// Adds the note "while processing '{parameter_name}'" to the pending exception, which keeps its
/// type, message and cause; a failure to add the note is dropped.
void argument_extraction_error(const char* parameter_name);

}  // namespace ondrel::binding
