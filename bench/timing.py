"""Measuring helpers every benchmark shares: the options of a benchmark and its figures measured
against another build (--baseline DIR), the best of several timed rounds, the thread section,
the throughput of a detector's JSON state, the resident memory of detectors built in a fresh
interpreter, the tail of a comparison with a peer library, and the seeded signal of the forest
benchmarks."""

import argparse
import copy
import importlib
import json
import math
import os
import random
import subprocess
import sys
import threading
import time

import ondrel


def rate(count, seconds, unit="points"):
    return f"{count / seconds:>12,.0f} {unit}/s"


def stream(n, dim, seed=1):
    """A seeded signal: a few sines with noise, one point of `dim` values per step."""
    rnd = random.Random(seed)
    points = []
    for t in range(n):
        points.append([math.sin(t / (7.0 + k)) + 0.1 * rnd.gauss(0.0, 1.0) for k in range(dim)])
    return points


# Options and builds.


def parse_options(doc, **flags):
    """The benchmark's options: those every benchmark takes, and one switch per keyword of
    `flags` (its help text). In a fresh interpreter started by figures_in, prints the figures
    asked for and exits; otherwise prints the line that opens the benchmark's output."""
    parser = argparse.ArgumentParser(description=doc, epilog=OPTIONS_HELP,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer calls per measurement")
    parser.add_argument("--baseline", metavar="DIR",
                        help="also measure the ondrel package in DIR, side by side")
    parser.add_argument("--turns", type=int, default=3,
                        help="turns of each build where builds are measured in fresh interpreters")
    parser.add_argument("--figures", help=argparse.SUPPRESS)
    for name, text in flags.items():
        parser.add_argument("--" + name.replace("_", "-"), action="store_true", help=text)
    args = parser.parse_args()
    if args.figures:  # in a fresh interpreter started by figures_in
        name, options = json.loads(args.figures)
        print(json.dumps(vars(sys.modules["__main__"])[name](**options)))
        sys.exit(0)
    print(f"ondrel {ondrel.__version__}, Python {sys.version.split()[0]}, pid {os.getpid()}")
    return args


OPTIONS_HELP = """\
--baseline DIR measures the sections that compare builds also with the ondrel package in DIR
(another build, e.g. of an earlier commit, for the interpreter that runs the benchmark): fresh
interpreters of this build and of DIR take turns, --turns each, so that the machine's load falls
on both alike, and each figure is the best of its turns.

Standard library only, except the optional comparisons with PyPI peers: install them into the
interpreter that runs the benchmark, e.g. in a throwaway virtual environment."""


def this_build():
    """The directory holding the ondrel package that this interpreter imports."""
    return os.path.dirname(os.path.dirname(os.path.abspath(ondrel.__file__)))


def figures_in(build, measure, options):
    """The figures of measure(**options), a function of a benchmark, in a fresh interpreter that
    runs the benchmark's script with the ondrel package of `build`."""
    env = dict(os.environ)
    env["PYTHONPATH"] = build + os.pathsep + env.get("PYTHONPATH", "")
    script = os.path.abspath(sys.modules[measure.__module__].__file__)
    request = json.dumps([measure.__name__, options])
    out = subprocess.run([sys.executable, script, "--figures", request], capture_output=True,
                         text=True, check=True, env=env).stdout
    return json.loads(out.splitlines()[-1])


def figures(args, measure, options, fresh=False):
    """{build: {figure: rate}} from measure(**options), a function of a benchmark returning
    figures that are rates (higher is better): "this" alone, measured in this interpreter unless
    `fresh`; with --baseline also "baseline", the builds taking turns in fresh interpreters and
    each figure the best of its turns."""
    if not args.baseline and not fresh:
        return {"this": measure(**options)}
    builds = {"this": this_build()}
    if args.baseline:
        builds["baseline"] = os.path.abspath(args.baseline)
    best = {label: {} for label in builds}
    for _ in range(args.turns):
        for label, build in builds.items():
            for figure, value in figures_in(build, measure, options).items():
                best[label][figure] = max(best[label].get(figure, 0.0), value)
    return best


def print_builds(by_build, line):
    """One line per build, `line(figures)` after its label, then this build's figures over the
    baseline's where there is one."""
    for label, values in by_build.items():
        print(f"    {label:<16}{line(values)}")
    if "baseline" in by_build:
        this, base = by_build["this"], by_build["baseline"]
        ratios = "   ".join(f"{figure}: {this[figure] / base[figure]:.2f}x" for figure in this)
        print(f"    {'this / baseline':<16}{ratios}")


# Timed calls.


def call_each(function, items):
    """function(item) for every item, or function(*item) where the items are tuples (each the
    arguments of one call)."""
    if items and type(items[0]) is tuple:
        for item in items:
            function(*item)
    else:
        for item in items:
            function(item)


def best_seconds(detector, method, inputs, rounds=3):
    """The fastest of several rounds of detector.method over inputs (see call_each), each round
    on a fresh copy of the detector."""
    best = float("inf")
    for _ in range(rounds):
        work = getattr(copy.copy(detector), method)
        start = time.perf_counter()
        call_each(work, inputs)
        best = min(best, time.perf_counter() - start)
    return best


def threads_elapsed(calls):
    """Runs each (function, items) of `calls` on a thread of its own (see call_each), all
    released together; returns the seconds from the release until the last thread ends."""
    barrier = threading.Barrier(len(calls) + 1)

    def run(function, items):
        barrier.wait()
        call_each(function, items)

    workers = [threading.Thread(target=run, args=call) for call in calls]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


# The thread section.

THREAD_COUNTS = (1, 2, 4)
# (method, whether the threads share one detector): reads side by side on one detector, and
# each thread on its own detector reading or learning its own stream.
THREAD_ROWS = (("score", True), ("score", False), ("update_and_score", False))


def thread_figures(detector, inputs, measured, rounds=3):
    """Calls per second in total of each THREAD_ROWS row from each of THREAD_COUNTS threads, the
    best of `rounds`, each round on fresh copies of `detector`. Thread k calls with the items of
    inputs(k, measured), a list built once for it: without the GIL, threads sharing objects
    contend on their reference counts, which would measure the interpreter, not the detector."""
    own = [inputs(k, measured) for k in range(max(THREAD_COUNTS))]
    out = {}
    for method, shared in THREAD_ROWS:
        for threads in THREAD_COUNTS:
            best = 0.0
            for _ in range(rounds):
                detectors = ([copy.copy(detector)] * threads if shared else
                             [copy.copy(detector) for _ in range(threads)])
                calls = [(getattr(d, method), own[k]) for k, d in enumerate(detectors)]
                best = max(best, threads * measured / threads_elapsed(calls))
            out[f"{method} {'shared' if shared else 'own'} {threads}"] = best
    return out


def thread_section(args, measure, measured, unit):
    """Prints the figures of measure(measured), a benchmark's thread_figures of its detector, for
    this build and, with --baseline, the baseline: totals and their ratio to one thread."""
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"== threads (Python {sys.version.split()[0]}, GIL {'on' if gil else 'off'}): {unit}/s "
          f"in total from {', '.join(map(str, THREAD_COUNTS))} threads, best of 3 rounds of "
          f"{measured:,} calls per thread, each thread with its own inputs")
    by_build = figures(args, measure, {"measured": measured})
    for method, shared in THREAD_ROWS:
        place = "shared" if shared else "own"
        print(f"  {method}, {'one shared detector' if shared else 'one detector per thread'}")
        print_builds({label: {threads: values[f"{method} {place} {threads}"]
                              for threads in THREAD_COUNTS}
                      for label, values in by_build.items()}, thread_line)


