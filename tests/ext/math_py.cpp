// Math: the correctly rounded functions (through the entry points the detectors call, or on a
// processor path forced by name) and the C library's, evaluated over buffers of doubles for the
// tests that hold them against a reference, and timed side by side for bench/math.py.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/math/correctly_rounded.hpp"
#include "common/math/paths.hpp"
#include "python/binding/binding.hpp"

namespace ondrel::testing {

/// No value: the class only groups the static methods and cannot be instantiated.
struct Math {};

}  // namespace ondrel::testing

namespace ondrel::binding {
template <>
struct ClassTraits<testing::Math> {
  static constexpr bool is_class = true;
  static constexpr const char* name = "Math";
  static TypeDescription description();
};
}  // namespace ondrel::binding

namespace ondrel::testing {
namespace {

using namespace binding;

// The C library's functions behind names of our own: each loop below then calls it directly,
// as the core called it before it had its own.
double c_exp(double x) noexcept { return std::exp(x); }
double c_exp2(double x) noexcept { return std::exp2(x); }
double c_log(double x) noexcept { return std::log(x); }
double c_log2(double x) noexcept { return std::log2(x); }
double c_log1p(double x) noexcept { return std::log1p(x); }
double c_asinh(double x) noexcept { return std::asinh(x); }
double c_pow(double x, double y) noexcept { return std::pow(x, y); }

using Unary = double (*)(double) noexcept;
using Binary = double (*)(double, double) noexcept;
/// out[i] = f(x[i]) (or f(x[i], y[i])) for every i; y is read only by binary functions.
using Loop = void (*)(const double* x, const double* y, double* out, std::size_t n);

// Every call's argument comes from memory and its result goes to memory, so no call waits for
// another, none can be hoisted out of the loop, and none dropped: the loop measures the calls.
template <Unary F>
void each_unary(const double* x, const double*, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = F(x[i]);
}
template <Binary F>
void each_binary(const double* x, const double* y, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = F(x[i], y[i]);
}

using math::MathPath;

struct NamedPath {
  const char* name;
  MathPath path;
};

/// Every path by its name, in the order of MathPath.
constexpr std::array<NamedPath, 2> kPaths = {
    {{"plain", MathPath::kPlain}, {"fma", MathPath::kFma}}};

struct Function {
  std::string_view name;
  bool binary;
  Loop ours;  ///< through the entry point, on the chosen path
  Loop c_library;
  std::array<Loop, kPaths.size()> on_path;  ///< each path's own function (none where not built)
};

// Each path's loop of a function: the fused one where the build has it.
#if ONDREL_MATH_FMA_PATH
#define ONDREL_ON_PATHS(loop, function) \
  { &loop<&math::plain::function>, &loop<&math::fused::function> }
#else
#define ONDREL_ON_PATHS(loop, function) \
  { &loop<&math::plain::function>, nullptr }
#endif

constexpr Function kFunctions[] = {
    {"exp", false, &each_unary<&math::exp>, &each_unary<&c_exp>, ONDREL_ON_PATHS(each_unary, exp)},
    {"exp2", false, &each_unary<&math::exp2>, &each_unary<&c_exp2>,
     ONDREL_ON_PATHS(each_unary, exp2)},
    {"log", false, &each_unary<&math::log>, &each_unary<&c_log>, ONDREL_ON_PATHS(each_unary, log)},
    {"log2", false, &each_unary<&math::log2>, &each_unary<&c_log2>,
     ONDREL_ON_PATHS(each_unary, log2)},
    {"log1p", false, &each_unary<&math::log1p>, &each_unary<&c_log1p>,
     ONDREL_ON_PATHS(each_unary, log1p)},
    {"asinh", false, &each_unary<&math::asinh>, &each_unary<&c_asinh>,
     ONDREL_ON_PATHS(each_unary, asinh)},
    {"pow", true, &each_binary<&math::pow>, &each_binary<&c_pow>,
     ONDREL_ON_PATHS(each_binary, pow)},
};

[[noreturn]] void value_error(const std::string& message) {
  raise_error(PyExc_ValueError, message);
}

const char* path_name(MathPath path) {
  for (const NamedPath& named : kPaths) {
    if (named.path == path) return named.name;
  }
  return "?";
}

/// The loop of `function` on the path named by argument i, or through its entry point where the
/// argument is absent or None; refuses a path this processor does not run.
/// The loop of ondrel's `function` on the path the call's "path" argument names, or through the
/// entry point when it names none.
template <const MethodDescription& D>
Loop loop_on_path(MethodCall<D>& call, const Function& function) {
  const std::optional<std::string> path = call.convert("path", [](PyObject* object) {
    return object == Py_None ? std::nullopt : std::optional(extract_text(object));
  });
  if (!path) return function.ours;
  const std::string& name = *path;
  for (std::size_t k = 0; k < kPaths.size(); ++k) {
    if (name == kPaths[k].name && math::math_path_available(kPaths[k].path)) {
      return function.on_path[k];
    }
  }
  value_error("no such math path here: " + name);
}

const Function& function_named(const std::string& name) {
  for (const Function& function : kFunctions) {
    if (function.name == name) return function;
  }
  value_error("no such function: " + name);
}

/// The doubles of a buffer (bytes, array('d'), a contiguous memoryview...), in native order.
std::vector<double> doubles_of(PyObject* object, const char* parameter) {
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) < 0) throw_pending_error();
  const std::size_t bytes = static_cast<std::size_t>(view.len);
  if (bytes % sizeof(double) != 0) {
    PyBuffer_Release(&view);
    value_error(std::string(parameter) + " holds " + std::to_string(bytes) +
                " bytes, not a whole number of doubles");
  }
  std::vector<double> values(bytes / sizeof(double));
  if (bytes != 0) std::memcpy(values.data(), view.buf, bytes);
  PyBuffer_Release(&view);
  return values;
}

