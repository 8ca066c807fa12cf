"""The Forest class: its docstrings, construction with its conversions and validation, argument
binding, readiness and repr. The type's shape and what every class has alike are in
tests/conformance."""

import inspect
import math

import pytest

import ondrel
from assertions import raises_exactly, raises_noted

Forest = ondrel.Forest

OVERFLOWS = "overflows usize"
TIME_DECAY = "time_decay must be finite and >= 0.0"
ACCEPT_FRACTION = "initial_accept_fraction must be finite and in [0.0, 1.0]"
NEGATIVE = "can't convert negative int to unsigned"
TOO_BIG = "int too big to convert"
NOT_INT = "'{}' object cannot be interpreted as an integer"
NOT_BOOL = "{} is not an instance of 'bool'"
SHINGLING = "internal_shingling"

CLASS_DOC = """A Random Cut Forest: an ensemble of Random Cut Trees sharing point storage.

Parameters
----------
input_dim : int
    Number of features per observation (before shingling).
shingle_size : int, optional
    Temporal window size (default 1, no shingling).
num_trees : int, optional
    Number of trees in the ensemble (default 50).
capacity : int, optional
    Maximum samples per tree (default 256).
time_decay : float, optional
    Finite non-negative exponential decay for sample weights
    (default 0 = auto).
output_after : int, optional
    Minimum observations before scoring starts (default 0 = auto).
internal_shingling : bool, optional
    When True, pass one base observation at a time and the forest
    maintains the rolling shingle buffer (default True).
initial_accept_fraction : float, optional
    Finite value in [0.0, 1.0] controlling warm-up sampler acceptance
    before capacity (default 0.125).
seed : int, optional
    Random seed for deterministic forests."""

# (method, text signature, docstring after the signature; None where there is no prose)
METHOD_DOCS = [
    (
        "update",
        "($self, point)",
        "Incorporate a new observation into the forest.\n\n"
        "When `internal_shingling` is True, pass one base observation of length\n"
        "`input_dim`. Otherwise pass the full shingled vector of length\n"
        "`input_dim * shingle_size`.",
    ),
    (
        "update_and_score",
        "($self, point)",
        "Ingest an observation and return its anomaly score.\n\n"
        "This has the same behavior as calling `score(point)` first and then\n"
        "`update(point)` with the same observation.",
    ),
    ("score", "($self, point)", "Anomaly score for `point`. Higher means more anomalous."),
    ("displacement_score", "($self, point)", "Displacement-based anomaly score."),
    (
        "attribution",
        "($self, point)",
        "Per-dimension attribution of the anomaly score.\n\n"
        "Returns a list of length `input_dim * shingle_size`.",
    ),
    (
        "density",
        "($self, point)",
        "Density estimate at `point`. Higher means a denser neighbourhood.",
    ),
    (
        "near_neighbors",
        "($self, point, top_k=10, percentile=50)",
        "Find approximate near-neighbours of `point`.\n\n"
        "`percentile` controls per-tree traversal aggressiveness in `[0, 100]`;\n"
        "lower values visit more branches and usually return more candidates.\n"
        "Returns a list sorted by distance, with duplicate points across trees\n"
        "merged by point index. At most `top_k` results are returned.",
    ),
    (
        "impute",
        "($self, point, missing, centrality=1.0)",
        "Impute the `missing` positions of `point`.\n\n"
        "`point` must have the full dimensionality (`input_dim * shingle_size`).\n"
        "Values at `missing` indices are ignored; the returned list fills them\n"
        "with the median of the nearest-neighbour estimates across all trees.\n"
        "When `centrality = 1.0`, the nearest neighbour in each tree is selected\n"
        "deterministically; lower values introduce randomness.",
    ),
    (
        "extrapolate",
        "($self, look_ahead)",
        "Predict the next `look_ahead` base observations beyond the current shingle buffer.\n\n"
        "Requires `internal_shingling = True`, `shingle_size > 1`, and\n"
        "`look_ahead <= shingle_size`. Returns a list of length\n"
        "`look_ahead * input_dim`.",
    ),
    ("is_ready", "($self)", "Return True once scoring functions return meaningful values."),
    ("entries_seen", "($self)", "Number of observations processed so far."),
    ("num_trees", "($self)", "Number of trees in the ensemble."),
    ("to_json", "($self)", "Serialize the entire forest state to a JSON string."),
    (
        "from_json",
        "(json)",
        "Deserialize a forest from a JSON string previously written by `to_json()`.",
    ),
    ("save_json", "($self, path)", "Serialize the entire forest state to a JSON file."),
    (
        "load_json",
        "(path)",
        "Deserialize a forest from a JSON file previously written by `save_json()`.",
    ),
    ("__copy__", "($self)", None),
    ("__deepcopy__", "($self, memo)", None),
    ("__getstate__", "($self)", None),
    ("__setstate__", "($self, state)", None),
    ("__getnewargs__", "($self)", None),
]


