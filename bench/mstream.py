"""MStream benchmarks: throughput at 100 records per tick and at a new tick on every record,
a new tick on every record of a heavy-tailed stream, each record method, the decay passes,
threads, JSON speed, memory, and river's HalfSpaceTrees side by side.

    python3 bench/mstream.py [--quick] [--river] [--baseline DIR] [--turns N]

--baseline DIR compares the new tick on every record of both streams, each record method and the
thread section with that build. The decay passes are timed by the test-only module _ondrel_testing, found in the
build directory $ONDREL_TESTING_DIR (CMake with -DONDREL_TESTS=ON, as scripts/test.sh builds
it); without it that section is skipped.

Standard library only, except the optional comparison with the PyPI package `river` (install it
into the interpreter that runs this script, e.g. in a throwaway virtual environment).
"""

import json
import math
import os
import random
import sys
import time

import ondrel
import timing
from timing import best_seconds, memory_per_detector, print_json_rates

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


def tick_rates(count):
    """update_and_score records/s at a new tick on every record, where every record decays all
    current counts, on each stream."""
    rates = {}
    for label, make in STREAMS.items():
        detector = ondrel.MStream(NUMERIC, CATEGORICAL, seed=42)
        rates[label] = count / best_seconds(detector, "update_and_score", make(count, 1, seed=11))
    return rates


def bench_new_tick_every_record(args, count):
    print(f"== update_and_score at a new tick on every record, {count:,} records (one thread, "
          f"fresh interpreters, best of {args.turns} turns x 3 rounds)")
    print_rates(timing.figures(args, tick_rates, {"count": count}, fresh=True), STREAMS)


def print_rates(by_build, labels):
    """Each figure of `labels` in records/s, under its label, one line per build."""
    for label in labels:
        print(f"  {label}")
        timing.print_builds({build: {label: values[label]} for build, values in by_build.items()},
                            lambda values: f"{values[label]:>12,.0f} records/s")


# The record methods of the operations section, each timed on a detector fed the same stream.
RECORD_METHODS = ("update", "score", "update_and_score", "score_detailed",
                  "update_and_score_detailed")


def operation_rates(count):
    """records/s of each record method at 100 records per tick, on a detector fed `count`
    records first."""
    fed = ondrel.MStream(NUMERIC, CATEGORICAL, seed=42)
    for record in records(count, 100, seed=17):
        fed.update(*record)
    later = records(count, 100, seed=18, start=fed.current_time())
    return {method: count / best_seconds(fed, method, later) for method in RECORD_METHODS}


def bench_operations(args, count):
    print(f"== each record method at 100 records per tick, {count:,} records after as many "
          f"(one thread, fresh interpreters, best of {args.turns} turns x 3 rounds)")
    print_rates(timing.figures(args, operation_rates, {"count": count}, fresh=True),
                RECORD_METHODS)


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


def bench_decay_passes(count, passes=300):
    """One decay of the current counts after `count` records of each stream, on every pass this
    processor has, against a plain multiply loop over the same cells."""
    testing_dir = os.environ.get("ONDREL_TESTING_DIR")
    if not testing_dir:
        print("== decay passes: no build directory with _ondrel_testing ($ONDREL_TESTING_DIR), "
              "skipped")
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


def thread_rates(measured):
    detector = ondrel.MStream(NUMERIC, CATEGORICAL, seed=42)
    warm = records(measured, 100, seed=13)
    for record in warm:
        detector.update(*record)
    return timing.thread_figures(
        detector, lambda k, n: records(n, 100, seed=14 + k, start=warm[-1][2]), measured)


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
    args = timing.parse_options(__doc__, river="also run the river comparison")
    measured = 5_000 if args.quick else 50_000
    bench_throughput(measured)
    bench_new_tick_every_record(args, max(measured, 20_000))
    bench_operations(args, measured)
    bench_decay_passes(40_000)
    timing.thread_section(args, thread_rates, measured, "records")
    bench_json()
    bench_memory()
    if args.river:
        bench_river(5_000 if args.quick else 20_000)


if __name__ == "__main__":
    main()
