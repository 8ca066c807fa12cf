// Binding call arguments to parameter slots, and every message of a mismatch.
#include "python/binding/arguments.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/critical_section.hpp"
#include "python/binding/failure.hpp"

namespace ondrel::binding {

namespace {

// Never a real index, since a method declares at most kMaxParameters parameters.
constexpr std::size_t kNoParameter = std::numeric_limits<std::size_t>::max();

/// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string name_list(const std::vector<const char*>& names) {
  // Separators depend on the count. Two names give "'a' and 'b'"; three give a comma before each
  // later name, with " and " before the last: "'a', 'b', and 'c'".
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) text += ",";
      text += (i + 1 == names.size()) ? " and " : " ";
    }
    text += "'";
    text += names[i];
    text += "'";
  }
  return text;
}

// Sets the TypeError for more positional arguments than declared and throws. With count 2 and
// required 1, four arguments read "takes from 1 to 2 positional arguments but 4 were given".
[[noreturn]] void too_many_positional(const char* cls, const MethodDescription& d, std::size_t given) {
  const char* verb = given == 1 ? "was" : "were";
  // With no optional parameters, a single count is shown instead of a range.
  if (d.parameters.required == d.parameters.count) {
    PyErr_Format(PyExc_TypeError, "%s.%s() takes %zu positional arguments but %zu %s given",
                 cls, d.name, d.parameters.count, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s.%s() takes from %zu to %zu positional arguments but %zu %s given",
                 cls, d.name, d.parameters.required, d.parameters.count, given, verb);
  }
  // Callers treat PyErrorPending as "a Python error is already set", which PyErr_Format has just
  // done.
  throw PyErrorPending{};
}

/// The index of the parameter named by `name` (compared as UTF-8 bytes), or kNoParameter. A name
/// without a UTF-8 form (lone surrogates) names nothing.
std::size_t find_parameter(const MethodDescription& d, PyObject* name) {
  // A non-str key matches nothing, so it becomes an unexpected keyword argument.
  if (!PyUnicode_Check(name)) return kNoParameter;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  // The encoding error is cleared so that the caller can set its own TypeError instead.
  if (utf8 == nullptr) {
    PyErr_Clear();
    return kNoParameter;
  }
  const auto length = static_cast<std::size_t>(size);
  for (std::size_t i = 0; i < d.parameters.count; ++i) {
    const char* candidate = d.parameters.names[i];
    // The length check keeps a parameter name that merely starts with the given bytes from
    // matching.
    if (std::strlen(candidate) == length && std::memcmp(candidate, utf8, length) == 0) return i;
  }
  return kNoParameter;
}

/// Binds one keyword argument; returns its slot index or throws the binding error.
std::size_t bind_keyword(const char* cls, const MethodDescription& d, PyObject* name, PyObject* value,
                         std::span<PyObject*> slots) {
  const std::size_t index = find_parameter(d, name);
  if (index == kNoParameter) {
    Object text = Object::take(PyObject_Str(name));
    PyErr_Format(PyExc_TypeError, "%s.%s() got an unexpected keyword argument '%U'", cls,
                 d.name, text.get());
    throw PyErrorPending{};
  }
  // The slot is already set, either by a positional argument or by an earlier keyword.
  if (slots[index] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s.%s() got multiple values for argument '%s'", cls,
                 d.name, d.parameters.names[index]);
    throw PyErrorPending{};
  }
  slots[index] = value;
  return index;
}

void check_required(const char* cls, const MethodDescription& d, std::size_t given,
                    std::span<PyObject* const> slots) {
  // All required parameters were filled positionally, so there is nothing to look for.
  if (given >= d.parameters.required) return;
  std::vector<const char*> missing;
  // Slots before `given` hold positional arguments and cannot be null. For example, with required
  // 3, one positional argument and a keyword for the third parameter, only the second is reported:
  // "missing 1 required positional argument: 'b'".
  for (std::size_t i = given; i < d.parameters.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(d.parameters.names[i]);
  }
  // Every missing required parameter was filled by a keyword.
  if (missing.empty()) return;
  const std::string names = name_list(missing);
  PyErr_Format(PyExc_TypeError, "%s.%s() missing %zu required positional %s: %s", cls,
               d.name, missing.size(), missing.size() == 1 ? "argument" : "arguments",
               names.c_str());
  throw PyErrorPending{};
}

/// The (name, value) pairs of a keyword dictionary, read under its critical section and held
/// strongly, so that later Python code cannot invalidate them.
std::vector<std::pair<Object, Object>> keyword_items(PyObject* kwargs) {
  std::vector<std::pair<Object, Object>> items;
  // The dictionary stays locked while it is iterated, and the lock is released when the function
  // returns.
  CriticalSection section(kwargs);
  items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(kwargs)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    items.emplace_back(Object::borrow(key), Object::borrow(value));
  }
  return items;
}

}  // namespace

void bind_fastcall_arguments(const char* cls, const MethodDescription& d, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, std::span<PyObject*> slots) {
  const auto given = static_cast<std::size_t>(nargs);
  const std::size_t declared = d.parameters.count;
  const std::size_t bound = given < declared ? given : declared;
  for (std::size_t i = 0; i < bound; ++i) slots[i] = args[i];
  if (given > declared) too_many_positional(cls, d, given);
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      // In the fast call convention, keyword values follow the positional ones in `args`, in the
      // order of `kwnames`.
      bind_keyword(cls, d, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots);
    }
  }
  // This runs after the keywords are bound, so a required parameter passed by keyword counts as
  // given.
  check_required(cls, d, given, slots);
}

void bind_tuple_dict_arguments(const char* cls, const MethodDescription& d, PyObject* args, PyObject* kwargs,
                               std::span<PyObject*> slots, std::span<Object> keep) {
  const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  const std::size_t declared = d.parameters.count;
  const std::size_t bound = given < declared ? given : declared;
  for (std::size_t i = 0; i < bound; ++i) {
    slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  }
  if (given > declared) too_many_positional(cls, d, given);
  if (kwargs != nullptr) {
    for (auto& [name, value] : keyword_items(kwargs)) {
      const std::size_t index = bind_keyword(cls, d, name.get(), value.get(), slots);
      // The slot holds only a borrowed pointer, so `keep` takes over the value's reference.
      // Without it, the value could be freed once the items vector is destroyed at the end of the
      // loop.
      keep[index] = std::move(value);
    }
  }
  check_required(cls, d, given, slots);
}

void argument_extraction_error(const char* parameter_name) {
  Object exception = fetch_raised_exception();
  // With no pending exception, there is nothing to annotate.
  if (!exception) return;
  Object note = Object::steal(PyUnicode_FromFormat("while processing '%s'", parameter_name));
  Object added;
  if (note) {
    added = Object::steal(PyObject_CallMethod(exception.get(), "add_note", "O", note.get()));
  }
  // A failure to create the note or to call add_note leaves its own error set. Clearing it lets
  // the original exception be restored unchanged.
  if (!added) PyErr_Clear();
  restore_raised_exception(std::move(exception));
}

}  // namespace ondrel::binding