class TestType:
    def test_class_docstring(self):
        assert Forest.__text_signature__ == (
            "(input_dim, shingle_size=1, num_trees=50, capacity=256, time_decay=0.0, "
            "output_after=0, internal_shingling=True, initial_accept_fraction=0.125, seed=None)"
        )
        assert Forest.__doc__ == CLASS_DOC

    @pytest.mark.parametrize("name, signature, doc", METHOD_DOCS)
    def test_method_docstrings(self, name, signature, doc):
        method = getattr(Forest, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc

    def test_method_table_order(self):
        own = [name for name in vars(Forest) if name in {m for m, _, _ in METHOD_DOCS}]
        assert own == [name for name, _, _ in METHOD_DOCS]


class TestConstruction:
    def test_defaults(self):
        forest = Forest(3)
        assert repr(forest) == (
            "Forest(input_dim=3, shingle_size=1, num_trees=50, capacity=256, entries_seen=0)"
        )
        assert str(forest) == repr(forest)
        assert forest.num_trees() == 50
        assert forest.entries_seen() == 0
        assert forest.is_ready() is False

    def test_every_parameter_by_position_and_by_name(self):
        values = dict(
            input_dim=2,
            shingle_size=3,
            num_trees=4,
            capacity=5,
            time_decay=0.5,
            output_after=6,
            internal_shingling=False,
            initial_accept_fraction=0.25,
            seed=7,
        )
        by_position = Forest(*values.values())
        by_name = Forest(**dict(reversed(values.items())))
        expected = "Forest(input_dim=2, shingle_size=3, num_trees=4, capacity=5, entries_seen=0)"
        assert repr(by_position) == repr(by_name) == expected
        assert by_position.num_trees() == 4

    @pytest.mark.parametrize(
        "kwargs",
        [
            dict(time_decay=-0.0),
            dict(time_decay=1),
            dict(time_decay=True),
            # The largest decay whose offset stays finite for every 64-bit update count.
            dict(time_decay=1.7976931348623157e308 * 2.0**-64),
            dict(initial_accept_fraction=0.0),
            dict(initial_accept_fraction=1.0),
            dict(initial_accept_fraction=1),
            dict(seed=2**64 - 1),
        ],
    )
    def test_accepted_edges(self, kwargs):
        kwargs.setdefault("input_dim", 1)
        forest = Forest(num_trees=1, capacity=1, **kwargs)
        assert forest.entries_seen() == 0

    def test_largest_decay_keeps_a_state_that_reads_back(self):
        forest = Forest(1, num_trees=2, capacity=4, time_decay=1.7976931348623157e308 * 2.0**-64,
                        seed=3)
        for value in range(12):
            forest.update([float(value)])
        assert Forest.from_json(forest.to_json()).to_json() == forest.to_json()

    def test_negative_zero_decay_is_automatic_decay(self):
        points = [[float(i % 7), float(i % 3)] for i in range(80)]
        scores = {}
        for time_decay in (0.0, -0.0, 0.1 / 16):
            forest = Forest(2, num_trees=4, capacity=16, time_decay=time_decay, seed=5)
            scores[time_decay] = [forest.update_and_score(point) for point in points]
        assert scores[-0.0] == scores[0.0] == scores[0.1 / 16]

    def test_int_decay_is_the_float(self):
        by_int, by_float = Forest(2, time_decay=1, seed=5), Forest(2, time_decay=1.0, seed=5)
        assert by_int.to_json() == by_float.to_json()

    def test_numpy_values(self):
        numpy = pytest.importorskip("numpy")
        forest = Forest(3, internal_shingling=numpy.True_, num_trees=4, seed=2)
        forest.update(numpy.array([1.0, 2.0, 3.0]))
        assert forest.score(numpy.array([1.0, 2.0, 3.0], dtype=numpy.float32)) == 0.5
        assert forest.score([numpy.float64(1.0), numpy.int64(2), 3.0]) == 0.5
        assert forest.num_trees() == 4

    @pytest.mark.parametrize("truth", [True, False])
    def test_numpy_bool_scalar_flag(self, truth):
        bool_ = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: truth})
        forest = Forest(2, shingle_size=2, internal_shingling=bool_(), num_trees=1, seed=0)
        # Internal shingling takes input_dim values per update, otherwise the whole shingle.
        forest.update([1.0, 2.0] if truth else [1.0, 2.0, 3.0, 4.0])
        assert forest.entries_seen() == 1

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            (dict(input_dim=0), "input_dim must be > 0"),
            (dict(input_dim=0, capacity=0, num_trees=0), "input_dim must be > 0"),
            (dict(shingle_size=0), "shingle_size must be > 0"),
            (dict(input_dim=2**63, shingle_size=2), f"input_dim * shingle_size {OVERFLOWS}"),
            (dict(input_dim=2**32, shingle_size=2**32), f"input_dim * shingle_size {OVERFLOWS}"),
            (dict(capacity=0), "capacity must be > 0"),
            (
                dict(capacity=0, input_dim=2, shingle_size=2**63),
                f"input_dim * shingle_size {OVERFLOWS}",
            ),
            (dict(num_trees=0), "num_trees must be > 0"),
            (dict(num_trees=0, time_decay=-1.0), "num_trees must be > 0"),
            (dict(capacity=2**63), f"2 * capacity + 4 {OVERFLOWS}"),
            (dict(capacity=9223372036854775806), f"2 * capacity + 4 {OVERFLOWS}"),
            (dict(capacity=2**32, num_trees=2**32), f"capacity * num_trees + 1 {OVERFLOWS}"),
            # A product of exactly 2^64 - 1 leaves no room for the + 1.
            (
                dict(capacity=3, num_trees=6148914691236517205),
                f"capacity * num_trees + 1 {OVERFLOWS}",
            ),
            (dict(time_decay=-1e-300), TIME_DECAY),
            (dict(time_decay=math.nan), TIME_DECAY),
            (dict(time_decay=math.inf), TIME_DECAY),
            (dict(time_decay=1e300), "time_decay is too large: time_decay * 2^64 overflows f64"),
            (dict(time_decay=math.nan, initial_accept_fraction=2.0), TIME_DECAY),
            (dict(initial_accept_fraction=1.0000001), ACCEPT_FRACTION),
            (dict(initial_accept_fraction=-0.1), ACCEPT_FRACTION),
            (dict(initial_accept_fraction=math.nan), ACCEPT_FRACTION),
            (dict(initial_accept_fraction=-math.inf), ACCEPT_FRACTION),
        ],
    )
    def test_validation_messages(self, kwargs, message):
        kwargs.setdefault("input_dim", 1)
        raises_exactly(lambda: Forest(**kwargs), ValueError, message)
        # Without a seed the operating system's entropy is read first; the message is the same.
        raises_exactly(lambda: Forest(seed=None, **kwargs), ValueError, message)

    @pytest.mark.parametrize(
        "kwargs, exception, message, parameter",
        [
            (dict(input_dim=-1), OverflowError, NEGATIVE, "input_dim"),
            (dict(input_dim=1.0), TypeError, NOT_INT.format("float"), "input_dim"),
            (dict(input_dim=None), TypeError, NOT_INT.format("NoneType"), "input_dim"),
            (dict(shingle_size=2**64), OverflowError, TOO_BIG, "shingle_size"),
            (dict(num_trees="4"), TypeError, NOT_INT.format("str"), "num_trees"),
            (dict(capacity=-5), OverflowError, NEGATIVE, "capacity"),
            (dict(time_decay="0.1"), TypeError, "must be real number, not str", "time_decay"),
            (dict(time_decay=None), TypeError, "must be real number, not NoneType", "time_decay"),
            (dict(output_after=0.5), TypeError, NOT_INT.format("float"), "output_after"),
            (dict(internal_shingling=1), TypeError, NOT_BOOL.format("'int' object"), SHINGLING),
            (dict(internal_shingling=None), TypeError, NOT_BOOL.format("'None'"), SHINGLING),
            (dict(internal_shingling="yes"), TypeError, NOT_BOOL.format("'str' object"), SHINGLING),
            (
                dict(initial_accept_fraction=[0.5]),
                TypeError,
                "must be real number, not list",
                "initial_accept_fraction",
            ),
            (dict(seed=-1), OverflowError, NEGATIVE, "seed"),
            (dict(seed=2**64), OverflowError, TOO_BIG, "seed"),
            (dict(seed=1.5), TypeError, NOT_INT.format("float"), "seed"),
            # Conversion comes before validation, and stops at the first parameter in order.
            (dict(capacity=0, seed=-1), OverflowError, NEGATIVE, "seed"),
            (dict(input_dim=0, shingle_size=-1, seed=-1), OverflowError, NEGATIVE, "shingle_size"),
            (dict(internal_shingling=1, num_trees=-1), OverflowError, NEGATIVE, "num_trees"),
        ],
    )
    def test_conversion_errors(self, kwargs, exception, message, parameter):
        kwargs.setdefault("input_dim", 1)
        raises_noted(lambda: Forest(**kwargs), exception, message, parameter)

    def test_index_objects_are_accepted_for_integers(self):
        class Index:
            def __init__(self, value):
                self.value = value

            def __index__(self):
                return self.value

        forest = Forest(Index(2), shingle_size=Index(2), num_trees=Index(3), seed=Index(9))
        assert repr(forest) == (
            "Forest(input_dim=2, shingle_size=2, num_trees=3, capacity=256, entries_seen=0)"
        )


