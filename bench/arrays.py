"""Arrays against lists: each class's common call on the rows of a 2-D numpy array, the way a
numpy or pandas user feeds a stream (`for row in X: detector.update_and_score(row)`), beside the
same values as lists, and Forest.score on the rows of array.array.

    python3 bench/arrays.py [--quick] [--baseline DIR] [--turns N]

Both inputs of a row are timed in the same rounds, taking turns, on fresh copies of one warmed
detector; each figure is the best of its rounds. --baseline DIR measures the same rows with that
build too, both builds in fresh interpreters taking turns. Target: an array's row within 1.15x of
the list's call time, and a list no slower than with the build before.

Needs numpy in the interpreter that runs it (the array.array row does not).
"""

import array
import copy
import random
import time

import ondrel
import timing
from timing import stream

try:
    import numpy
except ImportError:
    numpy = None

ROUNDS = 5
WARM_UP = 2_000


def warmed(cls, *shape, **options):
    detector = cls(*shape, seed=42, **options)
    for point in stream(WARM_UP, 4, seed=7):
        if cls is ondrel.MStream:
            detector.update(point, [0, 1, 2, 3], 1)
        else:
            detector.update(point)
    return detector


def mstream_records(n, seed=11):
    """Records of 4 numeric and 4 categorical fields, 100 to a tick, after the warm-up's tick."""
    rnd = random.Random(seed)
    numeric = [[rnd.gauss(k, 1.0 + k) for k in range(4)] for _ in range(n)]
    categorical = [[rnd.randrange(20 * (k + 1)) for k in range(4)] for _ in range(n)]
    ticks = [2 + i // 100 for i in range(n)]
    return numeric, categorical, ticks


def rows_by_input(measured):
    """{row label: (detector, method, {input: call arguments})}, each input holding the same
    values: lists, and the rows of a numpy array (or of array.array)."""
    points = stream(measured, 4, seed=11)
    as_rows = list(numpy.array(points)) if numpy else None
    rows = {}
    for label, cls, method in (("Forest(4) update_and_score", ondrel.Forest, "update_and_score"),
                               ("Forest(4) score", ondrel.Forest, "score"),
                               ("OnlineIForest(4) update_and_score", ondrel.OnlineIForest,
                                "update_and_score")):
        inputs = {"list": [(p,) for p in points]}
        if numpy:
            inputs["numpy"] = [(p,) for p in as_rows]
        rows[label] = (warmed(cls, 4), method, inputs)
    numeric, categorical, ticks = mstream_records(measured)
    inputs = {"list": list(zip(numeric, categorical, ticks))}
    if numpy:
        inputs["numpy"] = list(zip(numpy.array(numeric),
                                   numpy.array(categorical, dtype=numpy.int64), ticks))
    rows["MStream(4, 4) update_and_score, 100 records a tick"] = (
        warmed(ondrel.MStream, 4, 4), "update_and_score", inputs)
    rows["Forest(4) score, array.array('d') rows"] = (
        warmed(ondrel.Forest, 4), "score",
        {"list": [(p,) for p in points], "array": [(array.array("d", p),) for p in points]})
    return rows


def array_figures(measured):
    """Calls per second of every row and input, "row | input" each, the inputs of a row taking
    turns round by round."""
    best = {}
    for label, (detector, method, inputs) in rows_by_input(measured).items():
        for _ in range(ROUNDS):
            for name, calls in inputs.items():
                work = getattr(copy.copy(detector), method)
                start = time.perf_counter()
                timing.call_each(work, calls)
                seconds = time.perf_counter() - start
                key = f"{label} | {name}"
                best[key] = max(best.get(key, 0.0), len(calls) / seconds)
    return best


def print_table(by_build):
    print(f"  {'call':<52}{'build':<10}{'list us':>9}{'array us':>10}{'array / list':>14}")
    labels = dict.fromkeys(key.split(" | ")[0] for key in by_build["this"])
    for label in labels:
        for build, figures in by_build.items():
            inputs = {key.split(" | ")[1]: 1e6 / rate for key, rate in figures.items()
                      if key.split(" | ")[0] == label}
            other = next((name for name in inputs if name != "list"), None)
            line = f"  {label:<52}{build:<10}{inputs['list']:>9.2f}"
            if other:
                line += f"{inputs[other]:>10.2f}{inputs[other] / inputs['list']:>13.2f}x"
            print(line)
        if "baseline" in by_build:
            this, base = by_build["this"], by_build["baseline"]
            key = f"{label} | list"
            print(f"  {'':<52}{'list, this / baseline time':<26}{base[key] / this[key]:>9.2f}x")


def main():
    args = timing.parse_options(__doc__)
    if numpy is None:
        print("numpy is not installed: only the array.array row is measured")
    measured = 5_000 if args.quick else 20_000
    print(f"== {measured:,} calls a round, best of {ROUNDS} rounds, inputs taking turns")
    print_table(timing.figures(args, array_figures, {"measured": measured}))


if __name__ == "__main__":
    main()
