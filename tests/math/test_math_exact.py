"""The values C's Annex F fixes and the exactly known ones, asked of ondrel's own math on each
processor path and of the reference alike: the special values (zeros, infinities, NaN, arguments
outside the domain, pow's whole list), the exact cases (log2 of every power of two, exp2 of every
integer, pow with a representable result, ties between two doubles) and identities with the IEEE
operations, which round correctly themselves (pow(x, 2) = x * x, pow(x, -1) = 1 / x,
pow(x, 0.5) = sqrt(x))."""

import math
import random
from fractions import Fraction

import pytest

import correctly_rounded
from comparison import PATHS, describe, math_ext, same, skip_unless_available

INF, NAN = math.inf, math.nan
MAX = 1.7976931348623157e308
TINY = 5e-324
LEAST_NORMAL = 2.2250738585072014e-308
ODD = 2.0**53 - 1  # the greatest odd integer a double holds
# Correctly rounded constants, from their decimal expansions (float() rounds correctly).
E = float("2.71828182845904523536028747135266249775724709369995")
LN2 = float("0.69314718055994530941723212145817656807550013436025")
LN10 = float("2.30258509299404568401799145468436420760110148862877")
LOG2_10 = float("3.32192809488736234787031942948939017586483139302458")
SQRT2 = float("1.41421356237309504880168872420969807856967187537694")
ASINH1 = float("0.88137358701954302523260932497979230902816032826163")


def ondrel_values(path):
    """The values of ondrel's own functions on `path`."""
    def values(function, x, y=None):
        y_data = correctly_rounded.to_bytes(y) if y is not None else None
        return list(correctly_rounded.from_bytes(
            math_ext().evaluate(function, correctly_rounded.to_bytes(x), y_data, path=path)))
    return values


@pytest.fixture(params=["reference", *PATHS],
                ids=["reference", *(f"ondrel-{path}" for path in PATHS)])
def values_of(request):
    if request.param == "reference":
        return correctly_rounded.evaluate
    skip_unless_available(request.param)
    return ondrel_values(request.param)


def expect(values_of, function, x, y, expected):
    """Fails with the first arguments whose value is not the expected one, bit for bit."""
    got = values_of(function, x, y)
    ys = y if y is not None else [None] * len(x)
    wrong = [describe(function, a, b, g, e).replace("reference", "expected")
             for a, b, g, e in zip(x, ys, got, expected) if not same(g, e)]
    if wrong:
        pytest.fail(f"{len(wrong)} of {len(x)} differ, the first:\n" + "\n".join(wrong[:10]),
                    pytrace=False)


SPECIAL = [
    ("exp", 0.0, 1.0), ("exp", -0.0, 1.0), ("exp", INF, INF), ("exp", -INF, 0.0),
    ("exp", NAN, NAN), ("exp", 1.0, E), ("exp", 710.0, INF), ("exp", -746.0, 0.0),
    ("exp", MAX, INF), ("exp", -MAX, 0.0), ("exp", TINY, 1.0), ("exp", -TINY, 1.0),
    ("exp2", 0.0, 1.0), ("exp2", -0.0, 1.0), ("exp2", INF, INF), ("exp2", -INF, 0.0),
    ("exp2", NAN, NAN), ("exp2", 0.5, SQRT2), ("exp2", 1024.0, INF), ("exp2", -1074.0, TINY),
    ("exp2", -1075.0, 0.0), ("exp2", -1022.0, LEAST_NORMAL), ("exp2", MAX, INF),
    ("exp2", -MAX, 0.0), ("exp2", TINY, 1.0), ("exp2", -TINY, 1.0),
    ("log", 0.0, -INF), ("log", -0.0, -INF), ("log", 1.0, 0.0), ("log", -1.0, NAN),
    ("log", -TINY, NAN), ("log", INF, INF), ("log", -INF, NAN), ("log", NAN, NAN),
    ("log", 2.0, LN2), ("log", 10.0, LN10), ("log", E, 1.0),
    ("log2", 0.0, -INF), ("log2", -0.0, -INF), ("log2", 1.0, 0.0), ("log2", -1.0, NAN),
    ("log2", -TINY, NAN), ("log2", INF, INF), ("log2", -INF, NAN), ("log2", NAN, NAN),
    ("log2", TINY, -1074.0), ("log2", MAX, 1024.0), ("log2", 10.0, LOG2_10),
    ("log1p", 0.0, 0.0), ("log1p", -0.0, -0.0), ("log1p", -1.0, -INF), ("log1p", -2.0, NAN),
    ("log1p", -INF, NAN), ("log1p", INF, INF), ("log1p", NAN, NAN), ("log1p", TINY, TINY),
    ("log1p", -TINY, -TINY), ("log1p", 1.0, LN2), ("log1p", -0.5, -LN2),
    ("asinh", 0.0, 0.0), ("asinh", -0.0, -0.0), ("asinh", INF, INF), ("asinh", -INF, -INF),
    ("asinh", NAN, NAN), ("asinh", TINY, TINY), ("asinh", -TINY, -TINY), ("asinh", 1.0, ASINH1),
    ("asinh", -1.0, -ASINH1),
]

