// The accurate paths: each function evaluated in Wide arithmetic to well below 2^-200 relative,
// for the arguments whose fast-path value was too close to a rounding boundary to decide.
//
// Why 2^-200 suffices: an argument whose exact value lies within 2^-k (relative) of a midpoint
// between two doubles needs a precision past 2^-k to be rounded. The exhaustive searches for the
// hardest cases of exp, exp2, log and log2 over all binary64 arguments (Lefevre and Muller) found
// none needing more than about 2^-120; for log1p, asinh and pow no complete search is published,
// but the count of arguments puts the expected hardest case near 2^-(53 + 64 + a few), and the
// structured near misses (tiny arguments, x^n close to 1) stay short of 2^-170. The cases that
// are exactly a double or a midpoint are answered before the accurate path (log2 of a power of
// two, exp2 of an integer, pow's exact powers); every other value of these functions is
// irrational, so it lies at some distance from every midpoint.
#pragma once

#include "common/math/double_double.hpp"
#include "common/math/wide_float.hpp"

namespace ondrel::math::detail {

/// e^r - 1 for |r| <= 1.
Wide expm1_wide(const Wide& r);
/// e^x for any x whose result stays within Wide's exponent range (|x| < 2^20).
Wide exp_wide(const Wide& x);
/// log(1 + t) for -1/2 <= t <= 1/2, from an estimate accurate to about 2^-40 relative.
Wide log1p_wide(const Wide& t, DoubleDouble estimate);
/// log(u) for u > 0, from an estimate of it accurate to about 2^-40 relative.
Wide log_wide(const Wide& u, DoubleDouble estimate);
/// asinh(x) for x > 0, from an estimate accurate to about 2^-40 relative.
Wide asinh_wide(double x, DoubleDouble estimate);

inline Wide wide_of(DoubleDouble x) { return wide_of(x.hi) + wide_of(x.lo); }

}  // namespace ondrel::math::detail
