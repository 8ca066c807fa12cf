// The transcendental functions the detectors use, correctly rounded (to nearest, ties to even) and
// built from IEEE basic operations only, so that no value depends on the C library, the compiler
// or the processor at hand. Each is pure (no side effect, no memory read but constant tables and
// the processor path chosen at load, paths.hpp), and says so, so that a caller's loop need not
// reload what a call might have changed.
#pragma once

namespace ondrel::math {

/// e^x. Overflows to +inf, underflows through the subnormals to +0; exp(±0) = 1 exactly.
[[gnu::pure]] double exp(double x) noexcept;
/// 2^x; exact for integer x (a power of two, or a subnormal, +0 or +inf beyond the range).
[[gnu::pure]] double exp2(double x) noexcept;
/// Natural logarithm: -inf at ±0, NaN below zero, log(1) = +0 exactly.
[[gnu::pure]] double log(double x) noexcept;
/// Base-2 logarithm; exact (an integer) for every power of two, subnormal ones included.
[[gnu::pure]] double log2(double x) noexcept;
/// log(1 + x), accurate for x near zero; -inf at -1, NaN below it, ±0 kept.
[[gnu::pure]] double log1p(double x) noexcept;
/// Inverse hyperbolic sine; odd, so asinh(-x) = -asinh(x), ±0 kept.
[[gnu::pure]] double asinh(double x) noexcept;
/// x^y with the special values of C's pow; exact wherever the result is representable.
[[gnu::pure]] double pow(double x, double y) noexcept;

}  // namespace ondrel::math
