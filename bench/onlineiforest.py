"""OnlineIForest benchmarks: throughput (with Forest.score of the same run as a yardstick),
threads, JSON speed, memory, and river's HalfSpaceTrees side by side.

    python3 bench/onlineiforest.py [--quick] [--river] [--baseline DIR] [--turns N]

--baseline DIR compares the throughput and the thread section with that build. The river
comparison needs the PyPI package `river`.
"""

import ondrel
import timing
from timing import best_seconds, print_json_rates, rate, stream

WARM_UP = 10_000


def warmed(cls, dim=4, **options):
    """A detector at its defaults that has learned WARM_UP points (its window is full)."""
    detector = cls(dim, seed=42, **options)
    for p in stream(WARM_UP, dim, seed=7):
        detector.update(p)
    return detector


def throughput_rates(measured):
    """points/s after the warm-up, best of 3 rounds."""
    detector = warmed(ondrel.OnlineIForest)
    forest = warmed(ondrel.Forest)
    points = stream(measured, 4, seed=11)
    return {"OnlineIForest.score": measured / best_seconds(detector, "score", points),
            "OnlineIForest.update_and_score":
                measured / best_seconds(detector, "update_and_score", points),
            "Forest.score (yardstick)": measured / best_seconds(forest, "score", points)}


TARGETS = {"OnlineIForest.score": 400_000, "OnlineIForest.update_and_score": 150_000}


def bench_throughput(args, measured):
    print("== throughput after a warm-up of 10,000 points, defaults, input_dim 4 "
          "(one thread, best of 3 rounds)")
    by_build = timing.figures(args, throughput_rates, {"measured": measured})
    for figure in by_build["this"]:
        target = f"   (target {TARGETS[figure]:,})" if figure in TARGETS else ""
        print(f"  {figure}{target}")
        timing.print_builds({label: {figure: values[figure]} for label, values in by_build.items()},
                            lambda values: rate(1, 1 / values[figure]))


def thread_rates(measured):
    return timing.thread_figures(warmed(ondrel.OnlineIForest),
                                 lambda k, n: stream(n, 4, seed=13 + k), measured)


def bench_json():
    print("== JSON state of a full default detector (input_dim 4)")
    detector = warmed(ondrel.OnlineIForest)
    print_json_rates(detector, rounds=10, digits=2)


def bench_memory(full_count):
    print("== memory of default detectors with input_dim 4 (resident set of a fresh process)")
    window_mb = 2048 * 4 * 4 / 2**20
    timing.print_memory("ondrel.OnlineIForest(4, seed=i)",
                        "from timing import stream\ninputs = stream({updates}, 4, seed=7)",
                        (("100 new detectors", 100, 0),
                         (f"{full_count} detectors after 10,000 updates", full_count, WARM_UP)),
                        lambda label, each: f"  {label}: {each:.3f} MB each, "
                                            f"{each - window_mb:.3f} MB beyond the window's "
                                            f"{window_mb:.3f} MB of points (target 1 MB)")


def bench_river(measured):
    river = timing.import_peer("river")
    if river is None:
        return
    print(f"== the same stream through river's HalfSpaceTrees at its defaults "
          f"(warm-up {WARM_UP:,}, measured {measured:,}; score_one then learn_one)")
    points = stream(WARM_UP + measured, 4, seed=7)
    features = [{f"x{k}": v for k, v in enumerate(p)} for p in points]
    t_river = timing.half_space_trees_seconds(river, features, WARM_UP)
    timing.print_against_peer("river HalfSpaceTrees score_one+learn_one", t_river,
                              "ondrel OnlineIForest update_and_score",
                              ondrel.OnlineIForest(4, seed=42), points[:WARM_UP],
                              points[WARM_UP:], "points")


def main():
    args = timing.parse_options(__doc__, river="also run the river comparison")
    measured = 5_000 if args.quick else 20_000
    bench_throughput(args, measured)
    timing.thread_section(args, thread_rates, measured, "points")
    bench_json()
    bench_memory(5 if args.quick else 20)
    if args.river:
        bench_river(2_000 if args.quick else 10_000)


if __name__ == "__main__":
    main()