BINDING_CASES = [
    (lambda: Forest(), "Forest.__new__() missing 1 required positional argument: 'input_dim'"),
    (
        lambda: Forest(1, 1, 1, 1, 0.0, 0, True, 0.1, 1, 1),
        "Forest.__new__() takes from 1 to 9 positional arguments but 10 were given",
    ),
    (
        lambda: Forest(1, input_dim=1),
        "Forest.__new__() got multiple values for argument 'input_dim'",
    ),
    (lambda: Forest(1, trees=3), "Forest.__new__() got an unexpected keyword argument 'trees'"),
    (
        lambda: Forest(1, seed=0).update(),
        "Forest.update() missing 1 required positional argument: 'point'",
    ),
    (
        lambda: Forest(4, seed=0).update([1, 2, 3, 4], [5]),
        "Forest.update() takes 1 positional arguments but 2 were given",
    ),
    (
        lambda: Forest(1, seed=0).near_neighbors([1.0], 1, 2, 3),
        "Forest.near_neighbors() takes from 1 to 3 positional arguments but 4 were given",
    ),
    (
        lambda: Forest(1, seed=0).impute([1.0]),
        "Forest.impute() missing 1 required positional argument: 'missing'",
    ),
    (
        lambda: Forest(1, seed=0).impute(),
        "Forest.impute() missing 2 required positional arguments: 'point' and 'missing'",
    ),
    (
        lambda: Forest(1, seed=0).score(points=[1.0]),
        "Forest.score() got an unexpected keyword argument 'points'",
    ),
    (
        lambda: Forest(1, seed=0).near_neighbors([1.0], 3, top_k=3),
        "Forest.near_neighbors() got multiple values for argument 'top_k'",
    ),
    (lambda: Forest(1, seed=0).is_ready(1), "Forest.is_ready() takes no arguments (1 given)"),
    (lambda: Forest(1, seed=0).__copy__(None), "Forest.__copy__() takes no arguments (1 given)"),
    (
        lambda: Forest(1, seed=0).__deepcopy__(),
        "Forest.__deepcopy__() missing 1 required positional argument: 'memo'",
    ),
    (
        lambda: Forest.from_json(),
        "Forest.from_json() missing 1 required positional argument: 'json'",
    ),
    (
        lambda: Forest.load_json("a", "b"),
        "Forest.load_json() takes 1 positional arguments but 2 were given",
    ),
]


