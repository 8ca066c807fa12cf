// Method descriptions and the one generic binder of call arguments to parameter slots.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "python/binding/object.hpp"
#include "python/binding/python.hpp"
#include "python/binding/work.hpp"

namespace ondrel::binding {

inline constexpr std::size_t kMaxParameters = 12;

/// The positional parameter names of a method, in declaration order.
struct Parameters {
  constexpr Parameters() = default;
  constexpr Parameters(std::initializer_list<const char*> list) {
    for (const char* name : list) names[count++] = name;
  }

  /// The names; only the first `count` are set.
  std::array<const char*, kMaxParameters> names{};
  /// How many parameters the method declares.
  std::size_t count = 0;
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
  /// The number of leading parameters without a default.
  std::size_t required = 0;
  MethodKind kind = MethodKind::Instance;
  Guard guard = Guard::Shared;
  /// When Call::run detaches the thread from the interpreter around the computation.
  Detach detach = Detach::Never;
  /// For Detach::Long: the computation's expected length, from the detector.
  WorkEstimate work{};
  /// The docstring, beginning with the text signature line and "--".
  const char* doc = nullptr;
};

/// Fills `slots` (one per parameter, borrowed references, null when not given) from a fast call,
/// or sets the binding TypeError and throws PyErrorPending.
void bind_fastcall_arguments(const char* class_name, const MethodDescription& description,
                             PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> slots);

/// The same from an argument tuple and an optional keyword dictionary (constructors). Values
/// taken from the dictionary are kept alive in `keep`, since the dictionary may change later.
void bind_tuple_dict_arguments(const char* class_name, const MethodDescription& description,
                               PyObject* args,
                               PyObject* kwargs, std::span<PyObject*> slots,
                               std::span<Object> keep);

/// Adds the note "while processing '{parameter_name}'" to the pending exception, which keeps its
/// type, message and cause; a failure to add the note is dropped.
void argument_extraction_error(const char* parameter_name) noexcept;

}  // namespace ondrel::binding