/// The arguments of one evaluation: the function and its one or two lists of arguments.
struct Arguments {
  const Function* function;
  std::vector<double> x;
  std::vector<double> y;
};

/// The arguments of `function`, `x` and `y` (None or not given when the function takes one).
template <const MethodDescription& D>
Arguments arguments_of(MethodCall<D>& call) {
  const std::string name = call.convert("function", extract_text);
  const Function& function = function_named(name);
  Arguments arguments{
      &function, call.convert("x", [](PyObject* x) { return doubles_of(x, "x"); }), {}};
  const bool given_y = call.argument("y") != nullptr && call.argument("y") != Py_None;
  if (function.binary != given_y) {
    value_error(std::string(function.name) + (function.binary ? " needs y" : " takes no y"));
  }
  if (given_y) {
    // Converted as an optional, the type that holds the parameter's default, None.
    arguments.y = *call.convert("y", [](PyObject* y) { return std::optional(doubles_of(y, "y")); });
    if (arguments.y.size() != arguments.x.size()) value_error("x and y differ in length");
  }
  return arguments;
}

constexpr MethodDescription kEvaluate{
    .name = "evaluate",
    .parameters = {"function", "x", {"y", std::nullopt}, {"library", "ondrel"},
                   {"path", std::nullopt}},
    .kind = MethodKind::Static,
    .guard = Guard::None,
    .detach = Detach::Always,
    .doc =
        "The doubles f(x[i]) (pow: x[i] ** y[i]) as bytes, x and y any buffers of doubles; "
        "f is the named function of ondrel's own math, through the entry point the detectors "
        "call or on the named path (a name from paths()), or of the C library for "
        "library='c'."};
