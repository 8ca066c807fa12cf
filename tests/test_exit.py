"""Interpreter exit while daemon threads are inside computing calls: the process ends normally.

Before 3.14, the finalizing interpreter ends a daemon thread that asks for it back (after a
detached computation, or inside Python code that a call runs) by pthread_exit, whose unwinding
must not abort the process on its way through the module."""

import subprocess
import sys

import pytest

# Six daemon threads each loop on a call of their own detector; once every thread has made a
# call, the main thread exits. A thread that is inside a call then (detached, or in the Python
# code its argument runs) must not keep the process from ending with status 0.
SCRIPT = """
import copy, sys, threading
import ondrel

class SlowPoint:
    # A point whose items come from Python code, run while the call converts its argument.
    def __len__(self):
        return 4
    def __getitem__(self, index):
        if not 0 <= index < 4:
            raise IndexError(index)
        spin = 0
        for _ in range(2000):
            spin += 1
        return float(index)

def feature_sketch():
    sketch = ondrel.FeatureSketch(value_projection_dims=64, presence_projection_dims=64,
                                  chains_per_ensemble=32, chain_depth=12, seed=1)
    event = {"f%d" % k: float(k) for k in range(10)}
    return sketch, lambda d, i: d.update_and_score(event)

def mstream():
    def call(d, i):
        d.update_and_score([1.0, 2.0, float(i % 7), 0.5], [i % 3, 4], i + 1)
    return ondrel.MStream(4, 2, num_buckets=65536, seed=1), call

CASES = {
    "FeatureSketch": feature_sketch,
    "MStream": mstream,
    "OnlineIForest": lambda: (ondrel.OnlineIForest(4, seed=1),
                              lambda d, i: d.update_and_score([1.0, 2.0, float(i % 7), 0.5])),
    "Forest": lambda: (ondrel.Forest(4, seed=1),
                       lambda d, i: d.update_and_score([1.0, 2.0, float(i % 7), 0.5])),
    # Small enough to compute attached where there is a GIL: the interpreter ends the thread in
    # the point's Python code, with the module's frames below it.
    "Forest in Python code": lambda: (ondrel.Forest(4, num_trees=10, capacity=64, seed=1),
                                      lambda d, i: d.update_and_score(SlowPoint())),
}

detector, call = CASES[sys.argv[1]]()
threads = 6
# Every thread is started before any computes, which would slow the next start.
go = threading.Barrier(threads + 1)
computing = threading.Semaphore(0)

def loop(d):
    go.wait()
    call(d, 0)
    computing.release()
    i = 1
    while True:
        call(d, i)
        i += 1

for _ in range(threads):
    threading.Thread(target=loop, args=(copy.deepcopy(detector),), daemon=True).start()
go.wait()
for _ in range(threads):
    assert computing.acquire(timeout=60)
print("exiting", flush=True)
sys.exit(0)
"""

# Each of these runs ended in SIGABRT before the mend (the computing calls above leave the
# interpreter, where the finalizing interpreter ends the thread as it comes back); a few in
# parallel make the failure show on every run of the test.
RUNS = 6


@pytest.mark.parametrize(
    "case", ["FeatureSketch", "MStream", "OnlineIForest", "Forest", "Forest in Python code"]
)
def test_exit_with_daemon_threads_in_computing_calls(case):
    runs = [
        subprocess.Popen(
            [sys.executable, "-c", SCRIPT, case],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(RUNS)
    ]
    ended = []
    for run in runs:
        try:
            stdout, stderr = run.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            run.kill()
            stdout, stderr = run.communicate()
        ended.append((run.returncode, stdout, stderr))
    assert ended == [(0, "exiting\n", "")] * RUNS
