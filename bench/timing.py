"""Measuring helpers every benchmark shares: the best of several timed rounds, work on several
threads released at once, the throughput of a detector's JSON state, and the resident memory
of detectors built in a fresh interpreter."""

import copy
import os
import subprocess
import sys
import threading
import time


def best_seconds(detector, method, inputs, rounds=3):
    """The fastest of several rounds of detector.method(item) over inputs, each round on a fresh
    copy of the detector."""
    best = float("inf")
    for _ in range(rounds):
        work = getattr(copy.copy(detector), method)
        start = time.perf_counter()
        for item in inputs:
            work(item)
        best = min(best, time.perf_counter() - start)
    return best


def threads_elapsed(work, inputs_per_thread):
    """Runs work(inputs) on one thread per entry of inputs_per_thread, all released together;
    returns the seconds from the release until the last thread ends."""
    barrier = threading.Barrier(len(inputs_per_thread) + 1)

    def run(inputs):
        barrier.wait()
        work(inputs)

    workers = [threading.Thread(target=run, args=(inputs,)) for inputs in inputs_per_thread]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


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
