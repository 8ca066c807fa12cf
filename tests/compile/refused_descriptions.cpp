// Descriptions and bodies that the binding layer refuses while compiling, one per value of
// ONDREL_REFUSED (CMakeLists.txt compiles each and expects the compiler to name the refusal);
// without it, the same class in its accepted form, which must compile.
#include <cstdint>
#include <optional>

#include "python/binding/binding.hpp"

namespace ondrel::testing {
// Carries one size value from the constructor to the size method.
struct Refused {
  std::uint64_t size = 0;
};
}  // namespace ondrel::testing

// Registers Refused with the binding layer as a class named "Refused"; its description is built
// below.
template <>
struct ondrel::binding::ClassTraits<ondrel::testing::Refused> {
  static constexpr bool is_class = true;
  static constexpr const char* name = "Refused";
  static TypeDescription description();
};

namespace ondrel::testing {
namespace {

using namespace binding;

#if defined(ONDREL_REFUSED_REQUIRED_AFTER_OPTIONAL)
// A required parameter placed after one with a default.
constexpr Parameters kSizes = {{"first", 1}, "second"};
#elif defined(ONDREL_REFUSED_FLOAT_WITH_EXPONENT)
// A float default written with an exponent.
constexpr MethodDescription kScaled{.name = "scaled", .parameters = {{"factor", 1e20}}};
double scaled(const Refused&, MethodCall<kScaled>& call) {
  return call.convert("factor", extract_f64);
}
#endif

// size defaults to 8, rate to 0.5 and seed to none.
constexpr MethodDescription kNew{.name = "__new__",
                                 .parameters = {{"size", 8}, {"rate", 0.5}, {"seed", std::nullopt}},
                                 .kind = MethodKind::Constructor,
                                 .guard = Guard::None};

Refused make_refused(MethodCall<kNew>& call) {
#if defined(ONDREL_REFUSED_UNKNOWN_NAME)
  // Reads a parameter name that kNew does not declare.
  return Refused{call.convert("sizes", extract_u64)};
#elif defined(ONDREL_REFUSED_DEFAULT_OF_ANOTHER_KIND)
  // Reads rate, whose default is a float, as an unsigned integer.
  return Refused{call.convert("rate", extract_u64)};
#elif defined(ONDREL_REFUSED_NONE_INTO_A_NUMBER)
  // Reads seed, whose default is none, into a plain number.
  return Refused{call.convert("seed", extract_u64)};
#else
  // Accepted form: seed is read as optional and adds 1 when given, so size 8 with a seed yields 9.
  const std::optional<std::uint64_t> seed = call.convert("seed", extract_optional_u64);
  return Refused{call.convert("size", extract_u64) + (seed ? 1 : 0)};
#endif
}

constexpr MethodDescription kSize{.name = "size", .parameters = {"point"}};
#if defined(ONDREL_REFUSED_BODY_OF_ANOTHER_METHOD)
// A body typed for kNew's call, registered below under kSize.
std::uint64_t size(const Refused& value, MethodCall<kNew>&) { return value.size; }
#else
std::uint64_t size(const Refused& value, MethodCall<kSize>&) { return value.size; }
#endif

}  // namespace
}  // namespace ondrel::testing

ondrel::binding::TypeDescription
ondrel::binding::ClassTraits<ondrel::testing::Refused>::description() {
  using namespace testing;
  // Static, because the returned description keeps a pointer to this table. The table ends with
  // the kEndOfMethods entry.
  static PyMethodDef methods[] = {
    method<kSize, &size>(),
#if defined(ONDREL_REFUSED_FLOAT_WITH_EXPONENT)
    method<kScaled, &scaled>(),
#endif
    kEndOfMethods,
  };
  return {.module_path = "refused",
          .methods = methods,
          .construct = constructor<kNew, &make_refused>()};
}
