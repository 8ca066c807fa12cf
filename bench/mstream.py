"""MStream benchmarks: throughput at 100 records per tick and at a new tick on every record,
threads, JSON speed, memory, and river's HalfSpaceTrees side by side.

    python3 bench/mstream.py [--quick] [--river] [--baseline DIR] [--turns N]

--baseline DIR compares the thread section with that build.

Standard library only, except the optional comparison with the PyPI package `river` (install it
into the interpreter that runs this script, e.g. in a throwaway virtual environment).
"""

import random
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
    timing.thread_section(args, thread_rates, measured, "records")
    bench_json()
    bench_memory()
    if args.river:
        bench_river(5_000 if args.quick else 20_000)


if __name__ == "__main__":
    main()
