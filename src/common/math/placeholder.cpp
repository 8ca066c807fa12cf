// Temporary: forwards to the C library until the correctly rounded versions land.
#include <cmath>

#include "common/math/correctly_rounded.hpp"

namespace ondrel::math {
double exp(double x) noexcept { return std::exp(x); }
double exp2(double x) noexcept { return std::exp2(x); }
double log(double x) noexcept { return std::log(x); }
double log2(double x) noexcept { return std::log2(x); }
double log1p(double x) noexcept { return std::log1p(x); }
double asinh(double x) noexcept { return std::asinh(x); }
double pow(double x, double y) noexcept { return std::pow(x, y); }
}  // namespace ondrel::math
