"""FeatureSketch benchmarks: throughput, threads, JSON speed, memory, and river's HalfSpaceTrees
side by side.

    python3 bench/featuresketch.py [--quick] [--river] [--baseline DIR] [--turns N]

--baseline DIR compares the throughput and the thread section with that build. The river
comparison needs the PyPI package `river`.
"""

import random

import ondrel
import timing
from timing import best_seconds, print_json_rates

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


def throughput_rates(measured):
    """events/s of the three methods at defaults after the warm-up, best of 3 rounds, for dict
    events and for the same events as pair lists."""
    detector = warmed()
    dicts = events(measured, seed=11)
    out = {}
    for form, stream in (("dicts", dicts), ("pair lists", [list(e.items()) for e in dicts])):
        for method in ("update_and_score", "score", "update"):
            out[f"{form} {method}"] = measured / best_seconds(detector, method, stream)
    return out


def bench_throughput(args, measured):
    print("== throughput at defaults after a warm-up of 10,000 events of 10 features "
          "(one thread, best of 3 rounds)")
    by_build = timing.figures(args, throughput_rates, {"measured": measured})
    for form in ("dicts", "pair lists"):
        print(f"  {form}")
        timing.print_builds(
            {label: {method: values[f"{form} {method}"]
                     for method in ("update_and_score", "score", "update")}
             for label, values in by_build.items()},
            lambda rates: "   ".join(f"{method} {rate(1, 1 / value)}"
                                     for method, value in rates.items()))


def thread_rates(measured):
    return timing.thread_figures(warmed(), lambda k, n: events(n, seed=13 + k), measured)


def bench_json():
    print("== JSON state of a default detector after the warm-up")
    detector = warmed()
    print_json_rates(detector, rounds=3, digits=1)


def bench_memory():
    print("== memory of default detectors (two ensembles of 524,288 cells; resident set of a "
          "fresh process)")
    timing.print_memory("ondrel.FeatureSketch(seed=i)",
                        "from featuresketch import events\ninputs = events({updates}, seed=7)",
                        (("10 new detectors", 10, 0),
                         ("5 detectors after 10,000 updates", 5, WARM_UP)),
                        lambda label, each: f"  {label}: {each:.2f} MB each")


def bench_river(warm_up, measured):
    river = timing.import_peer("river")
    if river is None:
        return
    print(f"== the same dict events through river's HalfSpaceTrees at its defaults "
          f"(score_one then learn_one; warm-up {warm_up:,}, measured {measured:,})")
    stream = events(warm_up + measured, seed=7)
    t_river = timing.half_space_trees_seconds(river, stream, warm_up)
    timing.print_against_peer("river HalfSpaceTrees", t_river, "ondrel update_and_score",
                              ondrel.FeatureSketch(seed=42), stream[:warm_up], stream[warm_up:],
                              "events", digits=1)


def main():
    args = timing.parse_options(__doc__, river="also run the river comparison")
    measured = 5_000 if args.quick else 20_000
    bench_throughput(args, measured)
    timing.thread_section(args, thread_rates, measured, "events")
    bench_json()
    bench_memory()
    if args.river:
        bench_river(2_000, 5_000 if args.quick else 10_000)


if __name__ == "__main__":
    main()
