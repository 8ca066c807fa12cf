"""The Forest's access guard on its own methods: every query and update against an update in
progress on another thread, and shared queries running side by side. The conflicts every class
has alike are in tests/conformance."""

import threading

import ondrel
from assertions import raises_exactly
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


def test_calls_during_an_update_on_another_thread(forest):
    text = forest.to_json()
    with InThread(forest.update, [1.0, 2.0, 3.0]):
        for call in (
            lambda: forest.displacement_score(FAR),
            lambda: forest.attribution(FAR),
            lambda: forest.density(FAR),
            lambda: forest.near_neighbors(FAR),
            lambda: forest.impute(FAR, [0]),
            lambda: forest.extrapolate(1),
            lambda: forest.is_ready(),
            lambda: forest.num_trees(),
            lambda: forest.save_json("unused.json"),
            lambda: forest.__deepcopy__(None),
            lambda: forest.__getstate__(),
            lambda: forest.__getnewargs__(),
        ):
            raises_exactly(call, RuntimeError, "Already mutably borrowed")
        raises_exactly(lambda: forest.update_and_score(FAR), RuntimeError, "Already borrowed")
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
