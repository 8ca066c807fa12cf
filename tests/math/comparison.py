"""ondrel's own math held against the reference bit for bit: the differences over a list of
arguments, described with the argument, ours and the reference in hexadecimal; the drawn
arguments checked in chunks, on every core when there are many; the processor paths the tests run
each function on; and the counts checked in this session, which the math tests' conftest reports
at the end."""

import concurrent.futures
import dataclasses
import importlib
import math
import multiprocessing
import os
import sys

import pytest

import arguments
import correctly_rounded

# Arguments per chunk of a run, and the run size from which the chunks go to every core.
CHUNK = 100_000
PARALLEL_FROM = 1_000_000

# Every processor path of the math, by the names Math.paths() gives those available here.
PATHS = ("plain", "fma")

# "function on path": arguments checked in this session (for the closing summary).
CHECKED = {}


def math_ext():
    """_ondrel_testing.Math, also in a worker process of a run."""
    directory = os.environ["ONDREL_TESTING_DIR"]
    if directory not in sys.path:
        sys.path.insert(0, directory)
    return importlib.import_module("_ondrel_testing").Math


def skip_unless_available(path):
    """Skips the test where this processor (or build) does not run the math path `path`."""
    _, available = math_ext().paths()
    if path not in available:
        pytest.skip(f"no {path} path on this processor (or in this build): the math runs on "
                    f"{', '.join(available)} only")


def describe(function, x, y, ours, reference):
    given = x.hex() if y is None else f"{x.hex()}, {y.hex()}"
    return f"{function}({given}): ours {ours.hex()}, reference {reference.hex()}"


def same(a, b):
    """The same double, bit for bit; any NaN is the same as any other (C leaves their sign and
    payload open)."""
    return math.copysign(1.0, a) == math.copysign(1.0, b) and a == b or a != a and b != b


def differences(function, x, y=None, library="ondrel", path=None):
    """Descriptions of every argument where `library`'s function (ondrel's on `path`, or through
    its entry point) differs from the reference."""
    data_y = correctly_rounded.to_bytes(y) if y is not None else None
    ours = correctly_rounded.from_bytes(
        math_ext().evaluate(function, correctly_rounded.to_bytes(x), data_y, library, path))
    reference = correctly_rounded.evaluate(function, x, y)
    if ours.tobytes() == correctly_rounded.to_bytes(reference):
        return []
    ys = y if y is not None else [None] * len(x)
    return [describe(function, a, b, o, r)
            for a, b, o, r in zip(x, ys, ours, reference) if not same(o, r)]


@dataclasses.dataclass
class Outcome:
    checked: int = 0
    differing: int = 0
    first: list = dataclasses.field(default_factory=list)

    def add(self, checked, found, keep=20):
        self.checked += checked
        self.differing += len(found)
        self.first.extend(found[: keep - len(self.first)])


def check_chunk(function, path, seed, index, n):
    """The differences on `path` over chunk `index` of the run of `seed`."""
    x, y = arguments.draw(function, f"{seed}.{index}", n)
    return n, differences(function, x, y, path=path)


def check_drawn(function, path, seed, count):
    """Draws `count` arguments of `function` (arguments.draw, chunk by chunk) and holds ours on
    `path` against the reference over them; on every core from PARALLEL_FROM arguments on."""
    sizes = [min(CHUNK, count - start) for start in range(0, count, CHUNK)]
    outcome = Outcome()
    if count < PARALLEL_FROM:
        for index, n in enumerate(sizes):
            outcome.add(*check_chunk(function, path, seed, index, n))
    else:
        # Fresh interpreters: the test process may run threads, which a fork would copy mid-way.
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(os.cpu_count(), mp_context=context) as pool:
            jobs = [pool.submit(check_chunk, function, path, seed, index, n)
                    for index, n in enumerate(sizes)]
            for job in jobs:
                outcome.add(*job.result())
    key = f"{function} on {path}"
    CHECKED[key] = CHECKED.get(key, 0) + outcome.checked
    return outcome