def thread_line(totals):
    """Totals by thread count, with their ratio to one thread."""
    return "   ".join(f"{threads}: {total:>10,.0f}" +
                       ("" if threads == 1 else f" ({total / totals[1]:.2f}x)")
                       for threads, total in totals.items())


# JSON state and memory.


def print_json_rates(detector, rounds, digits=2):
    """Times `rounds` writes of the detector's state and `rounds` reads of it, and prints the
    document's size and both rates in MB/s."""
    start = time.perf_counter()
    for _ in range(rounds):
        text = detector.to_json()
    t_write = (time.perf_counter() - start) / rounds
    start = time.perf_counter()
    for _ in range(rounds):
        type(detector).from_json(text)
    t_read = (time.perf_counter() - start) / rounds
    mb = len(text) / 1e6
    print(f"  document {mb:.{digits}f} MB: to_json {mb / t_write:,.0f} MB/s, "
          f"from_json {mb / t_read:,.0f} MB/s")


def resident_kb():
    """The resident set of this process in kB (0 where /proc is not there)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


MEMORY_PROBE = """
import sys
sys.path.insert(0, {bench_dir!r})
import ondrel
from timing import resident_kb
{setup}
before = resident_kb()
detectors = []
for i in range({count}):
    detector = {make}
    for item in inputs:
        detector.update(item)
    detectors.append(detector)
print((resident_kb() - before) / {count} / 1024)
"""


def memory_per_detector(make, setup, count):
    """MB of resident memory per detector, measured in a fresh interpreter so that memory freed
    earlier cannot hide growth: `count` detectors built by the expression `make` (with `i` the
    seed), each fed every item of the list `inputs` that the statements of `setup` build first."""
    bench_dir = os.path.dirname(os.path.abspath(__file__))
    code = MEMORY_PROBE.format(bench_dir=bench_dir, setup=setup, count=count, make=make)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout
    return float(out)


def print_memory(make, setup, cases, line):
    """Prints `line(label, MB each)` for each (label, count, updates) of `cases`: the memory per
    detector of `count` detectors made by `make`, fed the inputs that `setup` builds (formatted
    with `updates`)."""
    for label, count, updates in cases:
        print(line(label, memory_per_detector(make, setup.format(updates=updates), count)))


# Peers.


def import_peer(module):
    """The peer library `module` (its PyPI package of the same name), or None once the section
    has said that it is skipped."""
    try:
        return importlib.import_module(module)
    except ImportError:
        print(f"== {module}: not installed (pip install {module}), skipped")
        return None


def half_space_trees_seconds(river, rows, warm_up):
    """Seconds that river's HalfSpaceTrees at its defaults takes to score_one and then learn_one
    each row after the first `warm_up`, which it learns untimed."""
    trees = river.anomaly.HalfSpaceTrees(seed=42)
    for x in rows[:warm_up]:
        trees.learn_one(x)
    start = time.perf_counter()
    for x in rows[warm_up:]:
        trees.score_one(x)
        trees.learn_one(x)
    return time.perf_counter() - start


def print_against_peer(peer, peer_seconds, ours, detector, warm_up, measured, unit, digits=0):
    """The tail of a comparison with a peer library that took `peer_seconds` over the items of
    `measured`: feeds `detector.update` the items of `warm_up`, times its update_and_score over
    `measured` (see call_each), and prints both rates and the peer's time over ours."""
    call_each(detector.update, warm_up)
    start = time.perf_counter()
    call_each(detector.update_and_score, measured)
    seconds = time.perf_counter() - start
    width = max(len(peer), len(ours))
    print(f"  {peer:<{width}} {rate(len(measured), peer_seconds, unit)}")
    print(f"  {ours:<{width}} {rate(len(measured), seconds, unit)}   "
          f"ratio {peer_seconds / seconds:,.{digits}f}x")
