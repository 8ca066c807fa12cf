"""Timing helpers every benchmark shares: work on several threads released at once, and the
throughput of a detector's JSON state."""

import threading
import time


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
