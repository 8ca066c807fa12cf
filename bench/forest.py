"""Forest benchmarks: throughput, widths, threads, JSON speed, memory, and rrcf side by side.

    python3 bench/forest.py [--quick] [--rrcf] [--widths-only] [--baseline DIR]

--baseline DIR runs the width table also against another build of the package (a directory
holding an `ondrel` package, e.g. a wheel of an earlier commit unpacked there), the two builds
taking turns case by case in fresh processes so that both meet the same load.

Standard library only, except the optional comparison with the PyPI package `rrcf` (install it
into the interpreter that runs this script, e.g. in a throwaway virtual environment).
"""

import argparse
import math
import os
import random
import sys
import time

import ondrel
from timing import best_seconds, memory_per_detector, print_json_rates, threads_elapsed

WARM_UP = 10_000


def stream(n, dim, seed=1):
    """A seeded signal: a few sines with noise, one point of `dim` values per step."""
    rnd = random.Random(seed)
    points = []
    for t in range(n):
        points.append([math.sin(t / (7.0 + k)) + 0.1 * rnd.gauss(0.0, 1.0) for k in range(dim)])
    return points


def rate(count, seconds):
    return f"{count / seconds:>12,.0f} points/s"


def warmed_forest(dim, **options):
    forest = ondrel.Forest(dim, seed=42, **options)
    for p in stream(WARM_UP, dim, seed=7):
        forest.update(p)
    return forest


def bench_throughput(measured):
    print("== throughput after a warm-up of 10,000 points (one thread, best of 3 rounds)")
    cases = [
        ("input_dim 4, defaults", 4, 4, {}),
        ("input_dim 1, shingle_size 8", 1, 1, {"shingle_size": 8}),
    ]
    for label, dim, point_dim, options in cases:
        forest = warmed_forest(dim, **options)
        points = stream(measured, point_dim, seed=11)
        t_update = best_seconds(forest, "update_and_score", points)
        t_score = best_seconds(forest, "score", points)
        print(f"  {label:<30} update_and_score {rate(measured, t_update)}   "
              f"score {rate(measured, t_score)}")


WIDTH_CASES = [
    # (input_dim, shingle_size): shingled series, then plain multivariate points.
    (1, 4), (1, 8), (1, 16), (1, 32), (1, 48), (1, 64),
    (8, 1), (16, 1), (32, 1), (48, 1),
]

WIDTH_PROBE = """
import json, sys
sys.path.insert(0, {bench_dir!r})
import ondrel
from forest import WARM_UP, stream
from timing import best_seconds
input_dim, shingle, measured, rounds = {input_dim}, {shingle}, {measured}, {rounds}
forest = ondrel.Forest(input_dim, shingle_size=shingle, num_trees=100, capacity=256, seed=42)
for p in stream(WARM_UP, input_dim, seed=7):
    forest.update(p)
points = stream(measured, input_dim, seed=11)
print(json.dumps({{method: measured / best_seconds(forest, method, points, rounds)
                  for method in ("update_and_score", "score")}}))
"""


def width_rates(package_dir, input_dim, shingle, measured, rounds):
    """points/s of both methods for one width, in a fresh interpreter importing package_dir."""
    import json
    import subprocess

    bench_dir = os.path.dirname(os.path.abspath(__file__))
    code = WIDTH_PROBE.format(bench_dir=bench_dir, input_dim=input_dim, shingle=shingle,
                              measured=measured, rounds=rounds)
    env = dict(os.environ)
    env["PYTHONPATH"] = package_dir + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=env).stdout
    return json.loads(out)


