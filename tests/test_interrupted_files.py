"""Ctrl-C during a save or a load that does not end by itself: a write to a pipe whose reader has
stopped, a read of a source without an end. One SIGINT ends the call with KeyboardInterrupt within
a second, whatever the system call it lands in was doing; and a save through a link to a file
that does not exist yet, ended that way, leaves nothing at the link's target."""

import os
import signal
import subprocess
import sys
import time

import pytest
from address_space import LIMIT_ADDRESS_SPACE
from waiting import call_interrupted

# The child tells when it starts the call, then waits in it; on KeyboardInterrupt it prints the
# time it took to arrive after the parent's signal (the parent gives the signal's time on stdin).
CHILD = LIMIT_ADDRESS_SPACE + """
import os, sys, time
import ondrel

if sys.argv[1] == "save":
    detector = ondrel.Forest(4, num_trees=20, capacity=256, seed=1)
    for i in range(1000):
        detector.update([float(i % 17), float(i % 5), 1.0, float(i)])
    call = lambda: detector.save_json(sys.argv[2])
else:
    if sys.argv[3] == "limited":
        # Should the read go on, it fails with MemoryError long before the machine fills.
        limit_address_space(4 << 30)
    call = lambda: ondrel.Forest.load_json(sys.argv[2])
print("calling", flush=True)
try:
    call()
    print("returned", flush=True)
except KeyboardInterrupt:
    ended = time.monotonic()
    sent = float(sys.stdin.readline())
    print("KeyboardInterrupt after", ended - sent, flush=True)
"""


def interrupted_child(*args, meanwhile=lambda: None):
    """Output of the child running `args`, sent one SIGINT half a second into its call, after
    `meanwhile()` has run."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, *args],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline() == "calling\n"
        due = time.monotonic() + 0.5
        meanwhile()
        time.sleep(max(0.0, due - time.monotonic()))
        sent = time.monotonic()
        # A signal to the process goes to its main thread, where the call runs, as Ctrl-C does.
        child.send_signal(signal.SIGINT)
        child.stdin.write(f"{sent}\n")
        child.stdin.flush()
        stdout, stderr = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert (child.returncode, stderr) == (0, "")
    return stdout


def assert_interrupted_within_a_second(stdout):
    words = stdout.split()
    assert words[:2] == ["KeyboardInterrupt", "after"], stdout
    assert float(words[2]) < 1.0


@pytest.mark.parametrize("drained", [0, 10_000], ids=["full pipe", "partly drained pipe"])
def test_sigint_ends_a_save_to_a_stalled_pipe(tmp_path, drained):
    # The reader stays open but reads nothing, or only `drained` bytes once the pipe is full:
    # the write then waits with none of its chunk moved, or with part of it.
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)

    def drain():
        time.sleep(0.25)
        taken = 0
        while taken < drained:
            try:
                taken += len(os.read(reader, drained - taken))
            except BlockingIOError:
                time.sleep(0.01)

    try:
        stdout = interrupted_child("save", str(pipe), meanwhile=drain)
    finally:
        os.close(reader)
    assert_interrupted_within_a_second(stdout)


@pytest.mark.parametrize("source", ["/dev/zero", "/dev/urandom"])
def test_sigint_ends_a_load_of_an_endless_source(source):
    limited = "unlimited" if os.environ.get("ONDREL_SANITIZE") else "limited"
    assert_interrupted_within_a_second(interrupted_child("load", source, limited))


def test_interrupted_save_through_a_dangling_link_leaves_nothing(
    probe, testing_ext, tmp_path, sigint_raises
):
    (tmp_path / "link.json").symlink_to("target.json")
    # Long enough that only the signal ends the flush of the new file.
    testing_ext.Probe.delay_flushes(10)
    try:
        with pytest.raises(KeyboardInterrupt):
            call_interrupted(lambda: probe.save_text(tmp_path / "link.json", "{}"), 0.1)
    finally:
        testing_ext.Probe.delay_flushes(0)
    assert os.listdir(tmp_path) == ["link.json"]
    assert os.readlink(tmp_path / "link.json") == "target.json"


@pytest.fixture
def probe(testing_ext):
    return testing_ext.Probe(1)
