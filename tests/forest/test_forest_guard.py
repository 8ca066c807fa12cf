"""The Forest's access guard: re-entrant calls from argument conversion, conflicts with a call in
progress on another thread, and shared queries running side by side."""

import threading

import pytest

import ondrel
from assertions import raises_exactly, raises_noted
from forest_support import stream

FAR = [40.0, 40.0, -40.0]


class Blocking:
    """A point whose iteration waits at its first item until released, so the call converting it
    keeps its guard meanwhile."""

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


class InThread:
    """Runs `call(point)` on a thread, with `point` a Blocking, until the context ends."""

    def __init__(self, call, values):
        self.point = Blocking(values)
        self.outcome = []
        self.thread = threading.Thread(target=lambda: self.outcome.append(call(self.point)))

    def __enter__(self):
        self.thread.start()
        assert self.point.entered.wait(10)
        return self

    def __exit__(self, *exc):
        self.point.release.set()
        self.thread.join()


def test_update_inside_the_iteration_of_an_update(forest):
    inner = []

    class Reentrant(list):
        def __iter__(self):
            try:
                forest.update([0.0, 0.0, 0.0])
            except RuntimeError as error:
                inner.append(str(error))
                raise
            return super().__iter__()

    before = forest.to_json()
    raises_noted(
        lambda: forest.update(Reentrant([1.0, 2.0, 3.0])), RuntimeError, "Already borrowed", "point"
    )
    assert inner == ["Already borrowed"]
    assert forest.to_json() == before


def test_queries_inside_the_iteration_of_an_update_or_a_query(forest):
    seen = []

    class Reentrant(list):
        def __iter__(self):
            try:
                seen.append(forest.score([0.0, 0.0, 0.0]))
            except RuntimeError as error:
                seen.append(str(error))
            return super().__iter__()

    forest.update(Reentrant([1.0, 2.0, 3.0]))
    assert seen == ["Already mutably borrowed"]
    assert forest.entries_seen() == 121
    # Shared inside shared is fine.
    expected = forest.score([0.0, 0.0, 0.0])
    assert forest.density(Reentrant([1.0, 2.0, 3.0])) == forest.density([1.0, 2.0, 3.0])
    assert seen[-1] == expected


def test_calls_during_an_update_on_another_thread(forest):
    text = forest.to_json()
    with InThread(forest.update, [1.0, 2.0, 3.0]):
        for call in (
            lambda: forest.score(FAR),
            lambda: forest.near_neighbors(FAR),
            lambda: forest.entries_seen(),
            lambda: forest.to_json(),
            lambda: forest.__copy__(),
            lambda: repr(forest),
        ):
            raises_exactly(call, RuntimeError, "Already mutably borrowed")
        for call in (
            lambda: forest.update(FAR),
            lambda: forest.update_and_score(FAR),
            lambda: forest.__setstate__(text),
        ):
            raises_exactly(call, RuntimeError, "Already borrowed")
        # Binding comes before the guard; a bad argument is not looked at before it.
        raises_exactly(
            lambda: forest.score(),
            TypeError,
            "Forest.score() missing 1 required positional argument: 'point'",
        )
        raises_exactly(lambda: forest.score("nonsense"), RuntimeError, "Already mutably borrowed")
        # The static methods touch no instance.
        assert ondrel.Forest.from_json(text).entries_seen() == 120
    assert forest.entries_seen() == 121


def test_calls_during_a_query_on_another_thread(forest):
    expected = forest.score(FAR)
    with InThread(forest.near_neighbors, FAR) as running:
        assert forest.score(FAR) == expected
        assert forest.entries_seen() == 120
        raises_exactly(lambda: forest.update(FAR), RuntimeError, "Already borrowed")
        raises_exactly(lambda: forest.update_and_score(FAR), RuntimeError, "Already borrowed")
    assert len(running.outcome[0]) > 0
    assert forest.entries_seen() == 120


def test_shared_queries_side_by_side_agree_with_one_thread(forest):
    points = stream(40, 3, seed=9) + [FAR]
    queries = [
        lambda p: forest.score(p),
        lambda p: forest.displacement_score(p),
        lambda p: forest.density(p),
        lambda p: forest.attribution(p),
        lambda p: forest.near_neighbors(p, top_k=3, percentile=0),
        lambda p: forest.impute(p, [1], centrality=0.5),
    ]
    expected = [[query(p) for p in points] for query in queries]
    results = {}
    start = threading.Barrier(6)

    def work(index):
        start.wait()
        results[index] = [[query(p) for p in points] for query in queries]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(results[i] == expected for i in range(6))


@pytest.mark.parametrize(
    "read", [lambda forest: forest.score([0.0, 0.0]), lambda forest: forest.to_json()]
)
def test_updates_against_shared_calls_fail_only_with_the_guard_texts(read):
    forest = ondrel.Forest(2, num_trees=5, capacity=16, seed=4)
    errors = []
    updated = []

    def updating():
        for point in stream(300, 2, seed=1):
            try:
                forest.update(point)
                updated.append(1)
            except RuntimeError as error:
                errors.append(str(error))

    def reading():
        for _ in range(300):
            try:
                read(forest)
            except RuntimeError as error:
                errors.append(str(error))

    threads = [threading.Thread(target=updating)] + [
        threading.Thread(target=reading) for _ in range(3)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert set(errors) <= {"Already borrowed", "Already mutably borrowed"}
    assert forest.entries_seen() == len(updated)
