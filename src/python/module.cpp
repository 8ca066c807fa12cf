// The extension module ondrel.ondrel: its definition, the execution step that registers the
// classes and __version__, and module_add_with_all.
#include "common/version.hpp"
#include "python/binding/binding.hpp"
#include "python/classes.hpp"

namespace ondrel {

namespace {

using binding::Object;

/// Classes, in the order they are added to the module.
template <class... T>
struct ClassList {};

// Each detector adds its class here (and its name in python/classes.hpp).
using Classes = ClassList<fs::FeatureSketch, mstream::MStream, oif::OnlineIForest, rcf::Forest>;

/// Records `name` in the module's __all__ (made when missing), then sets the attribute.
void module_add_with_all(PyObject* module, const char* name, Object value) {
  Object all = Object::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) binding::throw_pending_error();
    PyErr_Clear();
    all = Object::take(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) binding::throw_pending_error();
  } else if (!PyList_Check(all.get())) {
    binding::type_check_error(all.get(), "list");
  }
  Object text = Object::take(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), text.get()) < 0) {
    PyErr_WriteUnraisable(nullptr);
    binding::fail_internal(std::string("could not append __name__ to __all__: ") + name);
  }
  if (PyObject_SetAttrString(module, name, value.get()) < 0) binding::throw_pending_error();
}

/// Adds each class under its name, in the list's order; the first failure stops the others.
template <class... T>
void add_classes(PyObject* module, ClassList<T...>) {
  (module_add_with_all(module, binding::ClassTraits<T>::name,
                       Object::borrow(reinterpret_cast<PyObject*>(binding::type_object<T>()))),
   ...);
}

int module_exec(PyObject* module) noexcept {
  return binding::status_boundary([module] {
    if (!PyModule_Check(module)) binding::type_check_error(module, "module");
    // The slot below refuses isolated interpreters; one that shares the main interpreter's lock
    // and allocator (the legacy kind) would still be let in, so it is refused here alike.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError,
                      "module ondrel.ondrel does not support loading in subinterpreters");
      binding::throw_pending_error();
    }
    add_classes(module, Classes{});
    module_add_with_all(module, "__version__", Object::take(PyUnicode_FromString(ONDREL_VERSION)));
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The class types are made once per process, so a second interpreter would be handed the
    // first one's type objects, which CPython does not support: refuse it instead (its import
    // fails with the interpreter's own ImportError).
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "ondrel", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace ondrel

PyMODINIT_FUNC PyInit_ondrel(void) { return PyModuleDef_Init(&ondrel::module_definition); }
