"""A thread's first failure through the module, when memory runs out inside the call: MemoryError,
never the C library ending the process because the thread-local records that throwing needs
could no longer be allocated."""

import subprocess
import sys

import pytest
from address_space import LIMIT_ADDRESS_SPACE

# The limit is set above what the process has mapped already, so that the construction gets far
# (filling memory with its chains) before an allocation fails; the main thread has made no call
# into the module yet but the import, a new thread none at all.
SCRIPT = LIMIT_ADDRESS_SPACE + """
import sys, threading
import ondrel

limit_address_space(int(sys.argv[1]) << 20)

def call():
    try:
        ondrel.FeatureSketch(chains_per_ensemble=10**6, sketch_buckets=8)
    except MemoryError:
        print("MemoryError", flush=True)

if sys.argv[2] == "new thread":
    thread = threading.Thread(target=call)
    thread.start()
    thread.join()
else:
    call()
"""


@pytest.mark.allocation_failure
@pytest.mark.parametrize("thread", ["main thread", "new thread"])
def test_memory_exhausted_inside_the_first_call(thread):
    # Each of these ended the process with "cannot allocate memory for thread-local data" now and
    # then, depending on where exactly memory ran out; two at a time keep the memory they fill
    # small.
    for pair in ((1536, 1792), (2048, 2304)):
        runs = [
            subprocess.Popen(
                [sys.executable, "-c", SCRIPT, str(megabytes), thread],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            for megabytes in pair
        ]
        outputs = [run.communicate(timeout=300) for run in runs]
        ended = [(run.returncode, *output) for run, output in zip(runs, outputs)]
        assert ended == [(0, "MemoryError\n", "")] * len(pair)
