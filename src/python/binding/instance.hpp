// The instance layout of a detector class, its one-time type object and new instances.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "python/binding/failure.hpp"
#include "python/binding/guard.hpp"
#include "python/binding/object.hpp"
#include "python/binding/once.hpp"
#include "python/binding/python.hpp"
#include "python/binding/type_builder.hpp"

namespace ondrel::binding {

/// Specialized for each class's detector value type T (the module's in python/classes.hpp):
///   template <> struct ClassTraits<rcf::Forest> {
///     static constexpr bool is_class = true;
///     static constexpr const char* name = "Forest";  // the type's and every message's name
///     static TypeDescription description();  // defined by the class's binding file
///   };
/// The unspecialized form marks a type that is not a class's value.
template <class T>
struct ClassTraits {
  static constexpr bool is_class = false;
};

template <class T>
concept ClassValue = ClassTraits<T>::is_class;

/// The object layout: the interpreter's header, the detector value (constructed in place when
/// the instance is made, destroyed with it), then the access guard.
template <class T>
struct Instance {
  static_assert(alignof(T) <= alignof(std::max_align_t), "the interpreter's allocator aligns less");
  static_assert(std::is_nothrow_move_constructible_v<T>, "a value is moved in without a way back");

  PyObject header;
  alignas(T) unsigned char storage[sizeof(T)];
  AccessGuard guard;

  static Instance& from(PyObject* object) noexcept { return *reinterpret_cast<Instance*>(object); }
  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
void dealloc_entry(PyObject* object) noexcept {
  dealloc_boundary([object] {
    Instance<T>& instance = Instance<T>::from(object);
    std::destroy_at(&instance.value());
    std::destroy_at(&instance.guard);
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
  });
}

/// The class's type object, created on the first request and kept for the process; throws
/// PyErrorPending (error set) if it cannot be created.
template <ClassValue T>
PyTypeObject* type_object() {
  static constinit OnceObject cell;
  PyObject* type = cell.get([] {
    TypeDescription description = ClassTraits<T>::description();
    description.name = ClassTraits<T>::name;
    description.dealloc = &dealloc_entry<T>;
    description.basic_size = sizeof(Instance<T>);
    return reinterpret_cast<PyObject*>(type_builder_build(description));
  });
  if (type == nullptr) [[unlikely]]
    throw_pending_error();
  return reinterpret_cast<PyTypeObject*>(type);
}

/// The type object where a body needs it to make an instance: failing to create it there is an
/// internal failure (the error is printed as unraisable).
template <ClassValue T>
PyTypeObject* required_type_object() {
  try {
    return type_object<T>();
  } catch (const PyErrorPending&) {
    // Reported once the handler is left: printing may run Python code (see ParkWhenEnded).
  }
  PyErr_WriteUnraisable(nullptr);
  fail_internal(std::string("failed to create type object for `") + ClassTraits<T>::name + "`");
}

/// A new instance of `type` (the class's type) holding `value`, with a free guard.
template <ClassValue T>
Object new_instance(PyTypeObject* type, T&& value) {
  Object object = Object::take(type->tp_alloc(type, 0));
  Instance<T>& instance = Instance<T>::from(object.get());
  ::new (static_cast<void*>(instance.storage)) T(std::move(value));
  ::new (static_cast<void*>(&instance.guard)) AccessGuard();
  return object;
}

/// A new instance of T's class holding `value` (copies, from_json, load_json).
template <ClassValue T>
Object new_instance(T&& value) {
  return new_instance(required_type_object<T>(), std::move(value));
}

}  // namespace ondrel::binding