@pytest.mark.parametrize("call, message", BINDING_CASES)
def test_binding_messages(call, message):
    raises_exactly(call, TypeError, message)


def test_keywords_bind_by_name(forest):
    point = [0.5, 0.5, 0.5]
    assert forest.near_neighbors(percentile=0, point=point, top_k=2) == forest.near_neighbors(
        point, 2, 0
    )
    assert forest.impute(centrality=1.0, missing=[0], point=point) == forest.impute(point, [0])
    assert forest.score(point=point) == forest.score(point)


def test_documented_method_defaults_are_the_bodies_defaults(forest):
    point = [0.5, 0.5, 0.5]
    for name, args in (("near_neighbors", (point,)), ("impute", (point, [1]))):
        documented = {
            key: parameter.default
            for key, parameter in inspect.signature(getattr(Forest, name)).parameters.items()
            if parameter.default is not inspect.Parameter.empty
        }
        assert documented
        method = getattr(forest, name)
        assert method(*args, **documented) == method(*args)


class TestReadiness:
    @pytest.mark.parametrize(
        "kwargs, point, ready_after",
        [
            (dict(), [0.0], 66),
            (dict(shingle_size=4), [0.0], 69),
            (dict(shingle_size=4, internal_shingling=False), [0.0] * 4, 66),
            (dict(output_after=10, internal_shingling=False), [0.0], 11),
            (dict(capacity=3), [0.0], 2),
            (dict(output_after=2**64 - 1), [0.0], None),
            # The threshold's sum wraps past the largest 64-bit value: never ready.
            (dict(output_after=2**64 - 1, shingle_size=2), [0.0], None),
        ],
    )
    def test_turns_ready(self, kwargs, point, ready_after):
        forest = Forest(1, num_trees=2, seed=3, **kwargs)
        steps = ready_after if ready_after is not None else 70
        for _ in range(steps - 1):
            forest.update(point)
        assert forest.is_ready() is False
        forest.update(point)
        assert forest.is_ready() is (ready_after is not None)
        assert forest.entries_seen() == steps

    def test_gates_nothing(self):
        forest = Forest(2, seed=1)
        assert forest.is_ready() is False
        assert forest.score([1.0, 2.0]) == 0.0
        forest.update([1.0, 2.0])
        assert forest.score([1.0, 2.0]) == 0.5


def test_repr_counts_entries(shingled):
    assert repr(shingled) == (
        "Forest(input_dim=2, shingle_size=3, num_trees=10, capacity=32, entries_seen=80)"
    )
    assert str(shingled) == repr(shingled)
