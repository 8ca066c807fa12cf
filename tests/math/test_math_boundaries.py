"""ondrel's own math on each processor path against the reference where results change kind or a
function's tries meet: the overflow and underflow thresholds, the start of the subnormal results,
where exp and exp2 round to 1, 1 and its neighbours for the logarithms, -1 for log1p, tiny
arguments from 2^-54 down to 2^-1074, the largest arguments; each point with its three neighbours
on either side."""

import math

import pytest

import correctly_rounded
from comparison import differences

MAX = 1.7976931348623157e308
TINY = 5e-324
LEAST_NORMAL = 2.0**-1022
H = float.fromhex


def tiny_both_signs():
    return [s * 2.0**k for k in (-1074, -1073, -1023, -1022, -60, -55, -54, -53, -52, -30)
            for s in (1.0, -1.0)]


# function: [(what, x)], or [(what, x, y)] for pow.
POINTS = {
    "exp": [("the greatest finite result", H("0x1.62e42fefa39efp+9")),
            ("the least nonzero result", -H("0x1.74910d52d3051p+9")),
            ("the least normal result", -H("0x1.6232bdd7abcd2p+9")),
            ("rounds to 1 from", -H("0x1.0p-54")), ("rounds above 1 from", H("0x1.0p-53")),
            ("1", 1.0), ("-1", -1.0), ("the largest", MAX), ("the most negative", -MAX)]
           + [("tiny", x) for x in tiny_both_signs()],
    "exp2": [("the greatest finite result", 1024.0),
             ("the least nonzero result", -H("0x1.0cbffffffffffp+10")),
             ("the least subnormal result, exactly", -1074.0),
             ("the least normal result", -1022.0),
             ("rounds to 1 from", -H("0x1.71547652b82fep-54")),
             ("rounds above 1 from", H("0x1.71547652b82fep-53")),
             ("the largest", MAX), ("the most negative", -MAX)]
            + [("tiny", x) for x in tiny_both_signs()],
    "log": [("1", 1.0), ("the least subnormal", TINY), ("the least normal", LEAST_NORMAL),
            ("the largest", MAX), ("0.5", 0.5), ("2", 2.0), ("e", math.e)],
    "log2": [("1", 1.0), ("the least subnormal", TINY), ("the least normal", LEAST_NORMAL),
             ("the largest", MAX), ("0.5", 0.5), ("2", 2.0), ("3", 3.0)],
    "log1p": [("-1", -1.0 + 2.0**-53), ("-0.5", -0.5), ("1", 1.0), ("the largest", MAX),
              ("2^53", 2.0**53)]
             + [("tiny", x) for x in tiny_both_signs()],
    "asinh": [("1", 1.0), ("-1", -1.0), ("2^-26", 2.0**-26), ("2^-27", 2.0**-27),
              ("2^26", 2.0**26), ("2^27", 2.0**27), ("2^28", 2.0**28),
              ("the largest", MAX), ("the most negative", -MAX)]
             + [("tiny", x) for x in tiny_both_signs()],
    "pow": [("2^y, the greatest finite result", 2.0, 1024.0),
            ("2^y, the least nonzero result", 2.0, -H("0x1.0cbffffffffffp+10")),
            ("10^y, the greatest finite result", 10.0, H("0x1.34413509f79ffp+8")),
            ("0.5^y, the least nonzero result", 0.5, 1074.0),
            ("(-2)^y, the least nonzero result", -2.0, -1073.0),
            ("a decay factor near 1 to a large power", 1.0 - 2.0**-53, 2.0**60),
            ("just above 1 to a large power", 1.0 + 2.0**-52, 2.0**62),
            ("just above 1 to a large negative power", 1.0 + 2.0**-52, -(2.0**62)),
            ("the largest to the first power", MAX, 1.0),
            ("the least subnormal to the first power", TINY, 1.0),
            ("the least normal to a power near 1", LEAST_NORMAL, 1.0),
            ("the largest to a small power", MAX, 2.0**-30),
            ("the least subnormal to a small power", TINY, 2.0**-30),
            ("a square root", 2.0, 0.5), ("0.8 to the 2000th", 0.8, 2000.0)],
}


def steps(x, count=3):
    """x and its `count` neighbours on either side, in order."""
    below, above, value = [], [], x
    for _ in range(count):
        value = math.nextafter(value, -math.inf)
        below.insert(0, value)
    value = x
    for _ in range(count):
        value = math.nextafter(value, math.inf)
        above.append(value)
    return [v for v in below + [x] + above if math.isfinite(v)]


def arguments_of(function):
    if function != "pow":
        return list(dict.fromkeys(x for _, x in POINTS[function] for x in steps(x))), None
    pairs = dict.fromkeys((a, b) for _, x, y in POINTS[function]
                          for a in steps(x) for b in steps(y))
    return [a for a, _ in pairs], [b for _, b in pairs]


@pytest.mark.parametrize("function", correctly_rounded.FUNCTIONS)
def test_boundaries_match_the_reference(function, math_path):
    x, y = arguments_of(function)
    found = differences(function, x, y, path=math_path)
    if found:
        pytest.fail(f"{len(found)} of {len(x)} differ:\n" + "\n".join(found[:20]), pytrace=False)


@pytest.mark.parametrize(
    "function, threshold, holds",
    [("exp", H("0x1.62e42fefa39efp+9"), math.isfinite),
     ("exp", -H("0x1.74910d52d3051p+9"), lambda v: v > 0.0),
     ("exp", -H("0x1.6232bdd7abcd2p+9"), lambda v: v >= LEAST_NORMAL),
     ("exp", -H("0x1.0p-54"), lambda v: v >= 1.0), ("exp", H("0x1.0p-53"), lambda v: v > 1.0),
     ("exp2", math.nextafter(1024.0, 0.0), math.isfinite),
     ("exp2", -H("0x1.0cbffffffffffp+10"), lambda v: v > 0.0),
     ("exp2", -H("0x1.71547652b82fep-54"), lambda v: v >= 1.0),
     ("exp2", H("0x1.71547652b82fep-53"), lambda v: v > 1.0)],
)
def test_the_thresholds_of_the_table_are_where_the_reference_changes(function, threshold, holds):
    # Each holds at the threshold and on one side of it only, so the table's neighbours straddle
    # the change.
    f = getattr(correctly_rounded, function)
    ascending = holds(f(math.nextafter(threshold, math.inf)))
    beyond = math.nextafter(threshold, -math.inf if ascending else math.inf)
    assert holds(f(threshold)) and not holds(f(beyond))