Object evaluate(MethodCall<kEvaluate>& call) {
  Arguments arguments = arguments_of(call);
  const std::string library = call.convert("library", extract_text);
  if (library != "ondrel" && library != "c") value_error("library must be 'ondrel' or 'c'");
  const bool given_path = call.argument("path") != nullptr && call.argument("path") != Py_None;
  if (library == "c" && given_path) value_error("a path is ondrel's, not the C library's");
  const Loop loop =
      library == "c" ? arguments.function->c_library : loop_on_path(call, *arguments.function);
  std::vector<double> out(arguments.x.size());
  call.run([&] { loop(arguments.x.data(), arguments.y.data(), out.data(), out.size()); });
  return new_bytes(
      std::string_view(reinterpret_cast<const char*>(out.data()), out.size() * sizeof(double)));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

constexpr MethodDescription kNanoseconds{
    .name = "nanoseconds",
    .parameters = {"function", "x", {"y", std::nullopt}, {"rounds", 11}, {"path", std::nullopt}},
    .kind = MethodKind::Static,
    .guard = Guard::None,
    .detach = Detach::Always,
    .doc =
        "The median over `rounds` passes of the nanoseconds per call of ondrel's own "
        "function (through its entry point, or on the named path) and of the C library's over "
        "the same arguments, the two taking turns."};
Object nanoseconds(MethodCall<kNanoseconds>& call) {
  Arguments arguments = arguments_of(call);
  const std::uint64_t rounds = call.convert("rounds", extract_u64);
  if (rounds == 0 || rounds > 1000) value_error("rounds must be 1 to 1000");
  const Loop ours_loop = loop_on_path(call, *arguments.function);
  if (arguments.x.empty()) value_error("x is empty");
  std::vector<double> out(arguments.x.size());
  std::vector<double> ours, c_library;
  ours.reserve(rounds);
  c_library.reserve(rounds);
  call.run([&] {
    const auto pass = [&](Loop loop) {
      const auto start = std::chrono::steady_clock::now();
      loop(arguments.x.data(), arguments.y.data(), out.data(), out.size());
      // The results are never read: keep the compiler from dropping the calls.
      asm volatile("" : : "r"(out.data()) : "memory");
      const std::chrono::duration<double, std::nano> took =
          std::chrono::steady_clock::now() - start;
      return took.count() / static_cast<double>(out.size());
    };
    // A first pass of each warms the caches and the branch predictors; then they take turns,
    // each going first every other round, so that a change of the machine's load falls on both.
    pass(ours_loop);
    pass(arguments.function->c_library);
    for (std::uint64_t k = 0; k < rounds; ++k) {
      if (k % 2 == 0) {
        ours.push_back(pass(ours_loop));
        c_library.push_back(pass(arguments.function->c_library));
      } else {
        c_library.push_back(pass(arguments.function->c_library));
        ours.push_back(pass(ours_loop));
      }
    }
  });
  return new_tuple(new_float(median(ours)), new_float(median(c_library)));
}

constexpr MethodDescription kFunctionsMethod{
    .name = "functions",
    .kind = MethodKind::Static,
    .guard = Guard::None,
    .doc = "The names of the functions, in the order of the header."};
Object functions(Call&) {
  return new_list(std::size(kFunctions), [](std::size_t i) { return new_str(kFunctions[i].name); });
}

constexpr MethodDescription kPathsMethod{
    .name = "paths",
    .kind = MethodKind::Static,
    .guard = Guard::None,
    .doc = "The math path the entry points take here and the paths available."};
Object paths(Call&) {
  std::vector<const char*> available;
  for (const NamedPath& named : kPaths) {
    if (math::math_path_available(named.path)) available.push_back(named.name);
  }
  return new_tuple(
      new_str(path_name(math::chosen_math_path())),
      new_list(available.size(), [&](std::size_t i) { return new_str(available[i]); }));
}

PyMethodDef math_methods[] = {
    method<kFunctionsMethod, &functions, Math>(),
    method<kPathsMethod, &paths, Math>(),
    method<kEvaluate, &evaluate, Math>(),
    method<kNanoseconds, &nanoseconds, Math>(),
    kEndOfMethods,
};

}  // namespace

PyTypeObject* math_type_object() { return type_object<Math>(); }

}  // namespace ondrel::testing

ondrel::binding::TypeDescription
ondrel::binding::ClassTraits<ondrel::testing::Math>::description() {
  return {.module_path = "_ondrel_testing",
          .doc = "ondrel's own math and the C library's, side by side, for tests and benchmarks.",
          .methods = testing::math_methods};
}
