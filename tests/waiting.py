"""Calls that wait on a file, and what goes on meanwhile: a thread that measures its longest pause,
SIGINT sent to the main thread during a call, and a process that opens a FIFO's other end later.

The signal and the other end come from elsewhere than the waiting thread, and the other end opens
in the end even when no signal got through, so a call that holds the interpreter while it waits
makes a check fail instead of hanging."""

import contextlib
import shlex
import signal
import subprocess
import threading
import time


class PauseMeter:
    """A thread that wakes every few milliseconds while the context lasts; `longest` is the longest
    time, in seconds, between two of its wakings."""

    def __init__(self):
        self.longest = 0.0
        self._started = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        last = time.monotonic()
        self._started.set()
        while True:
            time.sleep(0.005)
            now = time.monotonic()
            self.longest = max(self.longest, now - last)
            last = now
            if self._stop.is_set():
                return

    def __enter__(self):
        self._thread.start()
        assert self._started.wait(10)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def call_interrupted(call, seconds):
    """Returns call(), made on the main thread, to which a timer thread sends SIGINT once the call
    has run `seconds`. The clock starts as the call begins, not when the timer thread does, which
    a busy machine can delay; and a timer that could not run on time (held up by a call that kept
    the interpreter) or that finds the call over sends nothing, so that its signal never
    interrupts what runs after the call."""
    main = threading.main_thread().ident
    began = threading.Event()
    over = threading.Event()
    start = []

    def send():
        began.wait()
        due = start[0] + seconds
        time.sleep(max(0.0, due - time.monotonic()))
        if time.monotonic() - due < 1.0 and not over.is_set():
            signal.pthread_kill(main, signal.SIGINT)

    timer = threading.Thread(target=send)
    timer.start()
    try:
        start.append(time.monotonic())
        began.set()
        return call()
    finally:
        over.set()
        began.set()
        timer.join()


@contextlib.contextmanager
def later_process(seconds, command, *paths):
    """Runs the shell `command`, formatted with the quoted `paths`, in another process once
    `seconds` have passed; a process still running when the context ends is killed."""
    script = f"sleep {seconds}; {command.format(*(shlex.quote(str(p)) for p in paths))}"
    process = subprocess.Popen(["sh", "-c", script])
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
