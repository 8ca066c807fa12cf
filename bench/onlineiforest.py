"""OnlineIForest benchmarks: throughput (with Forest.score of the same run as a yardstick),
threads, JSON speed, memory, and river's HalfSpaceTrees side by side.

    python3 bench/onlineiforest.py [--quick] [--river]

Standard library only, except the optional comparison with the PyPI package `river` (install it
into the interpreter that runs this script, e.g. in a throwaway virtual environment).
"""

import argparse
import os
import sys
import time

import ondrel
from timing import best_seconds, memory_per_detector, print_json_rates, threads_elapsed

# The signal and the rate format of the forest's benchmark, beside this file.
from forest import rate, stream

WARM_UP = 10_000


def warmed(cls, dim=4, **options):
    """A detector at its defaults that has learned WARM_UP points (its window is full)."""
    detector = cls(dim, seed=42, **options)
    for p in stream(WARM_UP, dim, seed=7):
        detector.update(p)
    return detector


def bench_throughput(measured):
    print("== throughput after a warm-up of 10,000 points, defaults, input_dim 4 "
          "(one thread, best of 3 rounds)")
    detector = warmed(ondrel.OnlineIForest)
    forest = warmed(ondrel.Forest)
    points = stream(measured, 4, seed=11)
    t_score = best_seconds(detector, "score", points)
    t_update = best_seconds(detector, "update_and_score", points)
    t_forest = best_seconds(forest, "score", points)
    print(f"  OnlineIForest.score            {rate(measured, t_score)}   (target 400,000)")
    print(f"  OnlineIForest.update_and_score {rate(measured, t_update)}   (target 150,000)")
    print(f"  Forest.score (yardstick)       {rate(measured, t_forest)}")


def bench_threads(measured):
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"== score from several threads on one shared detector (GIL {'on' if gil else 'off'})")
    detector = warmed(ondrel.OnlineIForest)
    for threads in (1, 2, 4):
        # Each thread scores its own point objects through its own bound method: without the GIL,
        # threads sharing one list of floats contend on those objects' reference counts, which
        # would measure the interpreter rather than the detector.
        per_thread = [stream(measured, 4, seed=13 + k) for k in range(threads)]

        def work(points):
            score = detector.score
            for p in points:
                score(p)

        elapsed = threads_elapsed(work, per_thread)
        print(f"  {threads} thread(s): {rate(threads * measured, elapsed)} in total")


def bench_json():
    print("== JSON state of a full default detector (input_dim 4)")
    detector = warmed(ondrel.OnlineIForest)
    print_json_rates(detector, rounds=10, digits=2)


def bench_memory(full_count):
    print("== memory of default detectors with input_dim 4 (resident set of a fresh process)")
    window_mb = 2048 * 4 * 4 / 2**20
    for label, count, updates in (
        ("100 new detectors", 100, 0),
        (f"{full_count} detectors after 10,000 updates", full_count, WARM_UP),
    ):
        setup = f"from forest import stream\ninputs = stream({updates}, 4, seed=7)"
        each = memory_per_detector("ondrel.OnlineIForest(4, seed=i)", setup, count)
        print(f"  {label}: {each:.3f} MB each, {each - window_mb:.3f} MB beyond the window's "
              f"{window_mb:.3f} MB of points (target 1 MB)")


def bench_river(measured):
    try:
        from river import anomaly
    except ImportError:
        print("== river: not installed (pip install river), skipped")
        return
    print(f"== the same stream through river's HalfSpaceTrees at its defaults "
          f"(warm-up {WARM_UP:,}, measured {measured:,}; score_one then learn_one)")
    points = stream(WARM_UP + measured, 4, seed=7)
    features = [{f"x{k}": v for k, v in enumerate(p)} for p in points]
    hst = anomaly.HalfSpaceTrees(seed=42)
    for x in features[:WARM_UP]:
        hst.learn_one(x)
    start = time.perf_counter()
    for x in features[WARM_UP:]:
        hst.score_one(x)
        hst.learn_one(x)
    t_river = time.perf_counter() - start

    detector = ondrel.OnlineIForest(4, seed=42)
    for p in points[:WARM_UP]:
        detector.update(p)
    start = time.perf_counter()
    for p in points[WARM_UP:]:
        detector.update_and_score(p)
    t_ondrel = time.perf_counter() - start
    print(f"  river HalfSpaceTrees score_one+learn_one {rate(measured, t_river)}")
    print(f"  ondrel OnlineIForest update_and_score    {rate(measured, t_ondrel)}   "
          f"ratio {t_river / t_ondrel:,.0f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer points per measurement")
    parser.add_argument("--river", action="store_true", help="also run the river comparison")
    args = parser.parse_args()
    measured = 5_000 if args.quick else 20_000
    print(f"ondrel {ondrel.__version__}, Python {sys.version.split()[0]}, pid {os.getpid()}")
    bench_throughput(measured)
    bench_threads(measured)
    bench_json()
    bench_memory(5 if args.quick else 20)
    if args.river:
        bench_river(2_000 if args.quick else 10_000)


if __name__ == "__main__":
    main()
