"""Cost of the call road: ns per call of the test class's point methods against a plain Python
function taking the same point, measured in the same run.

    python bench/callroad.py [build-dir]

The build directory (default: $ONDREL_TESTING_DIR) holds the test-only module _ondrel_testing,
built by CMake with -DONDREL_TESTS=ON. Target: under 500 ns per call beyond the baseline.
"""

import os
import sys
import time

ROUNDS = 7
CALLS = 200_000


def best_ns_per_call(function, argument):
    """The fastest of several rounds, in ns per call (loop overhead included, as in the baseline)."""
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(CALLS):
            function(argument)
        best = min(best, (time.perf_counter() - start) / CALLS * 1e9)
    return best


def plain(point):
    return None


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("ONDREL_TESTING_DIR")
    if not directory:
        sys.exit(__doc__)
    sys.path.insert(0, directory)
    import _ondrel_testing

    probe = _ondrel_testing.Probe(4)
    point = [0.5, 1.5, 2.5, 3.5]
    baseline = best_ns_per_call(plain, point)
    print(f"python {sys.version.split()[0]}, {CALLS} calls x {ROUNDS} rounds, best round")
    print(f"{'plain Python function':<44}{baseline:8.1f} ns")
    cases = [
        ("dot(list of 4 floats)  shared, detached", probe.dot, point),
        ("dot(tuple of 4 floats) shared, detached", probe.dot, tuple(point)),
        ("update(list of 4 floats) exclusive, detached", probe.update, point),
        ("to_point(list of 4 floats) attached, list", probe.to_point, point),
        ("one(list) binding and guard only", probe.one, point),
    ]
    for label, method, argument in cases:
        ns = best_ns_per_call(method, argument)
        print(f"{label:<44}{ns:8.1f} ns  (+{ns - baseline:.1f} ns over the baseline)")


if __name__ == "__main__":
    main()
