"""MStream benchmarks: throughput at 100 records per tick and at a new tick on every record,
a new tick on every record of a heavy-tailed stream, the decay passes, threads, JSON speed,
memory, and river's HalfSpaceTrees side by side.

    python3 bench/mstream.py [--quick] [--river] [--baseline DIR] [--testing DIR]

--baseline DIR times the new tick on every record also with another build of the package (a
directory holding an `ondrel` package, e.g. build/test-<tag>/stage of an earlier commit built by
scripts/test.sh), the two builds taking turns in fresh processes so that both meet the same load.
--testing DIR (default: $ONDREL_TESTING_DIR) is a build directory holding the test-only module
_ondrel_testing (CMake with -DONDREL_TESTS=ON), which times each decay pass; without it that
section is skipped.

Standard library only, except the optional comparison with the PyPI package `river` (install it
into the interpreter that runs this script, e.g. in a throwaway virtual environment).
"""

import argparse
import copy
import json
import math
import os
import random
import subprocess
import sys
import time

import ondrel
from timing import memory_per_detector, print_json_rates, threads_elapsed

NUMERIC = 4
CATEGORICAL = 4


def records(n, per_tick, seed=1, start=1):
    """Seeded records of 4 numeric and 4 categorical fields, `per_tick` records to a tick."""
    rnd = random.Random(seed)
    out = []
    for i in range(n):
        numeric = [rnd.gauss(k, 1.0 + k) for k in range(NUMERIC)]
        categorical = [rnd.randrange(20 * (k + 1)) for k in range(CATEGORICAL)]
        out.append((numeric, categorical, start + i // per_tick))
    return out


def heavy_tailed_records(n, per_tick, seed=1, start=1):
    """Seeded records whose values have heavy tails: lognormal numeric values, and categorical
    values drawn from a Pareto(1.2) distribution modulo 5000, so that a few values recur often
    and many are seen once and then only decay."""
    rnd = random.Random(seed)
    out = []
    for i in range(n):
        numeric = [rnd.lognormvariate(0.0, 1.0) for _ in range(NUMERIC)]
        categorical = [int(rnd.paretovariate(1.2)) % 5000 for _ in range(CATEGORICAL)]
        out.append((numeric, categorical, start + i // per_tick))
    return out


# The streams of the sections at a new tick on every record, by label.
STREAMS = {"bench stream": records, "heavy-tailed stream": heavy_tailed_records}


def rate(count, seconds):
    return f"{count / seconds:>12,.0f} records/s"


def best_seconds(detector, method, stream, rounds=3):
    """The fastest of several rounds, each on a fresh copy of the detector."""
    best = float("inf")
    for _ in range(rounds):
        work = getattr(copy.copy(detector), method)
        start = time.perf_counter()
        for numeric, categorical, tick in stream:
            work(numeric, categorical, tick)
        best = min(best, time.perf_counter() - start)
    return best


def bench_throughput(measured):
    print(
        "== update_and_score at defaults, 4 numeric and 4 categorical fields "
        "(one thread, best of 3 rounds on fresh detectors)"
    )
    for label, per_tick, count in (
        ("100 records per tick", 100, measured),
        # At least 20,000 ticks, so untouched cells decay through the subnormal range.
        ("a new tick on every record", 1, max(measured, 20_000)),
    ):
        detector = ondrel.MStream(NUMERIC, CATEGORICAL, seed=42)
        stream = records(count, per_tick, seed=11)
        t_update = best_seconds(detector, "update_and_score", stream)
        fed = ondrel.MStream(NUMERIC, CATEGORICAL, seed=42)
        for record in stream:
            fed.update(*record)
        later = records(count, per_tick, seed=12, start=stream[-1][2])
        t_score = best_seconds(fed, "score", later[: min(count, 20_000)])
        print(
            f"  {label:<28} update_and_score {rate(count, t_update)}   "
            f"score {rate(min(count, 20_000), t_score)}"
        )


TICK_PROBE = """
import sys
sys.path.insert(0, {bench_dir!r})
import ondrel
from mstream import CATEGORICAL, NUMERIC, STREAMS, best_seconds
stream = STREAMS[{label!r}]({count}, 1, seed=11)
detector = ondrel.MStream(NUMERIC, CATEGORICAL, seed=42)
print({count} / best_seconds(detector, "update_and_score", stream))
"""


def tick_rate(package_dir, label, count):
    """update_and_score records/s at a new tick on every record of the stream `label`, in a
    fresh interpreter importing the package from package_dir."""
    bench_dir = os.path.dirname(os.path.abspath(__file__))
    code = TICK_PROBE.format(bench_dir=bench_dir, label=label, count=count)
    env = dict(os.environ)
    env["PYTHONPATH"] = package_dir + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=env).stdout
    return float(out)


def bench_new_tick_every_record(count, baseline, repeats):
    """update_and_score at a new tick on every record, where every record decays all current
    counts, on both streams; with a baseline build, the two take turns and each figure is the
    best of its turns."""
    this_dir = os.path.dirname(os.path.dirname(os.path.abspath(ondrel.__file__)))
    builds = [("this", this_dir)] + ([("baseline", baseline)] if baseline else [])
    print(f"== update_and_score at a new tick on every record, {count:,} records "
          f"(one thread, fresh processes, best of {repeats} x 3 rounds)")
    for label in STREAMS:
        best = {name: 0.0 for name, _ in builds}
        for _ in range(repeats):
            for name, path in builds:
                best[name] = max(best[name], tick_rate(path, label, count))
        line = f"  {label:<22} this build {best['this']:>10,.0f} records/s"
        if baseline:
            line += (f"   baseline {best['baseline']:>10,.0f} records/s"
                     f"   ratio {best['this'] / best['baseline']:.2f}x")
        print(line)


def current_cells(detector):
    """Every cell of the detector's decaying sketches, in the order the ingest decays them,
    from its JSON state."""
    state = json.loads(detector.to_json())
    cells = list(state["record_counts"]["current"]["count"]["data"])
    for pair in state["numeric_counts"] + state["categorical_counts"]:
        cells += pair["current"]["count"]["data"]
    return cells


def band_limit(factor):
    """The magnitude below which a nonzero cell's product by `factor` may leave the normal
    range, so that the exact passes form it in integer arithmetic."""
    exponent = math.frexp(factor)[1] - 1
    return math.ldexp(1.0, -1022 - exponent)


def bench_decay_passes(testing_dir, count, passes=300):
    """One decay of the current counts after `count` records of each stream, on every pass this
    processor has, against a plain multiply loop over the same cells."""
    if not testing_dir:
        print("== decay passes: no build directory with _ondrel_testing (--testing), skipped")
        return
    sys.path.insert(0, testing_dir)
    import _ondrel_testing

    probe = _ondrel_testing.Probe
    chosen, available = probe.decay_paths()
    alpha = 0.8
    print(f"== one decay of the current counts by alpha {alpha} after {count:,} records at a new "
          f"tick on every record (fastest of {passes} passes; chosen here: {chosen})")
    for label, make in STREAMS.items():
        detector = ondrel.MStream(NUMERIC, CATEGORICAL, seed=42, alpha=alpha)
        for record in make(count, 1, seed=11):
            detector.update(*record)
        cells = current_cells(detector)
        limit = band_limit(alpha)
        band = sum(1 for c in cells if c != 0.0 and abs(c) < limit)
        zeros = sum(1 for c in cells if c == 0.0)
        print(f"  {label}: {len(cells):,} cells, {band:,} in the subnormal band, {zeros:,} zero")
        for path in available:
            seconds, loop = probe.decay_seconds(cells, alpha, path, passes)
            mark = "  (chosen)" if path == chosen else ""
            print(f"    {path:<14}{seconds * 1e6:>8.2f} us   plain multiply loop "
                  f"{loop * 1e6:>6.2f} us   {seconds / loop:>6.2f}x the loop{mark}")


def bench_threads(measured):
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"== score from several threads on one shared detector (GIL {'on' if gil else 'off'})")
    detector = ondrel.MStream(NUMERIC, CATEGORICAL, seed=42)
    warm = records(measured, 100, seed=13)
    for record in warm:
        detector.update(*record)
    stream = records(measured, 100, seed=14, start=warm[-1][2])
    for threads in (1, 2, 4):

        def work(own):
            score = detector.score
            for numeric, categorical, tick in own:
                score(numeric, categorical, tick)

        # Each thread reads its own copy of the records, so that only the detector is shared.
        copies = [[(list(n), list(c), t) for n, c, t in stream] for _ in range(threads)]
        elapsed = threads_elapsed(work, copies)
        print(f"  {threads} thread(s): {rate(threads * measured, elapsed)} in total")


def bench_json():
    print("== JSON state of a fed default detector (4 numeric, 4 categorical)")
    detector = ondrel.MStream(NUMERIC, CATEGORICAL, seed=42)
    for record in records(20_000, 1, seed=15):
        detector.update(*record)
    print_json_rates(detector, rounds=10, digits=2)


def bench_memory():
    print(
        "== memory of a default detector (4 numeric, 4 categorical; resident set of a fresh "
        "process, 200 detectors)"
    )
    each_kb = memory_per_detector("ondrel.MStream(4, 4, seed=i)", "inputs = []", 200) * 1024
    print(f"  {each_kb:,.0f} kB each (the counts alone: 2 x 14,336 doubles = 229 kB)")


def bench_river(measured):
    try:
        from river import anomaly
    except ImportError:
        print("== river: not installed (pip install river), skipped")
        return
    print(
        f"== the same records through river's HalfSpaceTrees on the numeric fields "
        f"(defaults, {measured:,} records, 100 per tick)"
    )
    stream = records(measured, 100, seed=16)
    rows = [{f"x{k}": v for k, v in enumerate(numeric)} for numeric, _, _ in stream]
    model = anomaly.HalfSpaceTrees(seed=42)
    start = time.perf_counter()
    for x in rows:
        model.score_one(x)
        model.learn_one(x)
    t_river = time.perf_counter() - start
    detector = ondrel.MStream(NUMERIC, CATEGORICAL, seed=42)
    start = time.perf_counter()
    for numeric, categorical, tick in stream:
        detector.update_and_score(numeric, categorical, tick)
    t_ondrel = time.perf_counter() - start
    print(f"  river HalfSpaceTrees score_one+learn_one {rate(measured, t_river)}")
    print(
        f"  ondrel MStream update_and_score          {rate(measured, t_ondrel)}   "
        f"ratio {t_river / t_ondrel:,.0f}x"
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer records per measurement")
    parser.add_argument("--river", action="store_true", help="also run the river comparison")
    parser.add_argument("--baseline", metavar="DIR",
                        help="directory holding another build's ondrel package to compare with")
    parser.add_argument("--repeats", type=int, default=3, help="turns per build at a new tick")
    parser.add_argument("--testing", metavar="DIR", default=os.environ.get("ONDREL_TESTING_DIR"),
                        help="build directory holding _ondrel_testing, for the decay passes")
    args = parser.parse_args()
    measured = 5_000 if args.quick else 50_000
    print(f"ondrel {ondrel.__version__}, Python {sys.version.split()[0]}, pid {os.getpid()}")
    bench_throughput(measured)
    bench_new_tick_every_record(max(measured, 20_000), args.baseline, args.repeats)
    bench_decay_passes(args.testing, 40_000)
    bench_threads(measured)
    bench_json()
    bench_memory()
    if args.river:
        bench_river(5_000 if args.quick else 20_000)


if __name__ == "__main__":
    main()