def bench_widths(measured, baseline, repeats):
    """Throughput by point width at 100 trees of capacity 256 after 10,000 updates; with a
    baseline build, the two take turns and each figure is the best of its turns."""
    this_dir = os.path.dirname(os.path.dirname(os.path.abspath(ondrel.__file__)))
    builds = [("this", this_dir)] + ([("baseline", baseline)] if baseline else [])
    print("== width table: 100 trees, capacity 256, after 10,000 updates "
          f"(one thread, best of {repeats} x 3 rounds of {measured:,} points)")
    header = "  width (input_dim x shingle)   update_and_score      score"
    if baseline:
        header += "     baseline u&s    baseline score    ratio u&s  ratio score"
    print(header)
    per_point = {}
    for input_dim, shingle in WIDTH_CASES:
        best = {name: {"update_and_score": 0.0, "score": 0.0} for name, _ in builds}
        for _ in range(repeats):
            for name, path in builds:
                rates = width_rates(path, input_dim, shingle, measured, 3)
                for method, value in rates.items():
                    best[name][method] = max(best[name][method], value)
        width = input_dim * shingle
        per_point[(input_dim, shingle)] = best["this"]
        mine = best["this"]
        line = (f"  {width:>3} ({input_dim} x {shingle}){'':<18}"[:32] +
                f"{mine['update_and_score']:>12,.0f}/s {mine['score']:>12,.0f}/s")
        if baseline:
            base = best["baseline"]
            line += (f" {base['update_and_score']:>14,.0f}/s {base['score']:>14,.0f}/s"
                     f" {mine['update_and_score'] / base['update_and_score']:>10.2f}x"
                     f" {mine['score'] / base['score']:>10.2f}x")
        print(line)
    four, wide = per_point.get((1, 4)), per_point.get((1, 32))
    if four and wide:
        print("  cost per point at width 32 (1 x 32) over width 4 (1 x 4): "
              f"update_and_score {four['update_and_score'] / wide['update_and_score']:.2f}x, "
              f"score {four['score'] / wide['score']:.2f}x")


def bench_threads(measured):
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"== score from several threads on one shared forest (GIL {'on' if gil else 'off'})")
    forest = warmed_forest(4)
    points = stream(measured, 4, seed=13)
    for threads in (1, 2, 4):
        def work(own):
            for p in own:
                forest.score(p)

        elapsed = threads_elapsed(work, [points] * threads)
        print(f"  {threads} thread(s): {rate(threads * measured, elapsed)} in total")


def bench_json():
    print("== JSON state of a full default forest (input_dim 4)")
    forest = warmed_forest(4)
    print_json_rates(forest, rounds=5, digits=1)


def bench_memory(full_count):
    print("== memory of default forests with input_dim 4 (resident set of a fresh process)")
    for label, count, updates in (
        ("100 new forests", 100, 0),
        (f"{full_count} forests after 10,000 updates", full_count, WARM_UP),
    ):
        setup = f"from forest import stream\ninputs = stream({updates}, 4, seed=7)"
        each = memory_per_detector("ondrel.Forest(4, seed=i)", setup, count)
        print(f"  {label}: {each:.2f} MB each")


def bench_rrcf(warm_up, measured):
    try:
        import numpy as np
        import rrcf
    except ImportError:
        print("== rrcf: not installed (pip install rrcf), skipped")
        return
    print(f"== the same stream through rrcf: 50 trees of 256 points "
          f"(warm-up {warm_up:,}, measured {measured:,})")
    points = np.array(stream(warm_up + measured, 4, seed=7))
    trees = [rrcf.RCTree() for _ in range(50)]

    def step(index):
        total = 0.0
        for tree in trees:
            if len(tree.leaves) > 256:
                tree.forget_point(index - 256)
            tree.insert_point(points[index], index=index)
            total += tree.codisp(index)
        return total / len(trees)

    for index in range(warm_up):
        step(index)
    start = time.perf_counter()
    for index in range(warm_up, warm_up + measured):
        step(index)
    t_rrcf = time.perf_counter() - start

    forest = ondrel.Forest(4, seed=42)
    plain = points.tolist()
    for p in plain[:warm_up]:
        forest.update_and_score(p)
    start = time.perf_counter()
    for p in plain[warm_up:]:
        forest.update_and_score(p)
    t_ondrel = time.perf_counter() - start
    print(f"  rrcf insert+forget+codisp {rate(measured, t_rrcf)}")
    print(f"  ondrel update_and_score   {rate(measured, t_ondrel)}   "
          f"ratio {t_rrcf / t_ondrel:,.0f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer points per measurement")
    parser.add_argument("--rrcf", action="store_true", help="also run the rrcf comparison")
    parser.add_argument("--widths-only", action="store_true", help="only the width table")
    parser.add_argument("--baseline", metavar="DIR",
                        help="directory holding another build's ondrel package to compare with")
    parser.add_argument("--repeats", type=int, default=3, help="turns per build in the width table")
    args = parser.parse_args()
    measured = 5_000 if args.quick else 20_000
    print(f"ondrel {ondrel.__version__}, Python {sys.version.split()[0]}, pid {os.getpid()}")
    bench_widths(1_000 if args.quick else 3_000, args.baseline, args.repeats)
    if args.widths_only:
        return
    bench_throughput(measured)
    bench_threads(measured)
    bench_json()
    bench_memory(5 if args.quick else 20)
    if args.rrcf:
        bench_rrcf(1_000, 1_000 if args.quick else 2_000)


if __name__ == "__main__":
    main()
