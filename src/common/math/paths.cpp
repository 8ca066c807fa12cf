// The math paths this build has and this processor runs, and the entry points of
// correctly_rounded.hpp, each calling the path chosen once for this processor.
#include "common/math/paths.hpp"

#include "common/math/correctly_rounded.hpp"
#include "common/processor.hpp"

namespace ondrel::math {

bool math_path_available(MathPath path) {
  switch (path) {
    case MathPath::kPlain:
      return true;
    case MathPath::kFma:
#if ONDREL_MATH_FMA_PATH
      // The probe reports FMA only where the system also keeps the AVX registers, which the
      // fused path's VEX-encoded instructions use.
      return cpu_has(Isa::kFma);
#else
      return false;
#endif
  }
  return false;
}

MathPath chosen_math_path() {
  return math_path_available(MathPath::kFma) ? MathPath::kFma : MathPath::kPlain;
}

namespace {

#if ONDREL_MATH_FMA_PATH
/// Whether the entry points take the fused path, settled once as the library is loaded. A call
/// from another file's static initialiser that comes first finds it still false and takes the
/// plain path, which gives the same bits.
const bool kTakeFused = chosen_math_path() == MathPath::kFma;
#define ONDREL_MATH_CHOSEN(function, ...) \
  (kTakeFused ? fused::function(__VA_ARGS__) : plain::function(__VA_ARGS__))
#else
#define ONDREL_MATH_CHOSEN(function, ...) plain::function(__VA_ARGS__)
#endif

}  // namespace

double exp(double x) noexcept { return ONDREL_MATH_CHOSEN(exp, x); }
double exp2(double x) noexcept { return ONDREL_MATH_CHOSEN(exp2, x); }
double log(double x) noexcept { return ONDREL_MATH_CHOSEN(log, x); }
double log2(double x) noexcept { return ONDREL_MATH_CHOSEN(log2, x); }
double log1p(double x) noexcept { return ONDREL_MATH_CHOSEN(log1p, x); }
double asinh(double x) noexcept { return ONDREL_MATH_CHOSEN(asinh, x); }
double pow(double x, double y) noexcept { return ONDREL_MATH_CHOSEN(pow, x, y); }

}  // namespace ondrel::math
