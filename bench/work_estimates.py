"""Refits the work estimates of the detaching rule: times every computing method of each class
over a grid of detector sizes through the built module, fits the constants of each estimate's
formula by least squares, and prints them beside the constants in the code.

    PYTHONPATH=<build dir>/stage python3 bench/work_estimates.py [--quick] [--only CLASS ...]

With $ONDREL_TESTING_DIR set (a build directory of scripts/test.sh), the package staged in its
stage/ folder is the one measured. The estimates are the `*_work` functions of src/python/
forest.cpp, online_iforest.cpp, mstream.cpp and feature_sketch.cpp: nanoseconds expected of one
call, read from the detector's sizes, each method's description multiplying it by a scale. With
the GIL a Detach::Long call leaves the interpreter only where its estimate reaches kLongWorkNs
(src/python/binding/detach.hpp), so what an estimate must get right is on which side of that
threshold a call falls.

Each figure is the best of a few rounds of calls on fresh copies of a warmed detector, in ns per
call, the call road included (binding, conversion and result: a few hundred nanoseconds). The fits
weigh relative errors (least squares of (estimate - time) / time), so that the small sizes near
the threshold count as much as the large ones. First the constants of the formula, fitted to the
methods that the code gives the scale 1; then each method's scale, fitted as the factor of the
code's own estimate; last, for how many of the timed sizes the code's estimate puts each method
on the same side of the threshold as its time. Nothing here changes the code: its constants are
changed by hand, when the figures say so on the machines that matter.
"""

import argparse
import math
import os
import random
import sys
import time

if os.environ.get("ONDREL_TESTING_DIR"):
    sys.path.insert(0, os.path.join(os.environ["ONDREL_TESTING_DIR"], "stage"))

try:
    import ondrel
except ImportError:
    sys.exit(__doc__)
from timing import best_seconds  # noqa: E402

# kLongWorkNs of src/python/binding/detach.hpp.
LONG_WORK_NS = 6000.0


# Least squares.


def solve(matrix, vector):
    """The solution of the square linear system matrix x = vector (Gaussian elimination with
    partial pivoting), or None when it is singular."""
    n = len(vector)
    rows = [list(matrix[i]) + [vector[i]] for i in range(n)]
    for col in range(n):
        pivot = max(range(col, n), key=lambda r: abs(rows[r][col]))
        if rows[pivot][col] == 0.0:
            return None
        rows[col], rows[pivot] = rows[pivot], rows[col]
        for r in range(n):
            if r != col:
                factor = rows[r][col] / rows[col][col]
                rows[r] = [a - factor * b for a, b in zip(rows[r], rows[col])]
    return [rows[i][n] / rows[i][i] for i in range(n)]


def relative_fit(samples):
    """The coefficients c minimising the sum of ((c . x - t) / t)^2 over samples (x, t), and the
    root mean square of those relative errors; (None, None) where the terms cannot be told apart."""
    k = len(samples[0][0])
    normal = [[0.0] * k for _ in range(k)]
    right = [0.0] * k
    for x, t in samples:
        scaled = [v / t for v in x]
        for i in range(k):
            right[i] += scaled[i]
            for j in range(k):
                normal[i][j] += scaled[i] * scaled[j]
    coefficients = solve(normal, right)
    if coefficients is None:
        return None, None
    errors = [(sum(c * v for c, v in zip(coefficients, x)) - t) / t for x, t in samples]
    return coefficients, math.sqrt(sum(e * e for e in errors) / len(errors))


# The estimates as the code states them.


class Estimate:
    """One `*_work` function: its formula as a sum of constants times terms of the sizes, the
    constants' values in the code, the methods it serves with their scales, and those whose
    times its constants are fitted to (the ones its comment describes)."""

    def __init__(self, name, source, formula, constants, terms, scales, fitted_to):
        self.name = name
        self.source = source
        self.formula = formula
        # (name, value in the code), in the order of terms' values.
        self.constants = constants
        # sizes -> the term of each constant.
        self.terms = terms
        # method -> the scale of its description (work_of<&estimate>(scale)).
        self.scales = scales
        self.fitted_to = fitted_to

    def of(self, sizes):
        """The code's estimate of the sizes, before a method's scale."""
        return self.of_terms(self.terms(sizes))

    def of_terms(self, terms):
        """The code's estimate from the terms of the sizes."""
        return sum(value * term for (_, value), term in zip(self.constants, terms))


