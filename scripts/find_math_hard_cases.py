"""Finds arguments of exp, exp2, log, log2, log1p, asinh and pow whose exact value lies extremely
close to a midpoint between two doubles, where a result that is almost right rounds the wrong way,
and writes the hardest of each function to tests/math/hard_cases.txt.

The exact value is taken at 200 bits (MPFR through gmpy2) and its distance to the nearest
midpoint measured in units of the last place of the double result. Candidates: families whose
series put the value near a midpoint by construction (exp(x) = 1 + x + x^2/2 + ... for x = j 2^-53,
log(1 + x) = x - x^2/2 + ... for x near tiny powers of two and near 1, asinh(x) = x - x^3/6 + ...,
powers of small integers and decimal powers, x^2 and x^3 with exact ties), then millions of drawn
arguments (tests/math/arguments.py) on every core, keeping the hardest of each.

    python3 scripts/find_math_hard_cases.py [--drawn 2000000] [--keep 300] [--seed 1]"""

import argparse
import concurrent.futures
import heapq
import math
import os
import sys

import gmpy2

sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"),
                os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "math")]
import arguments  # noqa: E402
import correctly_rounded  # noqa: E402

WIDE = gmpy2.context(precision=200, emin=-100000, emax=100000)
DOWN = gmpy2.context(precision=53, emin=-1073, emax=1024, subnormalize=True,
                     round=gmpy2.RoundDown)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "math",
                   "hard_cases.txt")


def exact(function, x, y):
    return getattr(WIDE, function)(x, y) if function == "pow" else getattr(WIDE, function)(x)


def distance(function, x, y=None):
    """The distance of the exact value to the nearest midpoint between doubles, in units of the
    last place (0 for a tie, 0.5 for a value that is a double), or None where the result is not a
    finite nonzero double."""
    value = exact(function, x, y)
    if not gmpy2.is_finite(value) or gmpy2.is_zero(value):
        return None
    magnitude = WIDE.abs(value)
    if magnitude > 1.7976931348623157e308:
        return None
    low = DOWN.add(magnitude, 0)  # the double at or below it
    ulp = gmpy2.mpfr(2.0) ** max(gmpy2.get_exp(low) - 53, -1074) if low else gmpy2.mpfr(2.0**-1074)
    fraction = WIDE.div(WIDE.sub(magnitude, low), ulp)
    return float(WIDE.abs(WIDE.sub(fraction, 0.5)))


def families():
    """(function, x, y) of the constructed candidates."""
    for j in range(1, 4000):
        for k in (53, 54, 55, 56):
            yield "exp", j * 2.0**-k, None
            yield "exp", -j * 2.0**-k, None
            yield "exp2", j * 2.0**-k, None
            yield "exp2", -j * 2.0**-k, None
    for j in range(1, 4000):
        for sign in (1.0, -1.0):
            yield "log", 1.0 + sign * j * 2.0**-52, None
            yield "log2", 1.0 + sign * j * 2.0**-52, None
            yield "log1p", sign * j * 2.0**-52, None
    for k in range(20, 80):
        for j in range(0, 400):
            for sign in (1.0, -1.0):
                x = sign * 2.0**-k * (1.0 + j * 2.0**-52)
                yield "log1p", x, None
                yield "asinh", x, None
                yield "log1p", sign * 2.0**-k * (1.0 - j * 2.0**-53), None
                yield "asinh", sign * 2.0**-k * (1.0 - j * 2.0**-53), None
    for base in (3.0, 5.0, 6.0, 7.0, 10.0, 0.1, 0.2, 0.8, 0.9, 0.99, 1.5):
        for n in range(1, 1100):
            yield "pow", base, float(n)
            yield "pow", -base, float(n)
    for a in range(94906267, 94906267 + 6000, 2):
        yield "pow", a * 2.0**-26, 2.0
    for a in range(2**17 + 1, 2**17 + 6000, 2):
        yield "pow", a * 2.0**-17, 3.0


def hardest_of(candidates, keep):
    """The `keep` hardest (distance, function, x, y) of each function among the candidates."""
    best, ties, seen = {}, {}, set()
    for function, x, y in candidates:
        if (function, x, y) in seen:  # draws near a point repeat it
            continue
        seen.add((function, x, y))
        d = distance(function, x, y)
        if d is None or d == 0.5:
            continue
        heap = best.setdefault(function, [])
        item = (-d, x, -1.0 if y is None else y)
        if d == 0.0:  # a tie, kept beside the heap of the nearest (pow has thousands)
            if len(ties.setdefault(function, [])) < keep:
                ties[function].append(item)
        elif len(heap) < keep:
            heapq.heappush(heap, item)
        elif item > heap[0]:
            heapq.heapreplace(heap, item)
    return {f: [(-d, f, x, None if f != "pow" else y) for d, x, y in heap + ties.get(f, [])]
            for f, heap in best.items()}


def drawn_chunk(function, seed, index, n, keep):
    x, y = arguments.draw(function, f"hard {seed}.{index}", n)
    ys = y if y is not None else [None] * len(x)
    return hardest_of(((function, a, b) for a, b in zip(x, ys)), keep)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--drawn", type=int, default=2_000_000, help="drawn arguments a function")
    parser.add_argument("--keep", type=int, default=300, help="cases kept per function")
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    found = {f: [] for f in correctly_rounded.FUNCTIONS}
    for function, cases in hardest_of(families(), 2 * options.keep).items():
        found[function] += cases
    chunk = 100_000
    with concurrent.futures.ProcessPoolExecutor(os.cpu_count()) as pool:
        jobs = [pool.submit(drawn_chunk, function, options.seed, index,
                            min(chunk, options.drawn - start), 2 * options.keep)
                for function in correctly_rounded.FUNCTIONS
                for index, start in enumerate(range(0, options.drawn, chunk))]
        for job in jobs:
            for function, cases in job.result().items():
                found[function] += cases
    with open(OUT, "w") as out:
        out.write("# Arguments whose exact value lies closest to a midpoint between two doubles,\n"
                  "# per function the hardest first: function, x (and y), the distance to the\n"
                  "# midpoint in units of the last place. Written by "
                  "scripts/find_math_hard_cases.py.\n")
        for function in correctly_rounded.FUNCTIONS:
            unique = sorted({(x, y): d for d, _, x, y in found[function]}.items(),
                            key=lambda item: item[1])
            # Exact ties (pow's) are many: a third of the table at most, the rest the nearest.
            ties = [case for case in unique if case[1] == 0.0][: options.keep // 3]
            ranked = ties + [case for case in unique if case[1] > 0.0][: options.keep - len(ties)]
            for (x, y), d in ranked:
                given = x.hex() if y is None else f"{x.hex()} {y.hex()}"
                scale = f"2^{math.log2(d):.1f}" if d > 0 else "0 (a tie)"
                out.write(f"{function} {given} {scale}\n")
            print(f"{function}: {len(ranked)} cases, the hardest at {ranked[0][1]:.3g} ulp, "
                  f"the easiest kept at {ranked[-1][1]:.3g}")


if __name__ == "__main__":
    main()
