"""OnlineIForest against the plain model of the algorithm: the same seed and stream give the
same state, bit for bit, and the same scores; and every state the update writes keeps the
properties the reader checks."""

import pytest

import ondrel
from oif_model import Model
from oif_support import canonical, check_invariants, state_of, stream

# (input_dim, num_trees, window_size, max_leaf_samples, kind, count): windows short enough for
# evictions and collapses to happen many times over.
STREAMS = [
    (3, 4, 40, 4, "gauss", 400),
    (2, 3, 24, 2, "shift", 300),
    (4, 3, 32, 4, "ties", 300),
    (3, 3, 20, 2, "wide", 300),
    (1, 2, 5, 1, "gauss", 120),
]


@pytest.mark.parametrize("dim, trees, window, leaf, kind, count", STREAMS)
def test_state_and_scores_are_the_models(dim, trees, window, leaf, kind, count):
    detector = ondrel.OnlineIForest(dim, trees, window, leaf, seed=17)
    model = Model(dim, trees, window, leaf, seed=17)
    probes = stream(8, dim, kind, seed=99)
    for i, point in enumerate(stream(count, dim, kind, seed=3)):
        model.update(point)
        assert detector.update_and_score(point) == model.score(point)
        if i % 25 == 0:
            assert state_of(detector) == canonical(model.state())
            assert [detector.score(p) for p in probes] == [model.score(p) for p in probes]
            check_invariants(detector)
    assert state_of(detector) == canonical(model.state())


def test_defaults_follow_the_model():
    detector = ondrel.OnlineIForest(4, seed=5)
    model = Model(4, 32, 2048, 32, seed=5)
    points = stream(2300, 4, "shift", seed=8)
    for point in points:
        detector.update(point)
        model.update(point)
    assert state_of(detector) == canonical(model.state())
    assert [detector.score(p) for p in points[:50]] == [model.score(p) for p in points[:50]]


@pytest.mark.parametrize("kind", ["gauss", "ties", "wide"])
def test_invariants_after_long_streams(kind):
    detector = ondrel.OnlineIForest(3, num_trees=4, window_size=64, max_leaf_samples=2, seed=1)
    for i, point in enumerate(stream(3000, 3, kind, seed=4)):
        detector.update(point)
        if i % 500 == 0:
            check_invariants(detector)
    doc = check_invariants(detector)
    assert len(doc["window"]) == 64
    assert any(tree["root"]["split"] is not None for tree in doc["trees"])