def forest_terms(s):
    depth = s["capacity"].bit_length()
    return [s["trees"] * depth, s["trees"] * depth * s["dims"]]


def oif_terms(s):
    depth = (s["window_size"] // max(s["max_leaf_samples"], 1)).bit_length()
    return [s["trees"] * (depth + 1)]


def record_terms(s):
    return [1.0, s["rows"] * (s["numeric"] + s["categorical"] + 1)]


def learn_terms(s):
    cells = s["buckets"] * (s["rows"] * (s["categorical"] + 1) + s["numeric"])
    return record_terms(s) + [cells * s["new_ticks"]]


def event_terms(s):
    return [s["chains"] * s["depth"], s["value_dims"] + s["presence_dims"]]


ESTIMATES = {
    "Forest": [
        Estimate("score_work", "src/python/forest.cpp",
                 "trees * bit_width(capacity) * (a + b * input_dim * shingle_size)",
                 [("a", 14.0), ("b", 1.0)], forest_terms,
                 {"update": 1.0, "update_and_score": 2.0, "score": 1.0,
                  "displacement_score": 1.0, "attribution": 2.5, "density": 1.0,
                  "near_neighbors": 0.4, "impute": 2.0, "extrapolate": 1.0},
                 ["score"]),
    ],
    "OnlineIForest": [
        Estimate("score_work", "src/python/online_iforest.cpp",
                 "trees * a * (bit_width(window_size / max_leaf_samples) + 1)",
                 [("a", 6.0)], oif_terms,
                 {"update": 3.75, "score": 1.0, "update_and_score": 4.7}, ["score"]),
    ],
    "MStream": [
        Estimate("record_work", "src/python/mstream.cpp",
                 "a + b * num_rows * (numeric_dim + categorical_dim + 1)",
                 [("a", 400.0), ("b", 40.0)], record_terms,
                 {"score": 1.0, "score_detailed": 1.0}, ["score", "score_detailed"]),
        Estimate("learn_work", "src/python/mstream.cpp",
                 "record_work + c * num_buckets * (num_rows * (categorical_dim + 1) + "
                 "numeric_dim) * min(current tick / entries_seen, 1)",
                 [("a", 400.0), ("b", 40.0), ("c", 1.0)], learn_terms,
                 {"update": 1.0, "update_and_score": 1.0, "update_and_score_detailed": 1.0},
                 ["update", "update_and_score", "update_and_score_detailed"]),
    ],
    "FeatureSketch": [
        Estimate("event_work", "src/python/feature_sketch.cpp",
                 "a * chains_per_ensemble * chain_depth + "
                 "b * (value_projection_dims + presence_projection_dims)",
                 [("a", 90.0), ("b", 30.0)], event_terms,
                 {"update": 1.0, "score": 1.0, "update_and_score": 1.0},
                 ["score", "update", "update_and_score"]),
    ],
}


# Detectors over the grid, warmed, with the arguments of each method's calls.


def points(n, dim, seed):
    rnd = random.Random(seed)
    return [[math.sin(t / (7.0 + k)) + 0.1 * rnd.gauss(0.0, 1.0) for k in range(dim)]
            for t in range(n)]


def forest_cases(quick):
    """(sizes, detector, {method: n -> the arguments of n calls}) for each Forest of the grid."""
    trees = (10, 50) if quick else (10, 50, 100)
    capacities = (64, 256) if quick else (64, 256, 1024)
    # (input_dim, shingle_size), shingled internally: 1 to 32 dimensions.
    shapes = ((1, 1), (4, 8)) if quick else ((1, 1), (1, 4), (4, 2), (4, 8))
    for num_trees in trees:
        for capacity in capacities:
            for input_dim, shingle in shapes:
                forest = ondrel.Forest(input_dim, shingle_size=shingle, num_trees=num_trees,
                                       capacity=capacity, seed=42)
                for p in points(2 * capacity, input_dim, seed=7):
                    forest.update(p)
                dims = input_dim * shingle
                sizes = {"trees": num_trees, "capacity": capacity, "dims": dims}

                def base(n, input_dim=input_dim):
                    return [(p,) for p in points(n, input_dim, seed=11)]

                def full(n, dims=dims):
                    return [(p, [0]) for p in points(n, dims, seed=12)]

                calls = {method: base for method in
                         ("update", "update_and_score", "score", "displacement_score",
                          "attribution", "density", "near_neighbors")}
                calls["impute"] = full
                if shingle > 1:
                    calls["extrapolate"] = lambda n: [(1,)] * n
                yield sizes, forest, calls


def oif_cases(quick):
    trees = (8, 32) if quick else (8, 32, 128)
    windows = (256, 2048) if quick else (256, 2048, 16384)
    leaves = (4, 32) if quick else (4, 8, 32)
    for num_trees in trees:
        for window in windows:
            for leaf in leaves:
                forest = ondrel.OnlineIForest(4, num_trees=num_trees, window_size=window,
                                              max_leaf_samples=leaf, seed=42)
                for p in points(window + window // 2, 4, seed=7):
                    forest.update(p)
                sizes = {"trees": num_trees, "window_size": window, "max_leaf_samples": leaf}

                def inputs(n):
                    return [(p,) for p in points(n, 4, seed=11)]

                yield sizes, forest, {m: inputs for m in ("update", "score", "update_and_score")}


def records(n, numeric, categorical, per_tick, start, seed):
    rnd = random.Random(seed)
    return [([rnd.gauss(k % 4, 1.0) for k in range(numeric)],
             [rnd.randrange(20 * (k % 4 + 1)) for k in range(categorical)],
             start + i // per_tick) for i in range(n)]


def mstream_cases(quick):
    rows_grid = (2, 8) if quick else (2, 4, 8)
    buckets_grid = (1024, 8192) if quick else (1024, 8192, 65536)
    # (numeric_dim, categorical_dim): 8 to 64 fields.
    fields = ((4, 4), (32, 32)) if quick else ((4, 4), (16, 16), (32, 32))
    warm_up = 50 if quick else 200
    for rows in rows_grid:
        for buckets in buckets_grid:
            for numeric, categorical in fields:
                # A new tick on every record, where every learned record decays all current
                # counts, and 100 records to a tick, where few do.
                for per_tick in (1, 100):
                    d = ondrel.MStream(numeric, categorical, num_rows=rows, num_buckets=buckets,
                                       seed=42)
                    for record in records(warm_up, numeric, categorical, per_tick, 1, seed=7):
                        d.update(*record)
                    tick = d.current_time()
                    sizes = {"rows": rows, "buckets": buckets, "numeric": numeric,
                             "categorical": categorical,
                             "new_ticks": min(tick / max(d.entries_seen(), 1), 1.0)}

                    # The timed records go on from the warm-up's tick at the same pace.
                    def inputs(n, numeric=numeric, categorical=categorical, per_tick=per_tick,
                               start=tick + (per_tick == 1)):
                        return records(n, numeric, categorical, per_tick, start, seed=11)

                    yield sizes, d, {m: inputs for m in
                                     ("update", "score", "update_and_score", "score_detailed",
                                      "update_and_score_detailed")}


def feature_sketch_cases(quick):
    vocabulary = [f"feature_{k}" for k in range(50)]

    def events(n):
        rnd = random.Random(3)
        return [({name: rnd.random() for name in rnd.sample(vocabulary, 10)},) for _ in range(n)]

    chains_grid = (4, 16) if quick else (4, 8, 16)
    depths = (2, 8) if quick else (2, 4, 8)
    dims = ((16, 16), (64, 64)) if quick else ((16, 16), (64, 16), (64, 64))
    for chains in chains_grid:
        for depth in depths:
            for value_dims, presence_dims in dims:
                sketch = ondrel.FeatureSketch(value_projection_dims=value_dims,
                                              presence_projection_dims=presence_dims,
                                              chains_per_ensemble=chains, chain_depth=depth,
                                              seed=42)
                for (event,) in events(2000):
                    sketch.update(event)
                sizes = {"chains": chains, "depth": depth, "value_dims": value_dims,
                         "presence_dims": presence_dims}
                yield sizes, sketch, {m: events for m in ("update", "score", "update_and_score")}


CASES = {"Forest": forest_cases, "OnlineIForest": oif_cases, "MStream": mstream_cases,
         "FeatureSketch": feature_sketch_cases}


# Timing.


def ns_per_call(detector, method, arguments, budget, rounds):
    """The best of `rounds` rounds of calls on fresh copies, in ns per call: as many calls (their
    arguments from `arguments(n)`) as fill about `budget` seconds, at least 5."""
    once = best_seconds(detector, method, arguments(1), rounds=1)
    count = max(5, min(2000, int(budget / max(once, 1e-7))))
    return best_seconds(detector, method, arguments(count), rounds) / count * 1e9


def measure(name, quick):
    """[(method, sizes, ns)] of every method of every detector of the class's grid."""
    budget, rounds = (0.005, 2) if quick else (0.05, 3)
    timed = []
    for sizes, detector, calls in CASES[name](quick):
        for method, arguments in calls.items():
            timed.append((method, sizes, ns_per_call(detector, method, arguments, budget, rounds)))
    return timed


# Report.


def report(name, timed):
    print(f"== {name}: {len({tuple(sorted(s.items())) for _, s, _ in timed})} sizes")
    for estimate in ESTIMATES[name]:
        print(f"  {estimate.name} ({estimate.source}) = {estimate.formula}")
        own = [(estimate.terms(s), ns) for method, s, ns in timed if method in estimate.fitted_to]
        coefficients, error = relative_fit(own)
        if coefficients is None:
            print("    constants: the timed sizes cannot tell the terms apart")
        else:
            fitted = ", ".join(f"{c} {value:g} -> {fit:.3g}" for (c, value), fit in
                               zip(estimate.constants, coefficients))
            code_errors = [(estimate.of_terms(terms) - t) / t for terms, t in own]
            code_error = math.sqrt(sum(e * e for e in code_errors) / len(code_errors))
            print(f"    constants (code -> fitted), fitted to {', '.join(estimate.fitted_to)}: "
                  f"{fitted}")
            print(f"    rms relative error: the code's {code_error:.0%}, the fitted {error:.0%}")
        print("    method scales (code -> fitted, times the code's estimate); the code's estimate "
              "and the time on one side of the threshold:")
        for method, scale in estimate.scales.items():
            rows = [(s, ns) for m, s, ns in timed if m == method]
            if not rows:
                continue
            ratios = [estimate.of(s) / ns for s, ns in rows]
            fitted_scale = sum(ratios) / sum(r * r for r in ratios)
            agree = sum((scale * estimate.of(s) >= LONG_WORK_NS) == (ns >= LONG_WORK_NS)
                        for s, ns in rows)
            span = f"{min(ns for _, ns in rows):,.0f} to {max(ns for _, ns in rows):,.0f} ns"
            print(f"      {method:<27} {scale:g} -> {fitted_scale:.3g}   "
                  f"same side for {agree} of {len(rows)}   ({span})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="a smaller grid and fewer calls per measurement")
    parser.add_argument("--only", nargs="+", choices=list(CASES), metavar="CLASS",
                        help="only these classes: " + ", ".join(CASES))
    args = parser.parse_args()
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"ondrel {ondrel.__version__} from {os.path.dirname(ondrel.__file__)}, Python "
          f"{sys.version.split()[0]} (GIL {'on' if gil else 'off'}), threshold "
          f"{LONG_WORK_NS:,.0f} ns{', quick' if args.quick else ''}")
    for name in args.only or CASES:
        start = time.perf_counter()
        timed = measure(name, args.quick)
        report(name, timed)
        print(f"  ({time.perf_counter() - start:.0f} s)")


if __name__ == "__main__":
    main()
