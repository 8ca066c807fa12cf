"""MStream's access guard: calls re-entered from argument conversion and conflicts with a call
in progress on another thread."""

import threading

import ondrel
from assertions import raises_noted


class Blocking:
    """A numeric argument whose iteration waits at its first item until released, so the call
    converting it keeps its guard meanwhile."""

    def __init__(self, values):
        self.values = values
        self.entered = threading.Event()
        self.release = threading.Event()

    def __len__(self):
        return len(self.values)

    def __getitem__(self, index):
        if index == 0:
            self.entered.set()
            assert self.release.wait(10)
        return self.values[index]


def test_update_while_a_score_runs_elsewhere(detector):
    numeric = Blocking([0.5, 0.5])
    outcome = []
    thread = threading.Thread(
        target=lambda: outcome.append(detector.score(numeric, [1, 1], 70)))
    thread.start()
    assert numeric.entered.wait(10)
    try:
        before = detector.to_json()
        raises_noted_exact = None
        try:
            detector.update([0.5, 0.5], [1, 1], 70)
        except RuntimeError as error:
            raises_noted_exact = str(error)
        assert raises_noted_exact == "Already borrowed"
        # Shared calls run side by side.
        assert detector.score([0.5, 0.5], [1, 1], 70) >= 0.0
        assert detector.to_json() == before
    finally:
        numeric.release.set()
        thread.join()
    assert len(outcome) == 1


def test_score_inside_the_conversion_of_an_update(detector):
    seen = []

    class Reentrant(list):
        def __iter__(self):
            try:
                detector.score([0.0, 0.0], [0, 0], 70)
            except RuntimeError as error:
                seen.append(str(error))
                raise
            return super().__iter__()

    before = detector.to_json()
    raises_noted(lambda: detector.update_and_score_detailed(Reentrant([1.0, 2.0]), [0, 0], 70),
                 RuntimeError, "Already mutably borrowed", "numeric")
    assert seen == ["Already mutably borrowed"]
    assert detector.to_json() == before
