// Call: one call's bound arguments, their conversion with the parameter's note, and the
// computation, detached where the method's description says so.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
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

/// The arguments of one call, bound to the method's parameters, and the method's description.
class Call {
 public:
  explicit Call(const MethodDescription& description) noexcept : description_(description) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const MethodDescription& description() const noexcept { return description_; }

  /// The detector the call runs on, whose size a work estimate reads under the guard (set by
  /// the entry for the methods that have an estimate).
  void set_value(const void* value) noexcept { value_ = value; }

  /// Whether parameter i was given.
  bool has(std::size_t i) const noexcept { return slots_[i] != nullptr; }
  /// The argument of parameter i (borrowed), or null when it was not given.
  PyObject* argument(std::size_t i) const noexcept { return slots_[i]; }

  /// Converts parameter i with `extract` (PyObject* to a C++ value, throwing PyErrorPending). A
  /// failure gains the note "while processing '{name}'". The parameter must have been given
  /// (required, or checked with has()).
  template <class Extract>
  auto convert(std::size_t i, Extract&& extract) -> std::invoke_result_t<Extract&, PyObject*> {
    if (slots_[i] == nullptr) [[unlikely]] {
      fail_internal(std::string("parameter '") + description_.parameters.names[i] +
                    "' converted but not given");
    }
    try {
      return extract(slots_[i]);
    } catch (const PyErrorPending&) {
      argument_extraction_error(description_.parameters.names[i]);
      throw;
    }
  }

  /// The same for an optional parameter: `fallback` when it was not given.
  template <class Extract, class Fallback>
  auto convert_or(std::size_t i, Extract&& extract, Fallback&& fallback)
      -> std::invoke_result_t<Extract&, PyObject*> {
    if (slots_[i] == nullptr) return std::forward<Fallback>(fallback);
    return convert(i, extract);
  }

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

}  // namespace ondrel::binding
