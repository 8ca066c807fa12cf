"""Forest benchmarks: throughput, widths, threads, JSON speed, memory, and rrcf side by side.

    python3 bench/forest.py [--quick] [--rrcf] [--widths-only] [--baseline DIR] [--turns N]

The width table runs each case in fresh interpreters, --turns of them; --baseline DIR compares
the width table and the thread section with that build. The rrcf comparison needs the PyPI
package `rrcf`.
"""

import time

import ondrel
import timing
from timing import best_seconds, print_json_rates, rate, stream

WARM_UP = 10_000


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


def width_rates(input_dim, shingle, measured, rounds):
    """points/s of both methods for one width (run in a fresh interpreter per case)."""
    forest = ondrel.Forest(input_dim, shingle_size=shingle, num_trees=100, capacity=256, seed=42)
    for p in stream(WARM_UP, input_dim, seed=7):
        forest.update(p)
    points = stream(measured, input_dim, seed=11)
    return {method: measured / best_seconds(forest, method, points, rounds)
            for method in ("update_and_score", "score")}


def bench_widths(args, measured):
    """Throughput by point width at 100 trees of capacity 256 after 10,000 updates; with a
    baseline build, the two take turns and each figure is the best of its turns."""
    print("== width table: 100 trees, capacity 256, after 10,000 updates "
          f"(one thread, best of {args.turns} x 3 rounds of {measured:,} points)")
    header = "  width (input_dim x shingle)   update_and_score      score"
    if args.baseline:
        header += "     baseline u&s    baseline score    ratio u&s  ratio score"
    print(header)
    per_point = {}
    for input_dim, shingle in WIDTH_CASES:
        options = {"input_dim": input_dim, "shingle": shingle, "measured": measured, "rounds": 3}
        best = timing.figures(args, width_rates, options, fresh=True)
        width = input_dim * shingle
        per_point[(input_dim, shingle)] = mine = best["this"]
        line = (f"  {width:>3} ({input_dim} x {shingle}){'':<18}"[:32] +
                f"{mine['update_and_score']:>12,.0f}/s {mine['score']:>12,.0f}/s")
        if args.baseline:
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


def thread_rates(measured):
    return timing.thread_figures(warmed_forest(4), lambda k, n: stream(n, 4, seed=13 + k),
                                 measured)


def bench_json():
    print("== JSON state of a full default forest (input_dim 4)")
    forest = warmed_forest(4)
    print_json_rates(forest, rounds=5, digits=1)


def bench_memory(full_count):
    print("== memory of default forests with input_dim 4 (resident set of a fresh process)")
    timing.print_memory("ondrel.Forest(4, seed=i)",
                        "from timing import stream\ninputs = stream({updates}, 4, seed=7)",
                        (("100 new forests", 100, 0),
                         (f"{full_count} forests after 10,000 updates", full_count, WARM_UP)),
                        lambda label, each: f"  {label}: {each:.2f} MB each")


def bench_rrcf(warm_up, measured):
    rrcf = timing.import_peer("rrcf")
    if rrcf is None:
        return
    import numpy as np  # rrcf's own dependency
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

    plain = points.tolist()
    timing.print_against_peer("rrcf insert+forget+codisp", t_rrcf, "ondrel update_and_score",
                              ondrel.Forest(4, seed=42), plain[:warm_up], plain[warm_up:],
                              "points")


def main():
    args = timing.parse_options(__doc__, rrcf="also run the rrcf comparison",
                                widths_only="only the width table")
    measured = 5_000 if args.quick else 20_000
    bench_widths(args, 1_000 if args.quick else 3_000)
    if args.widths_only:
        return
    bench_throughput(measured)
    timing.thread_section(args, thread_rates, measured, "points")
    bench_json()
    bench_memory(5 if args.quick else 20)
    if args.rrcf:
        bench_rrcf(1_000, 1_000 if args.quick else 2_000)


if __name__ == "__main__":
    main()
