"""Interpreter exit while daemon threads are inside calls: the process ends normally.

Before 3.14, the finalizing interpreter ends a daemon thread that asks for it back (after a
detached computation, or inside Python code that a call runs: a conversion, a reference released,
a note added, an error formatted) by pthread_exit, whose unwinding must not abort the process on
its way through the module."""

import subprocess
import sys

import pytest


def exits(runs, script, *args):
    """Exit status, output and error output of `runs` runs of `script` side by side."""
    processes = [
        subprocess.Popen(
            [sys.executable, "-c", script, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(runs)
    ]
    ended = []
    for process in processes:
        try:
            stdout, stderr = process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
        ended.append((process.returncode, stdout, stderr))
    return ended

# Six daemon threads each loop on a call of their own detector; once every thread has made a
# call, the main thread exits. A thread that is inside a call then (detached, or in the Python
# code its argument runs) must not keep the process from ending with status 0.
SCRIPT = """
import copy, os, sys, threading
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

class Cycle:
    # Garbage that only a collection frees, running Python code as it goes.
    def __init__(self):
        self.me = self
    def __del__(self):
        for _ in range(100):
            pass

def state_files():
    # A save and a load of a few hundred kilobytes each time, detached around every chunk, with
    # cycles piling up between them: from 3.12 on, the signal check after a chunk may run the
    # collection, and with it Python code, on any thread.
    detector = ondrel.Forest(4, num_trees=10, capacity=256, seed=1)
    for i in range(300):
        detector.update([float(i % 7), 1.0, float(i), 0.5])
    def call(d, i):
        for _ in range(50):
            Cycle()
        path = os.path.join(sys.argv[2], "%d.json" % threading.get_ident())
        d.save_json(path)
        ondrel.Forest.load_json(path)
    return detector, call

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
    "state files": state_files,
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
    "case",
    ["FeatureSketch", "MStream", "OnlineIForest", "Forest", "Forest in Python code", "state files"],
)
def test_exit_with_daemon_threads_in_computing_calls(case, tmp_path):
    assert exits(RUNS, SCRIPT, case, str(tmp_path)) == [(0, "exiting\n", "")] * RUNS


# Six daemon threads each loop on one argument path of their own detector, the argument's items
# running Python code where the module's frames cannot be unwound unless guarded: in a reference
# release (an item's __del__, and a generator closed unfinished, whose finally block runs), in the
# note added to a conversion error, and in formatting an error (a __str__ in Python).
FORMS_SCRIPT = """
import sys, threading, time
import ondrel

def spin(rounds):
    total = 0
    for _ in range(rounds):
        total += 1

class Collected:
    def __init__(self, value):
        self.value = value
    def __float__(self):
        return float(self.value)
    def __index__(self):
        return int(self.value)
    def __del__(self):
        spin(50)

class Noted(Exception):
    def add_note(self, note):
        spin(50)
        super().add_note(note)
    def __str__(self):
        spin(50)
        return "refused"

class Refusing:
    def __float__(self):
        raise Noted()
    def __index__(self):
        raise Noted()

class Items:
    # Items made as they are asked for, so that the call holds the only reference to each.
    def __init__(self, make, count):
        self.make, self.count = make, count
    def __len__(self):
        return self.count
    def __getitem__(self, index):
        if not 0 <= index < self.count:
            raise IndexError(index)
        return self.make(index)

class Generated(Items):
    # Iterated by a generator that the call drops unfinished when its last item fails.
    def __iter__(self):
        try:
            for index in range(self.count):
                yield self.make(index)
            yield object()
        finally:
            spin(200)

document = ondrel.Forest(2, num_trees=1, capacity=4, seed=1).to_json().encode()
PATHS = {
    "Forest point": (lambda: ondrel.Forest(4, num_trees=10, capacity=64, seed=1),
                     lambda d, arg, i: d.update_and_score(arg), Collected, 4),
    "OnlineIForest point": (lambda: ondrel.OnlineIForest(4, num_trees=4, window_size=64, seed=1),
                            lambda d, arg, i: d.update_and_score(arg), Collected, 4),
    "MStream numeric": (lambda: ondrel.MStream(4, 2, seed=1),
                        lambda d, arg, i: d.update_and_score(arg, [1, 2], i + 1), Collected, 4),
    "MStream categorical": (lambda: ondrel.MStream(4, 2, seed=1),
                            lambda d, arg, i: d.update_and_score([1.0, 2.0, 3.0, 4.0], arg, i + 1),
                            Collected, 2),
    "FeatureSketch values": (lambda: ondrel.FeatureSketch(chains_per_ensemble=2, chain_depth=4,
                                                          seed=1),
                             lambda d, arg, i: d.update_and_score(arg),
                             lambda value: ("f%d" % value, Collected(value)), 4),
    "from_json bytes": (lambda: None, lambda d, arg, i: ondrel.Forest.from_json(arg),
                        lambda index: Collected(document[index]), len(document)),
}
FORMS = {
    "released": lambda item, count: Items(lambda index: item(index), count),
    "noted": lambda item, count: Items(lambda index: Refusing() if index == 1 else item(index),
                                       count),
    "generator": lambda item, count: Generated(lambda index: item(index), count),
}

make, call, item, count = PATHS[sys.argv[1]]
argument = FORMS[sys.argv[2]]
threads = 6
go = threading.Barrier(threads + 1)
called = threading.Semaphore(0)

def loop(d):
    go.wait()
    i = 0
    while True:
        try:
            call(d, argument(item, count), i)
        except Exception:
            pass
        if i == 0:
            called.release()
        i += 1

for _ in range(threads):
    threading.Thread(target=loop, args=(make(),), daemon=True).start()
go.wait()
for _ in range(threads):
    assert called.acquire(timeout=60)
time.sleep(0.1)
print("exiting", flush=True)
sys.exit(0)
"""

FORM_RUNS = 6


@pytest.mark.parametrize("form", ["released", "noted", "generator"])
@pytest.mark.parametrize(
    "path",
    [
        "Forest point",
        "OnlineIForest point",
        "MStream numeric",
        "MStream categorical",
        "FeatureSketch values",
        "from_json bytes",
    ],
)
def test_exit_with_daemon_threads_running_python_code_in_calls(path, form):
    assert exits(FORM_RUNS, FORMS_SCRIPT, path, form) == [(0, "exiting\n", "")] * FORM_RUNS
