// Detach and WorkEstimate: how a method description says when its computation leaves the
// interpreter, and how long a long one is expected to take.
#pragma once

namespace ondrel::binding {

/// When Call::run leaves the interpreter around a method's computation (the rule itself is
/// leaves_interpreter in binding/detach.hpp).
enum class Detach {
  Never,   ///< computes attached
  Always,  ///< leaves it on every call, whatever the computation's length
  Long,    ///< leaves it where that pays: on every call without the GIL, with the GIL only
           ///< when the description's work estimate says the computation is long
};

/// The expected length of a method's computation in nanoseconds, read from the detector value
/// under the call's guard. Made by work_of, which keeps the estimate's value type so that the
/// method table can check it against the method's class.
struct WorkEstimate {
  /// The estimate, called with a `const T*` of the estimate's value type.
  double (*nanoseconds)(const void* value) = nullptr;
  /// Identifies that value type (value_type_tag<T>()).
  const void* value_type = nullptr;
  /// What the estimate's figure is multiplied by.
  double scale = 1.0;
};

namespace detail {

/// One object per type, whose address stands for the type.
template <class T>
inline constexpr char kValueTypeTag = 0;

template <class F>
struct EstimateTraits;
template <class T>
struct EstimateTraits<double (*)(const T&)> {
  using Value = T;
};
template <class T>
struct EstimateTraits<double (*)(const T&) noexcept> : EstimateTraits<double (*)(const T&)> {};

template <auto Estimate>
double erased_estimate(const void* value) {
  using T = typename EstimateTraits<decltype(Estimate)>::Value;
  return Estimate(*static_cast<const T*>(value));
}

}  // namespace detail

/// The address that stands for T in WorkEstimate::value_type.
template <class T>
constexpr const void* value_type_tag() {
  return &detail::kValueTypeTag<T>;
}

/// The work estimate of `double Estimate(const T&)` (nanoseconds), times `scale`.
template <auto Estimate>
constexpr WorkEstimate work_of(double scale = 1.0) {
  using T = typename detail::EstimateTraits<decltype(Estimate)>::Value;
  return {&detail::erased_estimate<Estimate>, value_type_tag<T>(), scale};
}

}  // namespace ondrel::binding
