// Placeholder module entry until the call road lands.
#include <Python.h>

#include "version.hpp"

static PyModuleDef ondrel_module = {PyModuleDef_HEAD_INIT, "ondrel", "", 0, nullptr};

PyMODINIT_FUNC PyInit_ondrel(void) {
  PyObject* m = PyModule_Create(&ondrel_module);
  if (!m) return nullptr;
  PyModule_AddObject(m, "__all__", Py_BuildValue("[s]", "__version__"));
  PyModule_AddStringConstant(m, "__version__", ONDREL_VERSION);
  return m;
}
