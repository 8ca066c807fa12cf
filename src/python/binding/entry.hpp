// The entries the interpreter calls: generated per method from its description and body, each
// binding, guarding, calling the body and turning its result or failure into Python terms.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "python/binding/arguments.hpp"
#include "python/binding/call.hpp"
#include "python/binding/failure.hpp"
#include "python/binding/guard.hpp"
#include "python/binding/instance.hpp"
#include "python/binding/object.hpp"
#include "python/binding/python.hpp"
#include "python/binding/results.hpp"
#include "python/binding/signature.hpp"
#include "python/binding/type_builder.hpp"

namespace ondrel::binding {

/// The Python object for a body's result: None for void, bool, float for floating values, int
/// for integers, str for std::string, a list of floats for float vectors, a new instance for a
/// class value, an Object as it is; a Result raises its error or converts its value.
template <class R>
Object to_python_result(R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (detail::ResultTraits<T>::is_result) {
    using V = typename detail::ResultTraits<T>::Value;
    if (!result) [[unlikely]]
      raise(std::move(result).error());
    if constexpr (std::is_void_v<V>) {
      return new_none();
    } else {
      return to_python_result(std::move(*result));
    }
  } else if constexpr (std::same_as<T, Object>) {
    return std::move(result);
  } else if constexpr (std::same_as<T, bool>) {
    return new_bool(result);
  } else if constexpr (std::floating_point<T>) {
    return new_float(static_cast<double>(result));
  } else if constexpr (std::unsigned_integral<T>) {
    return new_u64(result);
  } else if constexpr (std::signed_integral<T>) {
    return new_i64(result);
  } else if constexpr (std::same_as<T, std::string>) {
    return new_str(result);
  } else if constexpr (std::same_as<T, std::vector<float>> ||
                       std::same_as<T, std::vector<double>>) {
    return new_float_list(result);
  } else if constexpr (ClassValue<T>) {
    return new_instance(T(std::forward<R>(result)));
  } else {
    static_assert(ClassValue<T>, "no Python form for this result type");
  }
}

namespace detail {

/// The parameters of a body: a function, or an object whose call operator takes a Detector
/// first and any MethodCall after it (a body shared by the methods of one argument list, such
/// as on_point).
template <class F>
struct BodyTraits;
template <class R, class... A>
struct BodyTraits<R (*)(A...)> {
  using Arguments = std::tuple<A...>;
};
template <class R, class... A>
struct BodyTraits<R (*)(A...) noexcept> : BodyTraits<R (*)(A...)> {};
template <class B>
requires requires { typename B::Detector; }
struct BodyTraits<B> {
  using Arguments = std::tuple<typename B::Detector&>;
};

/// The detector value type of an instance method's body (its first parameter, a reference).
template <auto Body>
using SelfOf = std::remove_cvref_t<
    std::tuple_element_t<0, typename BodyTraits<std::remove_cv_t<decltype(Body)>>::Arguments>>;

/// The class value a body's result holds (T, or Result<T>), or void when it holds none.
template <class R>
struct ResultClass {
  using Type = std::conditional_t<ClassValue<R>, R, void>;
};
template <class V>
struct ResultClass<Result<V>> : ResultClass<V> {};

/// The class of a static method or constructor: the class value its body returns.
template <auto Body>
using ReturnedClass = typename ResultClass<std::remove_cvref_t<decltype(std::apply(
    Body, std::declval<typename BodyTraits<decltype(Body)>::Arguments>()))>>::Type;

/// The class a method belongs to, whose name its binding messages carry: an instance method's
/// value type, otherwise the class its body returns.
template <const MethodDescription& D, auto Body>
struct OwnerOf {
  static auto pick() {
    if constexpr (D.kind == MethodKind::Instance) {
      return std::type_identity<SelfOf<Body>>{};
    } else {
      return std::type_identity<ReturnedClass<Body>>{};
    }
  }
  using Type = typename decltype(pick())::type;
};

/// Calls the body with the arguments it takes (the value, the call, both or neither) and
/// converts its result.
template <auto Body, class C, class... Leading>
Object invoke_body(C& call, Leading&&... leading) {
  if constexpr (std::is_invocable_v<decltype(Body), Leading..., C&>) {
    using R = std::invoke_result_t<decltype(Body), Leading..., C&>;
    if constexpr (std::is_void_v<R>) {
      Body(std::forward<Leading>(leading)..., call);
      return new_none();
    } else {
      return to_python_result(Body(std::forward<Leading>(leading)..., call));
    }
  } else {
    static_assert(std::is_invocable_v<decltype(Body), Leading...>,
                  "the body takes the call of another method than its description's");
    using R = std::invoke_result_t<decltype(Body), Leading...>;
    if constexpr (std::is_void_v<R>) {
      Body(std::forward<Leading>(leading)...);
      return new_none();
    } else {
      return to_python_result(Body(std::forward<Leading>(leading)...));
    }
  }
}

/// The body of a static or instance method, after binding: guard, body, result.
template <const MethodDescription& D, auto Body>
Object dispatch(PyObject* self, MethodCall<D>& call) {
  if constexpr (D.kind == MethodKind::Static) {
    static_assert(D.guard == Guard::None, "static methods take no guard");
    return invoke_body<Body>(call);
  } else {
    static_assert(D.kind == MethodKind::Instance, "constructors go through constructor<>()");
    using T = SelfOf<Body>;
    Instance<T>& instance = Instance<T>::from(self);
    // Only a work estimate reads the value through the call.
    if constexpr (D.detach == Detach::Long) call.set_value(&instance.value());
    if constexpr (D.guard == Guard::Exclusive) {
      ExclusiveHold hold(instance.guard);
      return invoke_body<Body>(call, instance.value());
    } else {
      static_assert(D.guard == Guard::Shared, "instance methods take a guard");
      SharedHold hold(instance.guard);
      return invoke_body<Body>(call, std::as_const(instance.value()));
    }
  }
}

template <class Owner, const MethodDescription& D, auto Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
  return object_boundary([&] {
    MethodCall<D> call;
    bind_fastcall_arguments(ClassTraits<Owner>::name, D, args, nargs, kwnames, call.slots());
    return dispatch<D, Body>(self, call).release();
  });
}

template <const MethodDescription& D, auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return object_boundary([&] {
    MethodCall<D> call;
    return dispatch<D, Body>(self, call).release();
  });
}

