// type_builder_build.
#include "python/binding/type_builder.hpp"

#include <string>
#include <vector>

namespace ondrel::binding {

namespace {

template <class Pointer>
void add_slot(std::vector<PyType_Slot>& slots, int slot, Pointer pointer) {
  // A null member adds no slot, so the type keeps the interpreter's default for that slot instead
  // of a null entry.
  if (pointer != nullptr) slots.push_back({slot, reinterpret_cast<void*>(pointer)});
}

}  // namespace

PyTypeObject* type_builder_build(const TypeDescription& d) {
  // The interpreter copies the name and docstring into the type, so these may be temporaries.
  const std::string full_name = std::string(d.module_path) + "." + d.name;
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  add_slot(slots, Py_tp_dealloc, d.dealloc);
  // A class with a constructor takes the constructor's docstring, whose first line is the text
  // signature.
  const char* doc = d.construct.function != nullptr ? d.construct.doc : d.doc;
  add_slot(slots, Py_tp_doc, const_cast<char*>(doc));
  add_slot(slots, Py_tp_methods, d.methods);
  add_slot(slots, Py_tp_new, d.construct.function);
  add_slot(slots, Py_tp_repr, d.repr);
  // With no `str` set, __str__ reuses the repr function.
  add_slot(slots, Py_tp_str, d.str != nullptr ? d.str : d.repr);
  // PyType_FromSpec reads slots until this zero entry.
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  // Without __new__, calling the class from Python raises instead of making an uninitialized
  // instance.
  if (d.construct.function == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{
      full_name.c_str(), static_cast<int>(d.basic_size), 0, flags, slots.data(),
  };
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace ondrel::binding
