"""Measuring helpers for the benchmarks: rates, calls from several threads at once, and the
resident memory of the running process."""

import threading
import time


def rate(count, seconds, unit="events"):
    return f"{count / seconds:>12,.0f} {unit}/s"


def seconds_in_threads(threads, work):
    """Wall-clock seconds for `threads` threads each running work() once, started together."""
    barrier = threading.Barrier(threads + 1)

    def run():
        barrier.wait()
        work()

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


def resident_kb():
    """The resident set of this process in KiB (0 where /proc is missing)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0
