// The methods every detector class shares, written once: its JSON state, state files, copies and
// pickling. A class gives the prose of four docstrings; its state road (json/state.hpp) and its
// clone give the rest.
#pragma once

#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "json/state.hpp"
#include "python/binding/call.hpp"
#include "python/binding/conversions.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/instance.hpp"
#include "python/binding/path.hpp"
#include "python/binding/state_files.hpp"
#include "python/binding/str_or_bytes.hpp"

namespace ondrel::binding {

/// The prose of the docstrings of the state methods whose prose differs between classes (the
/// text signature line before it comes from the method's description).
struct StateDocs {
  const char* to_json = nullptr;
  const char* from_json = nullptr;
  const char* save_json = nullptr;
  const char* load_json = nullptr;
};

/// Specialized by each class's binding file beside ClassTraits, with what is the class's own:
///   template <> struct StateTraits<rcf::Forest> {
///     static constexpr StateDocs docs{...};
///     static Object new_args(const rcf::Forest&);  // only a class with __getnewargs__
///   };
template <class T>
struct StateTraits;

inline std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

namespace detail {

template <class T>
concept HasNewArgs = requires(const T& value) {
  { StateTraits<T>::new_args(value) } -> std::same_as<Object>;
};

/// A class's state traits with the codec every class shares: the text written and read by the
/// road of its json::StateDocument (read into a fresh value), copies made by T::clone().
template <class T>
struct StateRoad : StateTraits<T> {
  static Result<std::string> to_json(const T& value) { return json::write_state(value); }
  static Result<T> from_json(std::span<const unsigned char> bytes) {
    return json::read_state<T>(bytes);
  }
  static T clone(const T& value) { return value.clone(); }
};

template <class T>
struct StateMethods {
  using Traits = StateRoad<T>;

  static constexpr MethodDescription kToJson{.name = "to_json", .doc = Traits::docs.to_json};
  static Result<std::string> to_json(const T& value) { return Traits::to_json(value); }

  static constexpr MethodDescription kFromJson{.name = "from_json",
                                               .parameters = {"json"},
                                               .kind = MethodKind::Static,
                                               .guard = Guard::None,
                                               .doc = Traits::docs.from_json};
  static Result<T> from_json(MethodCall<kFromJson>& call) {
    const StrOrBytes json = call.convert("json", StrOrBytes::extract);
    return Traits::from_json(bytes_of(json.content()));
  }

  static constexpr MethodDescription kSaveJson{
      .name = "save_json", .parameters = {"path"}, .doc = Traits::docs.save_json};
  // The shared guard stays held while the file is written, so the file holds one state. The
  // text is made attached, and the thread leaves the interpreter only while the file's calls wait.
  static Status save_json(const T& value, MethodCall<kSaveJson>& call) {
    const std::string path = call.convert("path", extract_path);
    ONDREL_ASSIGN_OR_RETURN(const std::string text, Traits::to_json(value));
    return save_state_file(path, text);
  }

  static constexpr MethodDescription kLoadJson{.name = "load_json",
                                               .parameters = {"path"},
                                               .kind = MethodKind::Static,
                                               .guard = Guard::None,
                                               .doc = Traits::docs.load_json};
  static Result<T> load_json(MethodCall<kLoadJson>& call) {
    const std::string path = call.convert("path", extract_path);
    ONDREL_ASSIGN_OR_RETURN(const std::vector<unsigned char> bytes, load_state_file(path));
    return Traits::from_json(bytes);
  }

  static constexpr MethodDescription kCopy{.name = "__copy__"};
  static T copy(const T& value) { return Traits::clone(value); }

  static constexpr MethodDescription kDeepCopy{.name = "__deepcopy__", .parameters = {"memo"}};
  // A detector holds no Python objects, so the memo has nothing to record.
  static T deep_copy(const T& value, MethodCall<kDeepCopy>&) { return Traits::clone(value); }

  static constexpr MethodDescription kGetState{.name = "__getstate__"};
  static Result<std::string> get_state(const T& value) { return Traits::to_json(value); }

  static constexpr MethodDescription kSetState{
      .name = "__setstate__", .parameters = {"state"}, .guard = Guard::Exclusive};
  // The text is read into a fresh value first, so a refused state leaves the detector as it was.
  static Status set_state(T& value, MethodCall<kSetState>& call) {
    const std::string state = call.convert("state", extract_text);
    ONDREL_ASSIGN_OR_RETURN(T parsed, Traits::from_json(bytes_of(state)));
    value = std::move(parsed);
    return {};
  }

  static constexpr MethodDescription kGetNewArgs{.name = "__getnewargs__"};
  // Unpickling builds the class from these arguments, then replaces it whole by __setstate__.
  static Object get_new_args(const T& value) { return Traits::new_args(value); }

  static void append_to(std::vector<PyMethodDef>& table) {
    table.push_back(method<kToJson, &to_json>());
    table.push_back(method<kFromJson, &from_json>());
    table.push_back(method<kSaveJson, &save_json>());
    table.push_back(method<kLoadJson, &load_json>());
    table.push_back(method<kCopy, &copy>());
    table.push_back(method<kDeepCopy, &deep_copy>());
    table.push_back(method<kGetState, &get_state>());
    table.push_back(method<kSetState, &set_state>());
    if constexpr (HasNewArgs<T>) table.push_back(method<kGetNewArgs, &get_new_args>());
  }
};

}  // namespace detail

/// T's method table: the class's own methods in their order, then the shared state methods
/// (to_json, from_json, save_json, load_json, __copy__, __deepcopy__, __getstate__,
/// __setstate__, and __getnewargs__ where StateTraits<T> has new_args), then the end entry.
/// Made once and kept for the process, as the type that points at it is.
template <ClassValue T>
PyMethodDef* class_methods(std::initializer_list<PyMethodDef> own) {
  static PyMethodDef* const table = [own] {
    auto* entries = new std::vector<PyMethodDef>(own);
    detail::StateMethods<T>::append_to(*entries);
    entries->push_back(kEndOfMethods);
    return entries->data();
  }();
  return table;
}

}  // namespace ondrel::binding