# pow(x, y), in the order of Annex F, then negative x with integer y and exact results.
POW_SPECIAL = [
    (0.0, -3.0, INF), (-0.0, -3.0, -INF), (-0.0, -1.0, -INF), (-0.0, -ODD, -INF),
    (0.0, -INF, INF), (-0.0, -INF, INF),
    (0.0, -2.0, INF), (-0.0, -2.0, INF), (-0.0, -0.5, INF), (-0.0, -2.0**53, INF),
    (-0.0, -MAX, INF),
    (0.0, 3.0, 0.0), (-0.0, 3.0, -0.0), (-0.0, 1.0, -0.0), (-0.0, ODD, -0.0),
    (0.0, 2.0, 0.0), (-0.0, 2.0, 0.0), (-0.0, 0.5, 0.0), (-0.0, INF, 0.0), (-0.0, 2.0**53, 0.0),
    (-1.0, INF, 1.0), (-1.0, -INF, 1.0),
    (1.0, NAN, 1.0), (1.0, INF, 1.0), (1.0, -INF, 1.0), (1.0, MAX, 1.0), (1.0, -0.5, 1.0),
    (NAN, 0.0, 1.0), (NAN, -0.0, 1.0), (INF, 0.0, 1.0), (-INF, -0.0, 1.0), (-2.0, 0.0, 1.0),
    (0.0, 0.0, 1.0), (-0.0, -0.0, 1.0),
    (-2.0, 0.5, NAN), (-1.0, 1.5, NAN), (-8.0, 1.0 / 3.0, NAN), (-MAX, 0.5, NAN),
    (-TINY, 1.5, NAN),
    (0.5, -INF, INF), (-0.5, -INF, INF), (TINY, -INF, INF),
    (2.0, -INF, 0.0), (-2.0, -INF, 0.0), (MAX, -INF, 0.0),
    (0.5, INF, 0.0), (-0.5, INF, 0.0), (1.0 - 2.0**-53, INF, 0.0),
    (2.0, INF, INF), (-2.0, INF, INF), (1.0 + 2.0**-52, INF, INF),
    (-INF, -3.0, -0.0), (-INF, -1.0, -0.0),
    (-INF, -2.0, 0.0), (-INF, -0.5, 0.0),
    (-INF, 3.0, -INF), (-INF, 1.0, -INF),
    (-INF, 2.0, INF), (-INF, 0.5, INF),
    (INF, -1.0, 0.0), (INF, -0.5, 0.0), (INF, 0.5, INF), (INF, 3.0, INF), (INF, TINY, INF),
    (NAN, 1.0, NAN), (2.0, NAN, NAN), (NAN, NAN, NAN), (-1.0, NAN, NAN), (0.0, NAN, NAN),
    (INF, NAN, NAN),
    (-2.0, 3.0, -8.0), (-2.0, 2.0, 4.0), (-2.0, -1.0, -0.5), (-0.5, ODD, -0.0),
    (-0.5, 2.0**53, 0.0), (-1.0, ODD, -1.0), (-1.0, 2.0**53, 1.0), (-1.0, MAX, 1.0),
    (-2.0, 1025.0, -INF), (-2.0, 1024.0, INF), (-2.0, -1075.0, -0.0), (-2.0, -1074.0, TINY),
    (-2.0, -1073.0, -2 * TINY), (-MAX, 2.0, INF), (-MAX, 3.0, -INF),
    (0.5, 3.0, 0.125), (9.0, 0.5, 3.0), (2.0, -1074.0, TINY), (2.0**-537, 2.0, TINY),
    (2.0**-538, 2.0, 0.0), (2.0, 0.5, SQRT2), (4.0, -0.5, 0.5), (0.25, 0.5, 0.5),
    (10.0, 22.0, 1e22), (10.0, 23.0, 1e23), (10.0, -1.0, 0.1), (5.0, -3.0, 0.008),
    (3.0, 40.0, float(3**40)), (E, 1.0, E), (2.0, 1023.0, 2.0**1023), (2.0, 1024.0, INF),
    (2.0, -1075.0, 0.0), (0.5, 1074.0, TINY), (0.5, 1075.0, 0.0),
]