template <class Owner, const MethodDescription& D, auto Body>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return object_boundary([&] {
    MethodCall<D> call;
    bind_tuple_dict_arguments(ClassTraits<Owner>::name, D, args, kwargs, call.slots(), call.kept());
    auto value = [&] {
      if constexpr (ResultTraits<decltype(Body(call))>::is_result) {
        return value_or_raise(Body(call));
      } else {
        return Body(call);
      }
    }();
    return new_instance(type, std::move(value)).release();
  });
}

template <auto Body>
PyObject* repr_entry(PyObject* self) noexcept {
  return object_boundary([&] {
    using T = SelfOf<Body>;
    Instance<T>& instance = Instance<T>::from(self);
    SharedHold hold(instance.guard);
    return to_python_result(Body(std::as_const(instance.value()))).release();
  });
}

template <class Function>
PyCFunction as_cfunction(Function function) noexcept {
  // The interpreter calls through the type that the method flags name; void (*)(void) is the
  // conversion that the compiler accepts between unrelated function types.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

}  // namespace detail

/// The method-table entry for the method described by D with body `Body`. Owner, the class whose
/// name the binding messages carry, is found from the body; only a static method that returns
/// no class value names it.
template <const MethodDescription& D, auto Body,
          class Owner = typename detail::OwnerOf<D, Body>::Type>
PyMethodDef method() {
  static_assert(ClassValue<Owner>, "name the class of a static method that returns none");
  static_assert(D.detach != Detach::Long ||
                    (D.kind == MethodKind::Instance && D.work.nanoseconds != nullptr &&
                     D.work.value_type == value_type_tag<Owner>()),
                "a long computation estimates its work from the value of its own class");
  const int static_flag = D.kind == MethodKind::Static ? METH_STATIC : 0;
  if constexpr (D.parameters.count == 0) {
    return {D.name, detail::as_cfunction(&detail::noargs_entry<D, Body>), METH_NOARGS | static_flag,
            method_doc<D>()};
  } else {
    return {D.name, detail::as_cfunction(&detail::fastcall_entry<Owner, D, Body>),
            METH_FASTCALL | METH_KEYWORDS | static_flag, method_doc<D>()};
  }
}

/// The end of a method table.
inline constexpr PyMethodDef kEndOfMethods{nullptr, nullptr, 0, nullptr};

/// The __new__ slot for the constructor described by D, and the class docstring made from D:
/// `Body(MethodCall<D>&)` returns the new value (or a Result of it), which becomes the new
/// instance.
template <const MethodDescription& D, auto Body>
constexpr Constructor constructor() {
  static_assert(D.kind == MethodKind::Constructor && D.guard == Guard::None);
  using Owner = typename detail::OwnerOf<D, Body>::Type;
  static_assert(ClassValue<Owner>, "a constructor returns its class's value");
  static_assert(std::is_invocable_v<decltype(Body), MethodCall<D>&>,
                "the body takes the call of another method than its description's");
  return {&detail::constructor_entry<Owner, D, Body>, class_doc<D, ClassTraits<Owner>>()};
}

/// The __repr__ (and __str__) slot: `Body(const T&)` returns the text, under the shared guard.
template <auto Body>
constexpr reprfunc repr() {
  return &detail::repr_entry<Body>;
}

}  // namespace ondrel::binding
