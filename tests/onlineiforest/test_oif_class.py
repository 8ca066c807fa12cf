"""The OnlineIForest class: docstrings, construction with its conversions and checks, the update
and the score with their refusals, readiness and repr. What every class has alike is in
tests/conformance."""

import math

import pytest

import correctly_rounded
import ondrel
from assertions import raises_exactly, raises_noted
from oif_support import stream

OnlineIForest = ondrel.OnlineIForest

NEGATIVE = "can't convert negative int to unsigned"
TOO_BIG = "int too big to convert"
NOT_INT = "'{}' object cannot be interpreted as an integer"
GREATER = "window_size must be greater than max_leaf_samples"
FINITE = "point values must be finite"

CLASS_DOC = """Online Isolation Forest detector for numerical streams.

Use `update()` or `update_and_score()` to ingest observations. Use
`score()` to preview the current anomaly score for a point without mutating
detector state.

Parameters
----------
input_dim : int
    Number of numerical features in each point.
num_trees : int, optional
    Number of trees in the ensemble (default 32).
window_size : int, optional
    Number of recent points retained by the sliding window (default 2048).
max_leaf_samples : int, optional
    Base leaf-splitting threshold (default 32).
seed : int, optional
    Random seed for deterministic trees."""

# (method, text signature, docstring after the signature; None where there is no prose)
METHOD_DOCS = [
    ("update", "($self, point)", "Ingest a point without returning its score."),
    (
        "score",
        "($self, point)",
        "Preview the current anomaly score for `point` without mutating state.\n\n"
        "This can differ from `update_and_score()` because the preview is\n"
        "computed before `point` is learned by the forest, unlike the\n"
        "preview-style scoring semantics used by the other detectors. By\n"
        "contrast, `update_and_score(point)` returns the same value as calling\n"
        "`update(point)` and then `score(point)`.\n\n"
        "Calling this before `is_ready()` is allowed, but the value is not a\n"
        "stable anomaly estimate yet.",
    ),
    (
        "update_and_score",
        "($self, point)",
        "Ingest a point and return its anomaly score under the updated forest.\n\n"
        "This has the same behavior as calling `update(point)` first and then\n"
        "`score(point)` with the same point. This update-then-score order is\n"
        "specific to Online Isolation Forest.",
    ),
    ("is_ready", "($self)", "Return True once at least one point has been processed."),
    ("entries_seen", "($self)", "Number of points processed so far."),
    ("num_trees", "($self)", "Number of trees in the ensemble."),
    ("to_json", "($self)", "Serialize detector state to JSON."),
    (
        "from_json",
        "(json)",
        "Deserialize detector state from JSON previously written by `to_json()`.",
    ),
    ("save_json", "($self, path)", "Serialize detector state to a JSON file."),
    (
        "load_json",
        "(path)",
        "Deserialize detector state from a JSON file previously written by `save_json()`.",
    ),
    ("__copy__", "($self)", None),
    ("__deepcopy__", "($self, memo)", None),
    ("__getstate__", "($self)", None),
    ("__setstate__", "($self, state)", None),
    ("__getnewargs__", "($self)", None),
]


def small(**kwargs):
    kwargs.setdefault("input_dim", 2)
    kwargs.setdefault("seed", 3)
    return OnlineIForest(**kwargs)