@pytest.mark.parametrize("function, x, expected", SPECIAL,
                         ids=[f"{f}({x!r})" for f, x, _ in SPECIAL])
def test_special_values(values_of, function, x, expected):
    expect(values_of, function, [x], None, [expected])


@pytest.mark.parametrize("x, y, expected", POW_SPECIAL,
                         ids=[f"pow({x!r}, {y!r})" for x, y, _ in POW_SPECIAL])
def test_pow_special_values(values_of, x, y, expected):
    expect(values_of, "pow", [x], [y], [expected])


def test_log2_of_every_power_of_two_is_its_exponent(values_of):
    exponents = range(-1074, 1024)
    x = [math.ldexp(1.0, k) for k in exponents]
    expect(values_of, "log2", x, None, [float(k) for k in exponents])


def test_exp2_of_every_integer_is_exact(values_of):
    x = [float(k) for k in range(-1080, 1030)]
    expected = [math.ldexp(1.0, k) if k < 1024 else INF for k in range(-1080, 1030)]
    expect(values_of, "exp2", x, None, expected)


def exact_power(x, n):
    """x^n for an integer n, rounded once from the exact rational (float() of a Fraction rounds
    correctly, ties to even, subnormals included)."""
    exact = Fraction(x) ** n
    try:
        return float(exact)
    except OverflowError:
        return -INF if exact < 0 else INF


def integer_power_cases():
    rng = random.Random(21)
    cases = [(2.0, float(k)) for k in range(-1080, 1030)]
    # Ties: odd a of 27 bits, (a 2^-26)^2 = a^2 2^-52 in [2, 4) has its 54th bit set; odd a of
    # 18 bits, (a 2^-17)^3 in [4, 8) the same; and a subnormal one, (3 2^-215)^5 = 121.5 2^-1074.
    cases += [(rng.randrange(94906267, 2**27, 2) * 2.0**-26, 2.0) for _ in range(300)]
    cases += [(rng.randrange(2**17 + 1, 2**18, 2) * 2.0**-17, 3.0) for _ in range(300)]
    cases += [(3 * 2.0**-215, 5.0), (-3 * 2.0**-215, 5.0), (2.0**-537, 2.0), (-(2.0**-358), 3.0)]
    # Small integer powers of every kind of base, both signs, into the subnormals and beyond.
    for _ in range(3000):
        x = math.ldexp(rng.uniform(-2.0, 2.0), rng.randint(-300, 300))
        cases.append((x, float(rng.randint(-12, 12))))
    for _ in range(2000):
        cases.append((rng.uniform(0.0, 1.0), float(rng.randint(1, 64))))
    return cases


def test_pow_with_integer_exponents_is_the_rounded_exact_power(values_of):
    cases = integer_power_cases()
    x, y = [c[0] for c in cases], [c[1] for c in cases]
    expected = [exact_power(a, int(b)) for a, b in cases]
    expect(values_of, "pow", x, y, expected)


def drawn_positive(n, seed):
    rng = random.Random(seed)
    return [math.ldexp(rng.uniform(1.0, 2.0), rng.randint(-1074, 1023)) for _ in range(n)]


@pytest.mark.parametrize(
    "y, operation",
    [(2.0, lambda x: x * x), (-1.0, lambda x: 1.0 / x), (0.5, math.sqrt), (1.0, lambda x: x)],
    ids=["x*x", "1/x", "sqrt", "x"],
)
def test_pow_agrees_with_the_ieee_operations(values_of, y, operation):
    x = drawn_positive(20_000, y) + [TINY, LEAST_NORMAL, MAX, 1.0, 2.0**-537, 2.0**512]
    expected = []
    for a in x:
        try:
            expected.append(operation(a))
        except (OverflowError, ZeroDivisionError):
            expected.append(INF)
    expect(values_of, "pow", x, [y] * len(x), expected)


def test_pow_of_a_perfect_square_to_the_half_is_its_root(values_of):
    roots = [float(k) for k in range(1, 2**26, 4099)] + [2.0**26 - 1.0, 3.0 * 2.0**-500]
    x = [r * r for r in roots]
    expect(values_of, "pow", x, [0.5] * len(x), roots)
