// The binding layer as a class's binding file uses it: describe the methods, write small bodies.
//
// A class's python/<class>.cpp holds one description per method, the bodies, the method table and
// the class description; the layer binds the arguments (with every binding message), takes the
// guard, runs the body, detaches where the description says so (binding/detach.hpp), converts
// the result and turns every failure into its Python exception. No body parses arguments of its
// own, and none decides whether to detach.
//
//   namespace ondrel::binding {
//   template <> struct ClassTraits<rcf::Forest> {
//     static constexpr bool is_class = true;
//     static constexpr const char* name = "Forest";  // the type's name, and every message's
//     static TypeDescription description();  // defined below, once the method table exists
//   };
//   }  // namespace ondrel::binding
//
//   // The shared state methods (binding/state_methods.hpp): the class's state road
//   // (json::StateDocument<rcf::Forest>, in forest/state.hpp) and clone, with its docs.
//   template <> struct ondrel::binding::StateTraits<rcf::Forest> {
//     static constexpr StateDocs docs{.to_json = "to_json($self)\n--\n\n...", ...};
//     static Object new_args(const rcf::Forest&);  // __getnewargs__, where the class has it
//   };
//
//   namespace ondrel::rcf {
//   namespace {
//   using namespace binding;
//
//   // The nanoseconds a score is expected to take, read from the forest under the guard.
//   double score_work(const Forest& forest);
//
//   constexpr MethodDescription kScore{
//       .name = "score", .parameters = {"point"}, .required = 1,
//       .guard = Guard::Shared, .detach = Detach::Long, .work = work_of<&score_work>(),
//       .doc = "score($self, point)\n--\n\nAnomaly score for `point`."};
//   // Converted attached, computed detached where that pays (always without the GIL, with it
//   // when score_work says the score is long), returned as a float; a DetectorError returned
//   // by the work is raised as its ValueError or RuntimeError once attached.
//   double score(const Forest& forest, Call& call) {
//     const PointVector point = call.convert(0, extract_point);
//     return call.run([&] { return forest.score(point); });
//   }
//
//   constexpr MethodDescription kNumTrees{.name = "num_trees",
//                                         .doc = "num_trees($self)\n--\n\nNumber of trees."};
//   std::uint64_t num_trees(const Forest& forest) { return forest.trees.size(); }
//
//   constexpr MethodDescription kNew{.name = "__new__",
//                                    .parameters = {"input_dim", "shingle_size"}, .required = 1,
//                                    .kind = MethodKind::Constructor, .guard = Guard::None};
//   Result<Forest> make_forest(Call& call);  // converts with call.convert / convert_or
//   std::string forest_repr(const Forest& forest);
//
//   // The class's own methods in table order; the state methods follow them.
//   PyMethodDef* methods() {
//     return class_methods<Forest>({method<kScore, &score>(), method<kNumTrees, &num_trees>()});
//   }
//   }  // namespace
//
//   PyTypeObject* forest_type_object() { return binding::type_object<Forest>(); }
//   }  // namespace ondrel::rcf
//
//   ondrel::binding::TypeDescription
//   ondrel::binding::ClassTraits<ondrel::rcf::Forest>::description() {
//     return {.doc = rcf::kForestDoc, .methods = rcf::methods(),
//             .construct = constructor<rcf::kNew, &rcf::make_forest>(),
//             .repr = repr<&rcf::forest_repr>()};
//   }
//
// and module.cpp lists {"Forest", &rcf::forest_type_object} among its classes.
//
// Bodies: `R body(const T&, Call&)` for shared methods, `R body(T&, Call&)` for exclusive ones,
// `R body(Call&)` for static methods and constructors; the Call parameter may be left out. R is
// void (None), bool, an integer, a floating type, std::string, std::vector<float or double>,
// Object (built with the helpers of results.hpp), T (a new instance), or a Result or Status of
// these. Inside call.run's work only C++ runs: no Python object is touched or released there.
#pragma once

#include "python/binding/arguments.hpp"
#include "python/binding/call.hpp"
#include "python/binding/conversions.hpp"
#include "python/binding/detector_error.hpp"
#include "python/binding/dict_items.hpp"
#include "python/binding/entry.hpp"
#include "python/binding/enum_error.hpp"
#include "python/binding/failure.hpp"
#include "python/binding/instance.hpp"
#include "python/binding/object.hpp"
#include "python/binding/path.hpp"
#include "python/binding/results.hpp"
#include "python/binding/state_methods.hpp"
#include "python/binding/str_or_bytes.hpp"
#include "python/binding/type_builder.hpp"