class TestType:
    def test_class_docstring(self):
        assert OnlineIForest.__text_signature__ == (
            "(input_dim, num_trees=32, window_size=2048, max_leaf_samples=32, seed=None)"
        )
        assert OnlineIForest.__doc__ == CLASS_DOC

    @pytest.mark.parametrize("name, signature, doc", METHOD_DOCS)
    def test_method_docstrings(self, name, signature, doc):
        method = getattr(OnlineIForest, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc

    def test_method_table_order(self):
        own = [name for name in vars(OnlineIForest) if name in {m for m, _, _ in METHOD_DOCS}]
        assert own == [name for name, _, _ in METHOD_DOCS]


class TestConstruction:
    def test_defaults(self):
        detector = OnlineIForest(3)
        text = ("OnlineIForest(input_dim=3, num_trees=32, window_size=2048, max_leaf_samples=32,"
                " entries_seen=0)")
        assert repr(detector) == str(detector) == text
        assert detector.num_trees() == 32
        assert detector.entries_seen() == 0
        assert detector.is_ready() is False

    def test_every_parameter_by_position_and_by_name(self):
        values = dict(input_dim=2, num_trees=4, window_size=9, max_leaf_samples=3, seed=7)
        by_position = OnlineIForest(*values.values())
        by_name = OnlineIForest(**dict(reversed(values.items())))
        expected = ("OnlineIForest(input_dim=2, num_trees=4, window_size=9, max_leaf_samples=3,"
                    " entries_seen=0)")
        assert repr(by_position) == repr(by_name) == expected
        assert by_position.to_json() == by_name.to_json()
        assert by_position.num_trees() == 4

    @pytest.mark.parametrize(
        "kwargs",
        [
            dict(window_size=33, max_leaf_samples=32),
            dict(window_size=2**64 - 2, max_leaf_samples=1),
            dict(seed=2**64 - 1),
            dict(input_dim=2**40, window_size=2**40),
        ],
    )
    def test_accepted_edges(self, kwargs):
        # A large window or input_dim takes no memory before points arrive.
        detector = OnlineIForest(**{"input_dim": 1, "num_trees": 1, **kwargs})
        assert detector.entries_seen() == 0

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            (dict(input_dim=0), "input_dim must be > 0"),
            (dict(input_dim=0, num_trees=0, window_size=0), "input_dim must be > 0"),
            (dict(num_trees=0), "num_trees must be > 0"),
            (dict(num_trees=0, window_size=0), "num_trees must be > 0"),
            (dict(window_size=0), "window_size must be > 0"),
            (dict(window_size=2**64 - 1), "window_size is too large"),
            (dict(window_size=2**64 - 1, max_leaf_samples=0), "window_size is too large"),
            (dict(max_leaf_samples=0), "max_leaf_samples must be > 0"),
            (dict(window_size=32), GREATER),
            (dict(window_size=32, max_leaf_samples=32), GREATER),
            (dict(window_size=5, max_leaf_samples=6), GREATER),
        ],
    )
    def test_validation_messages(self, kwargs, message):
        kwargs.setdefault("input_dim", 1)
        raises_exactly(lambda: OnlineIForest(seed=1, **kwargs), ValueError, message)
        # Without a seed the operating system's entropy is read first; the message is the same.
        raises_exactly(lambda: OnlineIForest(**kwargs), ValueError, message)

    @pytest.mark.allocation_failure
    def test_trees_that_cannot_be_held_are_a_memory_error(self):
        with pytest.raises(MemoryError):
            OnlineIForest(1, num_trees=2**62, seed=0)

    @pytest.mark.parametrize(
        "kwargs, exception, message, parameter",
        [
            (dict(input_dim=-1), OverflowError, NEGATIVE, "input_dim"),
            (dict(input_dim=1.0), TypeError, NOT_INT.format("float"), "input_dim"),
            (dict(num_trees=2**64), OverflowError, TOO_BIG, "num_trees"),
            (dict(window_size="8"), TypeError, NOT_INT.format("str"), "window_size"),
            (dict(max_leaf_samples=None), TypeError, NOT_INT.format("NoneType"),
             "max_leaf_samples"),
            (dict(seed=-1), OverflowError, NEGATIVE, "seed"),
            (dict(seed=1.5), TypeError, NOT_INT.format("float"), "seed"),
            # Conversion comes before validation, and stops at the first parameter in order.
            (dict(input_dim=0, window_size=-1, seed=-1), OverflowError, NEGATIVE, "window_size"),
        ],
    )
    def test_conversion_errors(self, kwargs, exception, message, parameter):
        kwargs.setdefault("input_dim", 1)
        raises_noted(lambda: OnlineIForest(**kwargs), exception, message, parameter)

    def test_same_seed_more_trees_shares_the_leading_generators(self):
        three = OnlineIForest(2, num_trees=3, seed=7).to_json()
        five = OnlineIForest(2, num_trees=5, seed=7).to_json()
        rngs = lambda text: [t["rng"] for t in __import__("json").loads(text)["trees"]]
        assert rngs(five)[:3] == rngs(three)

    def test_tree_generators_are_seeded_from_the_master(self):
        # The master is SplitMix64 of 0; tree 0 is SplitMix64 of its first output.
        import json

        from oif_model import Xoshiro

        master = Xoshiro.splitmix(0)
        expected = [Xoshiro.splitmix(master.next()).s for _ in range(2)]
        doc = json.loads(OnlineIForest(1, num_trees=2, seed=0).to_json())
        assert [t["rng"]["s"] for t in doc["trees"]] == expected


