"""The arguments the tests of ondrel's own math draw, per function: every binade the function can
be given (its whole domain: exp and exp2 every finite double, log and log2 every positive one,
subnormals included, log1p (-1, inf), asinh every double, pow every x > 0 with any y), the
ranges where the results are neither 0, 1 nor infinite, and the arguments the detectors make
(log of uniform draws, log1p of counts, pow of a decay factor to an integer power, ...)."""

import array
import math
import random


def doubles(bits):
    """The doubles of 64-bit patterns."""
    return array.array("d", array.array("Q", bits).tobytes()).tolist()


def spread(rng, n, low, high, negative=0.0):
    """n doubles whose binades [2^e, 2^(e+1)), low <= e <= high, are equally likely (e below -1022
    names a binade of subnormals), with a uniform significand; each negative with probability
    `negative`."""
    bits = []
    for _ in range(n):
        e = rng.randint(low, high)
        if e >= -1022:
            pattern = (e + 1023) << 52 | rng.getrandbits(52)
        else:
            lead = e + 1074  # the place of the subnormal's leading bit
            pattern = 1 << lead | rng.getrandbits(lead)
        if negative and rng.random() < negative:
            pattern |= 1 << 63
        bits.append(pattern)
    return doubles(bits)


def uniform(rng, n, a, b):
    return [rng.uniform(a, b) for _ in range(n)]


def around(rng, n, center, low, high):
    """center + d and center - d, d spread over the binades 2^low to 2^high (rounded)."""
    return [center + d for d in spread(rng, n, low, high, negative=0.5)]


def integers(rng, n, a, b):
    return [float(rng.randint(a, b)) for _ in range(n)]


def unit(rng, n):
    """Uniform draws in (0, 1) as the detectors make them: multiples of 2^-53."""
    return [rng.getrandbits(53) * 2.0**-53 or 2.0**-53 for _ in range(n)]


def quotients(rng, n):
    """Quotients of counts, as of elapsed time by a half life."""
    return [rng.randint(0, 10**6) / rng.randint(1, 10**4) for _ in range(n)]


def decay_factors(rng, n):
    """Factors in (0, 1): uniform draws, and factors just below 1."""
    return unit(rng, n // 2) + [1.0 - d for d in spread(rng, n - n // 2, -53, -2)]


def powers_reaching(rng, n, xs, low=-1100, high=1050, integral=False):
    """For each x a y with x^y spread over 2^low to 2^high: every result binade, subnormals,
    overflow and underflow."""
    ys = []
    for x in xs:
        t = rng.uniform(low, high)
        scale = math.log2(abs(x))
        y = t / scale if scale else t
        ys.append(float(round(y)) if integral else y)
    return ys


# Per function: (weight, what, draw); a draw of n makes a list of x, or of (x, y) for pow.
DRAWS = {
    "exp": [
        (3, "every finite double", lambda rng, n: spread(rng, n, -1074, 1023, negative=0.5)),
        (3, "finite nonzero results", lambda rng, n: uniform(rng, n, -745.2, 709.8)),
        (2, "near zero", lambda rng, n: spread(rng, n, -60, 0, negative=0.5)),
        (1, "subnormal results", lambda rng, n: uniform(rng, n, -745.2, -708.3)),
        (1, "the gaussian's exp(-x*x/2)",
         lambda rng, n: [-x * x / 2.0 for x in uniform(rng, n, 0.0, 3.7)]),
    ],
    "exp2": [
        (3, "every finite double", lambda rng, n: spread(rng, n, -1074, 1023, negative=0.5)),
        (3, "finite nonzero results", lambda rng, n: uniform(rng, n, -1075.0, 1024.0)),
        (2, "near zero", lambda rng, n: spread(rng, n, -60, 0, negative=0.5)),
        (1, "subnormal results", lambda rng, n: uniform(rng, n, -1075.0, -1022.0)),
        (1, "decay factors -elapsed/half_life", lambda rng, n: [-q for q in quotients(rng, n)]),
    ],
    "log": [
        (3, "every positive double", lambda rng, n: spread(rng, n, -1074, 1023)),
        (2, "near 1", lambda rng, n: around(rng, n, 1.0, -60, -2)),
        (2, "uniform draws in (0, 1)", unit),
    ],
    "log2": [
        (3, "every positive double", lambda rng, n: spread(rng, n, -1074, 1023)),
        (2, "near 1", lambda rng, n: around(rng, n, 1.0, -60, -2)),
        (2, "masses plus one", lambda rng, n: integers(rng, n, 1, 2**40)),
        (1, "quotients of counts", lambda rng, n: quotients(rng, n)),
    ],
    "log1p": [
        (3, "every positive double", lambda rng, n: spread(rng, n, -1074, 1023)),
        (2, "(-1, 0)", lambda rng, n: spread(rng, n, -1074, -1, negative=1.0)),
        (1, "near -1", lambda rng, n: [-1.0 + d for d in spread(rng, n, -53, -2)]),
        (1, "counts", lambda rng, n: integers(rng, n, 0, 2**20)),
    ],
    "asinh": [
        (3, "every double", lambda rng, n: spread(rng, n, -1074, 1023, negative=0.5)),
        (2, "sums of values",
         lambda rng, n: [rng.gauss(0.0, 1.0) * 10.0 ** rng.randint(-3, 6) for _ in range(n)]),
        (1, "near zero", lambda rng, n: spread(rng, n, -60, 0, negative=0.5)),
    ],
    "pow": [
        (3, "x > 0, results over every binade",
         lambda rng, n: _pairs(xs := spread(rng, n, -1074, 1023), powers_reaching(rng, n, xs))),
        (1, "x > 0, y over every binade",
         lambda rng, n: _pairs(spread(rng, n, -30, 30), spread(rng, n, -1074, 1023, negative=0.5))),
        (2, "decay factors in (0, 1) to the powers 1 to 100000",
         lambda rng, n: _pairs(decay_factors(rng, n), integers(rng, n, 1, 100000))),
        (1, "x < 0, integer y",
         lambda rng, n: _pairs(xs := spread(rng, n, -1074, 1023, negative=1.0),
                               powers_reaching(rng, n, xs, integral=True))),
        (1, "x < 0, small integer y",
         lambda rng, n: _pairs(spread(rng, n, -30, 30, negative=1.0),
                               integers(rng, n, -3000, 3000))),
    ],
}


def _pairs(xs, ys):
    return list(zip(xs, ys))


def draw(function, seed, n):
    """n arguments of `function` from `seed`, every draw of DRAWS[function] taking its share:
    the list x, and the list y for pow (None otherwise)."""
    rng = random.Random(f"{function} {seed}")
    draws = DRAWS[function]
    total = sum(weight for weight, _, _ in draws)
    made = []
    for k, (weight, _, make) in enumerate(draws):
        share = n - len(made) if k == len(draws) - 1 else n * weight // total
        made.extend(make(rng, share))
    if function == "pow":
        return [x for x, _ in made], [y for _, y in made]
    return made, None
