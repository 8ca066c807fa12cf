// The test-only extension module _ondrel_testing: registers Probe and Math.
#include "python/binding/binding.hpp"

namespace ondrel::testing {

PyTypeObject* probe_type_object();
PyTypeObject* math_type_object();

namespace {

// Exec slot for multi-phase init: PyModule_AddObjectRef leaves the type's own reference intact,
// and a negative result becomes a throw of the pending Python error.
int testing_exec(PyObject* module) noexcept {
  return binding::status_boundary([module] {
    const auto add = [module](const char* name, PyTypeObject* type) {
      if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        binding::throw_pending_error();
      }
    };
    add("Probe", probe_type_object());
    add("Math", math_type_object());
  });
}

// From Python 3.13 the module declares it needs no GIL; the zero entry ends the array.
PyModuleDef_Slot testing_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&testing_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// Size 0: no per-module state.
PyModuleDef testing_definition = {
    PyModuleDef_HEAD_INIT, "_ondrel_testing", "",      0,       nullptr,
    testing_slots,         nullptr,           nullptr, nullptr,
};

}  // namespace
}  // namespace ondrel::testing

// Returns the definition itself, so the interpreter creates the module and then runs testing_exec.
PyMODINIT_FUNC PyInit__ondrel_testing(void) {
  return PyModuleDef_Init(&ondrel::testing::testing_definition);
}