class TestUpdate:
    @pytest.mark.parametrize(
        "point, exception, message",
        [
            ([1.0], ValueError, "dimension mismatch: expected 2, got 1"),
            ([1.0, 2.0, 3.0], ValueError, "dimension mismatch: expected 2, got 3"),
            ([], ValueError, "dimension mismatch: expected 2, got 0"),
            ([1.0, math.nan], ValueError, FINITE),
            ([math.inf, 1.0], ValueError, FINITE),
            # Beyond the 32-bit range a double arrives as an infinity.
            ([1e39, 1.0], ValueError, FINITE),
            # The length is checked before the values.
            ([math.nan], ValueError, "dimension mismatch: expected 2, got 1"),
        ],
    )
    @pytest.mark.parametrize("method", ["update", "score", "update_and_score"])
    def test_refused_points_change_nothing(self, method, point, exception, message):
        detector = small(window_size=8, max_leaf_samples=2)
        for p in stream(20, 2, seed=1):
            detector.update(p)
        before = detector.to_json()
        raises_exactly(lambda: getattr(detector, method)(point), exception, message)
        assert detector.to_json() == before
        assert detector.entries_seen() == 20

    def test_refused_first_update_leaves_it_unready(self):
        detector = small()
        with pytest.raises(ValueError):
            detector.update([1.0, math.nan])
        assert detector.is_ready() is False
        assert detector.update([1.0, 2.0]) is None
        assert detector.is_ready() is True
        assert detector.entries_seen() == 1

    def test_first_update_makes_root_leaves_without_drawing(self):
        import json

        detector = small(num_trees=3)
        fresh = json.loads(detector.to_json())
        detector.update([1.5, -2.0])
        doc = json.loads(detector.to_json())
        for tree, before in zip(doc["trees"], fresh["trees"]):
            assert tree["root"] == {"height": 1, "support": {"min": [1.5, -2.0],
                                                             "max": [1.5, -2.0]}, "split": None}
            assert tree["rng"] == before["rng"]

    def test_root_splits_at_its_threshold(self):
        import json

        detector = small(num_trees=2)
        for i in range(31):
            detector.update([float(i), 0.0])
        assert all(t["root"]["split"] is None for t in json.loads(detector.to_json())["trees"])
        detector.update([31.0, 0.0])
        for tree in json.loads(detector.to_json())["trees"]:
            split = tree["root"]["split"]
            assert split["dimension"] == 0
            assert split["left"]["height"] + split["right"]["height"] == 32

    def test_repeated_point_never_splits(self):
        import json

        detector = small(window_size=40, max_leaf_samples=4)
        for _ in range(100):
            detector.update([1.0, 1.0])
        for tree in json.loads(detector.to_json())["trees"]:
            assert tree["root"]["split"] is None and tree["root"]["height"] == 40

    def test_only_roots_split_when_the_depth_limit_is_one(self):
        import json

        from oif_support import nodes_of

        detector = small(num_trees=4, window_size=4, max_leaf_samples=2)
        for point in stream(200, 2, seed=6):
            detector.update(point)
            for tree in json.loads(detector.to_json())["trees"]:
                assert max((d for d, _, _ in nodes_of(tree["root"])), default=0) <= 1

    def test_window_evicts_from_the_update_after_it_is_full(self):
        import json

        detector = small(window_size=5, max_leaf_samples=1)
        points = [[float(i), float(-i)] for i in range(7)]
        for i, point in enumerate(points):
            detector.update(point)
            window = json.loads(detector.to_json())["window"]
            assert window == points[max(0, i - 4): i + 1]
        assert detector.entries_seen() == 7

    def test_tree_empties_when_its_root_count_reaches_zero(self):
        import json

        # A tree read empty beside a full window starts a new root with the next point, and the
        # eviction of the oldest point, which it never counted, takes that count back to 0.
        detector = small(num_trees=2, window_size=3, max_leaf_samples=1)
        for point in ([0.0, 0.0], [1.0, 1.0], [2.0, 2.0]):
            detector.update(point)
        doc = json.loads(detector.to_json())
        doc["trees"][0]["root"] = None
        reread = OnlineIForest.from_json(json.dumps(doc))
        reread.update([5.0, 5.0])
        trees = json.loads(reread.to_json())["trees"]
        assert trees[0]["root"] is None
        assert trees[1]["root"]["height"] == 3


class TestScore:
    def test_fresh_and_single_leaf_detectors_score_one(self):
        detector = small()
        assert detector.score([0.0, 0.0]) == 1.0
        detector.update([1.0, 1.0])
        assert detector.score([5.0, -5.0]) == 1.0

    def test_full_single_leaves(self):
        detector = OnlineIForest(2)
        for _ in range(64):
            detector.update([3.0, 4.0])
        expected = correctly_rounded.exp2(-1 / 6)
        assert detector.score([100.0, 100.0]) == 0.8908987181403393 == expected

    def test_update_and_score_is_update_then_score(self):
        one, two = small(window_size=30, max_leaf_samples=3), small(window_size=30,
                                                                      max_leaf_samples=3)
        points = stream(120, 2, kind="shift", seed=4)
        for point in points:
            two.update(point)
            assert one.update_and_score(point) == two.score(point)
        assert one.to_json() == two.to_json()

    def test_score_changes_nothing(self):
        detector = small(window_size=30, max_leaf_samples=3)
        for point in stream(60, 2, seed=5):
            detector.update(point)
        before = detector.to_json()
        scores = [detector.score(p) for p in stream(30, 2, seed=6)]
        assert detector.to_json() == before
        assert scores == [detector.score(p) for p in stream(30, 2, seed=6)]
        assert all(0.0 < s <= 1.0 for s in scores)

    def test_outlier_scores_higher(self):
        detector = OnlineIForest(3, seed=2)
        for point in stream(3000, 3, kind="shift", seed=7)[:1400]:
            detector.update(point)
        assert detector.score([0.0, 0.0, 20.0]) > detector.score([0.0, 0.0, 0.0]) + 0.1
