// The binding layer as a class's binding file uses it: describe the methods, write small bodies.
//
// A class's python/<class>.cpp holds one description per method, the bodies and the class
// description; the layer binds the arguments (with every binding message), takes the guard, runs
// the body, detaches where the description says so (binding/detach.hpp), converts the result and
// turns every failure into its Python exception. No body parses arguments of its own, and none
// decides whether to detach. A description states each parameter once, its name and default;
// the docstring's text signature is made from it (binding/signature.hpp), and a body reads an
// argument by that name, looked up while compiling.
//
//   // python/classes.hpp names the class:
//   template <> struct ClassTraits<rcf::Forest> {
//     static constexpr bool is_class = true;
//     static constexpr const char* name = "Forest";  // the type's name, and every message's
//     static TypeDescription description();  // defined by the class's binding file
//   };
//
//   // The shared state methods (binding/state_methods.hpp): the class's state road
//   // (json::StateDocument<rcf::Forest>, in forest/state.hpp) and clone, with its docs' prose.
//   template <> struct ondrel::binding::StateTraits<rcf::Forest> {
//     static constexpr StateDocs docs{.to_json = "Serialize ...", ...};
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
//   // Docstring "score($self, point)\n--\n\nAnomaly score for `point`.".
//   constexpr MethodDescription kScore{
//       .name = "score", .parameters = {"point"},
//       .guard = Guard::Shared, .detach = Detach::Long, .work = work_of<&score_work>(),
//       .doc = "Anomaly score for `point`."};
//   // Converted attached, computed detached where that pays (always without the GIL, with it
//   // when score_work says the score is long), returned as a float; a DetectorError returned
//   // by the work is raised as its ValueError or RuntimeError once attached.
//   double score(const Forest& forest, MethodCall<kScore>& call) {
//     const PointVector point = call.convert("point", extract_point);
//     return call.run([&] { return forest.score(point); });
//   }
//
//   constexpr MethodDescription kNumTrees{.name = "num_trees", .doc = "Number of trees."};
//   std::uint64_t num_trees(const Forest& forest) { return forest.trees.size(); }
//
//   // The defaults are the configuration's own member initializers, stated once.
//   constexpr RcfConfig kDefaults{};
//   // The class docstring: "Forest(input_dim, shingle_size=1)\n--\n\n" and the prose.
//   constexpr MethodDescription kNew{
//       .name = "__new__",
//       .parameters = {"input_dim", {"shingle_size", kDefaults.shingle_size}},
//       .kind = MethodKind::Constructor, .guard = Guard::None, .doc = "A Random Cut Forest."};
//   // call.convert("shingle_size", extract_u64) gives kDefaults.shingle_size when not given.
//   Result<Forest> make_forest(MethodCall<kNew>& call);
//   std::string forest_repr(const Forest& forest);
//   }  // namespace
//   }  // namespace ondrel::rcf
//
//   // The class's own methods in table order; the state methods follow them.
//   ondrel::binding::TypeDescription
//   ondrel::binding::ClassTraits<ondrel::rcf::Forest>::description() {
//     using namespace rcf;
//     return {.methods = class_methods<Forest>({method<kScore, &score>(),
//                                               method<kNumTrees, &num_trees>()}),
//             .construct = constructor<kNew, &make_forest>(),
//             .repr = repr<&forest_repr>()};
//   }
//
// and module.cpp lists rcf::Forest among its classes.
//
// Bodies: `R body(const T&, MethodCall<D>&)` for shared methods, `R body(T&, MethodCall<D>&)` for
// exclusive ones, `R body(MethodCall<D>&)` for static methods and constructors, D the method's
// description; the call parameter may be left out. A body shared by the methods of one argument
// list is an object whose call operator takes any MethodCall (on_point, binding/point_body.hpp).
// R is void (None), bool, an integer, a floating type, std::string, std::vector<float or double>,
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
#include "python/binding/signature.hpp"
#include "python/binding/state_methods.hpp"
#include "python/binding/str_or_bytes.hpp"
#include "python/binding/type_builder.hpp"
