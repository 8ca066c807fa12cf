"""The correctly rounded reference of exp, exp2, log, log2, log1p, asinh and pow: MPFR (through
gmpy2) in the format of an IEEE double, so that each result is the double nearest the exact value,
ties to even, with subnormal results, overflow and underflow as a double has them. Every test that
needs a correctly rounded value takes it from here, the models of the detectors' arithmetic as
much as the tests of ondrel's own math; and the bytes that carry doubles to and from
_ondrel_testing.Math."""

import array

import gmpy2

# MPFR counts a significand in [1/2, 1): the least subnormal 2^-1074 is 1/2 * 2^-1073 and the
# greatest double (1 - 2^-53) * 2^1024. Subnormalizing rounds a result below 2^-1022 once, to
# the bits a subnormal has, so no result is rounded twice.
DOUBLE = gmpy2.context(precision=53, emin=-1073, emax=1024, subnormalize=True,
                       round=gmpy2.RoundToNearest)

FUNCTIONS = ("exp", "exp2", "log", "log2", "log1p", "asinh", "pow")


def exp(x):
    return float(DOUBLE.exp(x))


def exp2(x):
    return float(DOUBLE.exp2(x))


def log(x):
    return float(DOUBLE.log(x))


def log2(x):
    return float(DOUBLE.log2(x))


def log1p(x):
    return float(DOUBLE.log1p(x))


def asinh(x):
    return float(DOUBLE.asinh(x))


def pow(x, y):  # noqa: A001 - the name of the function it is the reference of
    return float(DOUBLE.pow(x, y))


def evaluate(function, x, y=None):
    """The reference values of `function` (a name of FUNCTIONS) over the floats x (and y)."""
    if function == "pow":
        return list(map(pow, x, y))
    return list(map(globals()[function], x))


def to_bytes(values):
    """The doubles as _ondrel_testing.Math takes them."""
    return array.array("d", values).tobytes()


def from_bytes(data):
    """The doubles that _ondrel_testing.Math returns, as floats."""
    values = array.array("d")
    values.frombytes(data)
    return values
