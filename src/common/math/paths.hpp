// The processor paths of the correctly rounded math: the same functions compiled plainly and, for
// x86-64 processors with fused multiply-add, a second time with it, and the one chosen for the
// processor at hand, which the entry points of correctly_rounded.hpp call.
#pragma once

#include <cstdint>

namespace ondrel::math {

/// The compiles of the math's fast paths. Each function is correctly rounded on every path, so
/// every path gives the same bits; tests run each one the processor has.
enum class MathPath : std::uint8_t {
  /// The basic operations every processor has; products exact by Dekker's halves.
  kPlain,
  /// Fused multiply-add (x86-64 FMA): exact products and polynomial steps rounded once.
  kFma,
};

/// Whether this build has `path` and this processor runs it.
bool math_path_available(MathPath path);

/// The fastest path this processor runs, the one correctly_rounded.hpp's functions take.
MathPath chosen_math_path();

// Each path's functions, as correctly_rounded.hpp describes them; those of a path this
// processor does not run must not be called.
namespace plain {
[[gnu::pure]] double exp(double x) noexcept;
[[gnu::pure]] double exp2(double x) noexcept;
[[gnu::pure]] double log(double x) noexcept;
[[gnu::pure]] double log2(double x) noexcept;
[[gnu::pure]] double log1p(double x) noexcept;
[[gnu::pure]] double asinh(double x) noexcept;
[[gnu::pure]] double pow(double x, double y) noexcept;
}  // namespace plain

#if ONDREL_MATH_FMA_PATH
namespace fused {
[[gnu::pure]] double exp(double x) noexcept;
[[gnu::pure]] double exp2(double x) noexcept;
[[gnu::pure]] double log(double x) noexcept;
[[gnu::pure]] double log2(double x) noexcept;
[[gnu::pure]] double log1p(double x) noexcept;
[[gnu::pure]] double asinh(double x) noexcept;
[[gnu::pure]] double pow(double x, double y) noexcept;
}  // namespace fused
#endif

}  // namespace ondrel::math
