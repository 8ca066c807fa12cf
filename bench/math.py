"""Math benchmark: per function and argument set, the median nanoseconds per call of ondrel's own
correctly rounded function and of the C library's over the same arguments, and their ratio (the
target: ours within 2x of the C library's). The argument sets are those the detectors make (log2
of masses plus one, log1p of feature counts, pow of a decay factor to the gaps 1 to 1000, asinh of
record values, exp of -x*x/2 in the normal draw, log of uniform draws, exp2 of -elapsed/half_life)
and uniform spreads over each function's domain.

    python3 bench/math.py [--quick] [--rounds N] [--path NAME]

The timing runs in C++ in the test-only module _ondrel_testing (Math.nanoseconds: both functions
over the same buffer, taking turns, each round a loop of independent calls whose results are
stored), found in the build directory $ONDREL_TESTING_DIR (CMake with -DONDREL_TESTS=ON, as
scripts/test.sh builds it). Ours are the entry points the detectors call, which take the fastest
processor path here, or with --path the functions of the named path (plain, fma) called directly.

Standard library only.
"""

import argparse
import array
import math
import os
import platform
import random
import sys


def binades(rng, n, low, high, negative=False):
    """Doubles with binades 2^low to 2^high equally likely (normal ones only)."""
    sign = (lambda: -1.0 if rng.random() < 0.5 else 1.0) if negative else (lambda: 1.0)
    return [sign() * math.ldexp(rng.uniform(1.0, 2.0), rng.randint(low, high)) for _ in range(n)]


def argument_sets(n, seed=1):
    """(function, what, x, y or None) for every row of the benchmark."""
    rng = random.Random(seed)
    masses = [float(rng.randint(0, 4095) if rng.random() < 0.9 else rng.randint(0, 2**30)) + 1.0
              for _ in range(n)]
    alphas = [rng.choice((0.5, 0.8, 0.9, 0.99)) for _ in range(n)]
    gaps = [float(rng.randint(1, 1000)) for _ in range(n)]
    spread_x = binades(rng, n, -60, 60)
    return [
        ("exp", "-x*x/2, x in (0, 3.7): the normal draw",
         [-x * x / 2.0 for x in (rng.uniform(0.0, 3.7) for _ in range(n))], None),
        ("exp", "uniform over (-745, 709)", [rng.uniform(-745.0, 709.0) for _ in range(n)], None),
        ("exp2", "-elapsed/half_life: decay factors",
         [-rng.randint(0, 5000) / rng.choice((1.0, 7.0, 20.0, 2048.0)) for _ in range(n)], None),
        ("exp2", "uniform over (-1074, 1023)",
         [rng.uniform(-1074.0, 1023.0) for _ in range(n)], None),
        ("log", "uniform draws in (0, 1)", [rng.random() or 0.5 for _ in range(n)], None),
        ("log", "binades 2^-1022 to 2^1023", binades(rng, n, -1022, 1023), None),
        ("log2", "masses plus one", masses, None),
        ("log2", "binades 2^-1022 to 2^1023", binades(rng, n, -1022, 1023), None),
        ("log1p", "feature counts 0 to 100", [float(rng.randint(0, 100)) for _ in range(n)], None),
        ("log1p", "binades 2^-60 to 2^60", binades(rng, n, -60, 60), None),
        ("asinh", "record values: normal, scaled 10^-3 to 10^4",
         [rng.gauss(0.0, 1.0) * 10.0 ** rng.randint(-3, 4) for _ in range(n)], None),
        ("asinh", "binades 2^-60 to 2^60, both signs", binades(rng, n, -60, 60, True), None),
        ("pow", "decay factor to the gaps 1 to 1000", alphas, gaps),
        ("pow", "x over 2^-60 to 2^60, finite results", spread_x,
         [rng.uniform(-1000.0, 1000.0) / max(abs(math.log2(x)), 1.0) for x in spread_x]),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer arguments per set")
    parser.add_argument("--rounds", type=int, default=11, help="timed rounds of each function")
    parser.add_argument("--path", help="time this processor path's functions (plain, fma) instead "
                                       "of the entry points")
    args = parser.parse_args()
    testing_dir = os.environ.get("ONDREL_TESTING_DIR")
    if not testing_dir:
        sys.exit("bench/math.py needs $ONDREL_TESTING_DIR: a build directory with _ondrel_testing")
    sys.path.insert(0, testing_dir)
    import _ondrel_testing

    n = 20_000 if args.quick else 200_000
    chosen, available = _ondrel_testing.Math.paths()
    if args.path is not None and args.path not in available:
        sys.exit(f"no {args.path} path here: the math runs on {', '.join(available)}")
    print(f"Python {sys.version.split()[0]}, {platform.machine()}, {platform.libc_ver()[0]} "
          f"{platform.libc_ver()[1]}, pid {os.getpid()}")
    timed = (f"the {args.path} path" if args.path is not None
             else f"the entry points, on the {chosen} path")
    print(f"== ondrel: {timed} (paths here: {', '.join(available)})")
    print(f"== median ns per call over {n:,} arguments, {args.rounds} rounds taking turns")
    print(f"  {'function':<8} {'arguments':<46} {'ondrel':>8} {'C lib':>8} {'ratio':>7}")
    worst = {}
    for function, what, x, y in argument_sets(n):
        data_y = array.array("d", y).tobytes() if y is not None else None
        ours, c_library = _ondrel_testing.Math.nanoseconds(
            function, array.array("d", x).tobytes(), data_y, args.rounds, args.path)
        ratio = ours / c_library
        worst[function] = max(worst.get(function, 0.0), ratio)
        print(f"  {function:<8} {what:<46} {ours:>8.2f} {c_library:>8.2f} {ratio:>6.2f}x")
    over = [f"{f} {r:.2f}x" for f, r in worst.items() if r > 2.0]
    print("  within 2x of the C library: " + ("every function" if not over else
                                              "all but " + ", ".join(over)))


if __name__ == "__main__":
    main()
