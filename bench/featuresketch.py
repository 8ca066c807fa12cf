"""FeatureSketch benchmarks: throughput, threads, JSON speed, memory, and river's HalfSpaceTrees
side by side.

    python3 bench/featuresketch.py [--quick] [--river] [--against DIR ...]

`--against DIR` measures the throughput of this build and of the ondrel package in DIR (another
build, such as one of an earlier commit) side by side: fresh interpreters take turns, so that the
machine's load falls on every build alike, and the best round of each is shown.

Standard library only, except the optional comparison with the PyPI package `river` (install it
into the interpreter that runs this script, e.g. in a throwaway virtual environment).
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time

import ondrel
from timing import best_seconds, memory_per_detector, print_json_rates, threads_elapsed

WARM_UP = 10_000
VOCABULARY = [f"feature_{k}" for k in range(50)]


def events(n, seed=1, width=10):
    """Seeded events of `width` distinct features drawn from a vocabulary of 50, as dicts with
    values in [0, 1) (the range river's HalfSpaceTrees expects by default)."""
    rnd = random.Random(seed)
    return [{name: rnd.random() for name in rnd.sample(VOCABULARY, width)} for _ in range(n)]


def warmed(**options):
    detector = ondrel.FeatureSketch(seed=42, **options)
    for event in events(WARM_UP, seed=7):
        detector.update(event)
    return detector


def rate(count, seconds):
    return f"{count / seconds:>12,.0f} events/s"


def bench_throughput(measured):
    print("== throughput at defaults after a warm-up of 10,000 events of 10 features "
          "(one thread, best of 3 rounds)")
    detector = warmed()
    for label, stream in (
        ("dicts", events(measured, seed=11)),
        ("pair lists", [list(event.items()) for event in events(measured, seed=11)]),
    ):
        t_update = best_seconds(detector, "update_and_score", stream)
        t_score = best_seconds(detector, "score", stream)
        t_learn = best_seconds(detector, "update", stream)
        print(f"  {label:<11} update_and_score {rate(measured, t_update)}   "
              f"score {rate(measured, t_score)}   update {rate(measured, t_learn)}")


def throughput_rates(measured):
    """The dict-event rates of the three methods at defaults after the warm-up, best of 3."""
    detector = warmed()
    stream = events(measured, seed=11)
    return {method: measured / best_seconds(detector, method, stream)
            for method in ("update_and_score", "score", "update")}


def bench_side_by_side(builds, measured, turns=3):
    print(f"== side by side: dict events at defaults, one thread, best of {turns} turns of 3 "
          f"rounds, each turn a fresh interpreter per build")
    script = os.path.abspath(__file__)
    best = {build: {} for build in builds}
    for _ in range(turns):
        for build in builds:
            env = dict(os.environ, PYTHONPATH=build)
            out = subprocess.run([sys.executable, script, "--rates", str(measured)], env=env,
                                 capture_output=True, text=True, check=True).stdout
            for method, value in json.loads(out).items():
                best[build][method] = max(best[build].get(method, 0.0), value)
    for build in builds:
        rates = best[build]
        print(f"  {build}\n    update_and_score {rate(1, 1 / rates['update_and_score'])}   "
              f"score {rate(1, 1 / rates['score'])}   update {rate(1, 1 / rates['update'])}")


def bench_threads(measured):
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"== score from several threads on one shared detector (GIL {'on' if gil else 'off'})")
    detector = warmed()
    for threads in (1, 2, 4):
        # Each thread scores its own event objects through its own bound method: without the GIL,
        # threads sharing one list of dicts contend on those objects' reference counts, which
        # would measure the interpreter rather than the detector.
        per_thread = [events(measured, seed=13 + k) for k in range(threads)]

        def work(stream):
            score = detector.score
            for event in stream:
                score(event)

        elapsed = threads_elapsed(work, per_thread)
        print(f"  {threads} thread(s): {rate(threads * measured, elapsed)} in total")


def bench_json():
    print("== JSON state of a default detector after the warm-up")
    detector = warmed()
    print_json_rates(detector, rounds=3, digits=1)


def bench_memory():
    print("== memory of default detectors (two ensembles of 524,288 cells; resident set of a "
          "fresh process)")
    for label, count, updates in (("10 new detectors", 10, 0),
                                  ("5 detectors after 10,000 updates", 5, WARM_UP)):
        setup = f"from featuresketch import events\ninputs = events({updates}, seed=7)"
        each = memory_per_detector("ondrel.FeatureSketch(seed=i)", setup, count)
        print(f"  {label}: {each:.2f} MB each")


def bench_river(warm_up, measured):
    try:
        from river import anomaly
    except ImportError:
        print("== river: not installed (pip install river), skipped")
        return
    print(f"== the same dict events through river's HalfSpaceTrees at its defaults "
          f"(score_one then learn_one; warm-up {warm_up:,}, measured {measured:,})")
    stream = events(warm_up + measured, seed=7)
    trees = anomaly.HalfSpaceTrees(seed=42)
    for event in stream[:warm_up]:
        trees.score_one(event)
        trees.learn_one(event)
    start = time.perf_counter()
    for event in stream[warm_up:]:
        trees.score_one(event)
        trees.learn_one(event)
    t_river = time.perf_counter() - start

    detector = ondrel.FeatureSketch(seed=42)
    for event in stream[:warm_up]:
        detector.update_and_score(event)
    start = time.perf_counter()
    for event in stream[warm_up:]:
        detector.update_and_score(event)
    t_ondrel = time.perf_counter() - start
    print(f"  river HalfSpaceTrees       {rate(measured, t_river)}")
    print(f"  ondrel update_and_score    {rate(measured, t_ondrel)}   "
          f"ratio {t_river / t_ondrel:,.1f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer events per measurement")
    parser.add_argument("--river", action="store_true", help="also run the river comparison")
    parser.add_argument("--against", action="append", default=[], metavar="DIR",
                        help="also measure the ondrel package in DIR, side by side")
    parser.add_argument("--rates", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rates:
        print(json.dumps(throughput_rates(args.rates)))
        return
    measured = 5_000 if args.quick else 20_000
    print(f"ondrel {ondrel.__version__}, Python {sys.version.split()[0]}, pid {os.getpid()}")
    bench_throughput(measured)
    if args.against:
        this = os.path.dirname(os.path.dirname(os.path.abspath(ondrel.__file__)))
        bench_side_by_side([this] + args.against, measured)
    bench_threads(measured)
    bench_json()
    bench_memory()
    if args.river:
        bench_river(2_000, 5_000 if args.quick else 10_000)


if __name__ == "__main__":
    main()
