"""The MStream class: its type and docstrings, construction with its conversions and checks,
argument binding, accessors and repr."""

import math

import pytest
from assertions import raises_exactly, raises_noted

import ondrel

MStream = ondrel.MStream

NEGATIVE = "can't convert negative int to unsigned"
TOO_BIG = "int too big to convert"
NOT_INT = "'{}' object cannot be interpreted as an integer"
ALPHA = "alpha must be in range (0, 1)"
NOT_LIST = "'str' object cannot be converted to a list"

CLASS_DOC = """mStream detector for mixed numerical/categorical records.

`timestamp` is interpreted as a logical time tick, not as wall-clock time.
Scores are invariant to adding a constant offset to all timestamps, while a
gap of `k` ticks applies the temporal decay factor `alpha` exactly `k`
times.

Parameters
----------
numeric_dim : int
    Number of numerical features in each record.
categorical_dim : int
    Number of categorical features in each record.
num_rows : int, optional
    Number of hash rows (default 2).
num_buckets : int, optional
    Number of buckets per hash row (default 1024).
alpha : float, optional
    Temporal decay factor in `(0, 1)` (default 0.8).
seed : int, optional
    Random seed for deterministic hashing."""

RECORD = "($self, numeric, categorical, timestamp)"

# (method, text signature, docstring after the signature; None where there is no prose)
METHOD_DOCS = [
    ("update", RECORD, "Ingest a record without returning its score."),
    (
        "score",
        RECORD,
        "Preview the anomaly score for a record without mutating detector state.\n\n"
        "The preview answers what this record would score if it were ingested\n"
        "next, using the same timestamp semantics as `update_and_score()`.",
    ),
    (
        "update_and_score",
        RECORD,
        "Ingest a record and return its anomaly score.\n\n"
        "This has the same behavior as calling `score(numeric, categorical,\n"
        "timestamp)` first and then `update(numeric, categorical, timestamp)`\n"
        "with the same record and timestamp.\n\n"
        "`timestamp` must be a monotonically non-decreasing tick index. Only tick\n"
        "differences matter: shifting all timestamps by the same constant does\n"
        "not change the scores.",
    ),
    (
        "score_detailed",
        RECORD,
        "Preview the decomposed anomaly score without mutating detector state.",
    ),
    (
        "update_and_score_detailed",
        RECORD,
        "Ingest a record and return the decomposed score used to form the final anomaly score.\n\n"
        "This has the same score-then-update behavior as `update_and_score()`,\n"
        "but returns the decomposed score instead of only the total.",
    ),
    ("is_ready", "($self)", "Return True once the detector has processed at least one record."),
    ("entries_seen", "($self)", "Return the number of processed records."),
    ("current_time", "($self)", "Return the last timestamp observed by the detector."),
    ("to_json", "($self)", "Serialize the detector state to JSON."),
    (
        "from_json",
        "(json)",
        "Deserialize detector state from a JSON string previously written by `to_json()`.",
    ),
    ("save_json", "($self, path)", "Serialize the detector state to a JSON file."),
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


class TestDocs:
    def test_class_docstring(self):
        assert MStream.__text_signature__ == (
            "(numeric_dim, categorical_dim, num_rows=2, num_buckets=1024, alpha=0.8, seed=None)"
        )
        assert MStream.__doc__ == CLASS_DOC

    @pytest.mark.parametrize("name, signature, doc", METHOD_DOCS)
    def test_method_docstrings(self, name, signature, doc):
        method = getattr(MStream, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc

    def test_method_table_order(self):
        own = [name for name in vars(MStream) if name in {m for m, _, _ in METHOD_DOCS}]
        assert own == [name for name, _, _ in METHOD_DOCS]


class TestConstruction:
    def test_defaults(self):
        made = MStream(2, 1)
        expected = (
            "MStream(numeric_dim=2, categorical_dim=1, num_rows=2, num_buckets=1024, alpha=0.8, "
            "entries_seen=0)"
        )
        assert repr(made) == expected and str(made) == expected
        assert made.is_ready() is False
        assert made.entries_seen() == 0
        assert made.current_time() is None

    def test_every_parameter_by_position_and_by_name(self):
        by_position = MStream(3, 2, 4, 16, 0.5, 9)
        by_name = MStream(
            seed=9, alpha=0.5, num_buckets=16, num_rows=4, categorical_dim=2, numeric_dim=3
        )
        assert by_position.to_json() == by_name.to_json()
        assert repr(by_position) == (
            "MStream(numeric_dim=3, categorical_dim=2, num_rows=4, num_buckets=16, alpha=0.5, "
            "entries_seen=0)"
        )

    @pytest.mark.parametrize(
        "alpha, text", [(0.00001, "0.00001"), (0.999, "0.999"), (0.1 + 0.2, "0.30000000000000004")]
    )
    def test_repr_writes_alpha_positionally(self, alpha, text):
        assert f"alpha={text}," in repr(MStream(1, 0, alpha=alpha, seed=0))

    def test_int_alpha_converts(self):
        with pytest.raises(ValueError, match="alpha"):
            MStream(1, 1, alpha=1)

    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((0, 1), dict(num_buckets=2)),
            ((1, 0), dict(alpha=0.5)),
            ((1, 1), dict(alpha=0.999, num_rows=1)),
            ((1, 1), dict(alpha=5e-324)),
        ],
    )
    def test_accepted_edges(self, args, kwargs):
        made = MStream(*args, seed=1, **kwargs)
        assert made.update_and_score([0.5] * args[0], [1] * args[1], 1) == 0.0

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((0, 0), dict(), "at least one of numeric_dim or categorical_dim must be > 0"),
            (
                (0, 0),
                dict(num_rows=0),
                "at least one of numeric_dim or categorical_dim must be > 0",
            ),
            ((1, 1), dict(num_rows=0, num_buckets=0), "num_rows must be > 0"),
            ((1, 1), dict(num_buckets=1), "num_buckets must be >= 2"),
            ((1, 1), dict(num_buckets=0, alpha=7.0), "num_buckets must be >= 2"),
            ((1, 1), dict(alpha=0.0), ALPHA),
            ((1, 1), dict(alpha=1.0), ALPHA),
            ((1, 1), dict(alpha=-0.5), ALPHA),
            ((1, 1), dict(alpha=math.nan), ALPHA),
            ((1, 1), dict(alpha=math.inf), ALPHA),
        ],
    )
    def test_checks_in_order(self, args, kwargs, message):
        raises_exactly(lambda: MStream(*args, **kwargs), ValueError, message)

    @pytest.mark.parametrize(
        "kwargs, exception, message, parameter",
        [
            (dict(numeric_dim=-1, categorical_dim=1), OverflowError, NEGATIVE, "numeric_dim"),
            (dict(numeric_dim=1, categorical_dim=2**64), OverflowError, TOO_BIG, "categorical_dim"),
            (
                dict(numeric_dim=1.0, categorical_dim=1),
                TypeError,
                NOT_INT.format("float"),
                "numeric_dim",
            ),
            (
                dict(numeric_dim=1, categorical_dim=1, num_rows="2"),
                TypeError,
                NOT_INT.format("str"),
                "num_rows",
            ),
            (
                dict(numeric_dim=1, categorical_dim=1, num_buckets=-2),
                OverflowError,
                NEGATIVE,
                "num_buckets",
            ),
            (
                dict(numeric_dim=1, categorical_dim=1, alpha="0.5"),
                TypeError,
                "must be real number, not str",
                "alpha",
            ),
            (dict(numeric_dim=1, categorical_dim=1, seed=-1), OverflowError, NEGATIVE, "seed"),
        ],
    )
    def test_conversion_errors(self, kwargs, exception, message, parameter):
        raises_noted(lambda: MStream(**kwargs), exception, message, parameter)

    def test_conversion_comes_before_checks(self):
        raises_noted(
            lambda: MStream(0, 0, alpha="x"), TypeError, "must be real number, not str", "alpha"
        )

    @pytest.mark.parametrize(
        "kwargs",
        [
            dict(numeric_dim=1, categorical_dim=1, num_buckets=2**62),
            dict(numeric_dim=2**62, categorical_dim=0, num_rows=4),
            dict(numeric_dim=0, categorical_dim=2**62),
            dict(numeric_dim=1, categorical_dim=1, num_rows=2**62),
            dict(numeric_dim=0, categorical_dim=1, num_rows=2**64 - 1),
            dict(numeric_dim=1, categorical_dim=1, num_rows=2**32, num_buckets=2**32),
        ],
    )
    def test_shape_beyond_the_element_range_is_a_memory_error(self, kwargs):
        # Sizes no allocation could hold: the caller's choice, so MemoryError, never the panic.
        with pytest.raises(MemoryError) as info:
            MStream(**kwargs)
        assert type(info.value) is MemoryError
        assert str(info.value) == "array shape overflows the element count"
        detector = MStream(1, 1, seed=3)
        assert detector.update_and_score([1.0], [2], 1) == MStream(1, 1, seed=3).score([1.0], [2], 1)

    @pytest.mark.allocation_failure
    def test_huge_shapes_are_memory_errors(self):
        with pytest.raises(MemoryError):
            MStream(2**40, 0, num_rows=1, num_buckets=2)
        with pytest.raises(MemoryError):
            MStream(1, 1, num_rows=2**40)


class TestRecordArguments:
    @pytest.mark.parametrize(
        "args, exception, message, parameter",
        [
            (("12", [1], 1), TypeError, NOT_LIST, "numeric"),
            (
                (3.0, [1], 1),
                TypeError,
                "'float' object is not an instance of 'Sequence'",
                "numeric",
            ),
            ((["a"], [1], 1), TypeError, "must be real number, not str", "numeric"),
            (([1.0], [1.5], 1), TypeError, NOT_INT.format("float"), "categorical"),
            (([1.0], [2**63], 1), OverflowError, TOO_BIG, "categorical"),
            (([1.0], "1", 1), TypeError, NOT_LIST, "categorical"),
            (([1.0], [1], -1), OverflowError, NEGATIVE, "timestamp"),
            (([1.0], [1], 2**64), OverflowError, TOO_BIG, "timestamp"),
            (([1.0], [1], 1.0), TypeError, NOT_INT.format("float"), "timestamp"),
        ],
    )
    @pytest.mark.parametrize("method", ["update", "score", "update_and_score_detailed"])
    def test_conversion_errors(self, method, args, exception, message, parameter):
        made = MStream(1, 1, seed=0)
        raises_noted(lambda: getattr(made, method)(*args), exception, message, parameter)
        assert made.entries_seen() == 0

    def test_index_objects_and_bools(self):
        first, second = MStream(1, 2, seed=3), MStream(1, 2, seed=3)

        class Index:
            def __index__(self):
                return 5

        first.update((2,), [True, Index()], Index())
        second.update([2.0], [1, 5], 5)
        assert first.to_json() == second.to_json()
        assert first.current_time() == 5

    @pytest.mark.parametrize(
        "args, message",
        [
            (([1.0], [1, 2], 1), "dimension mismatch: expected 2, got 1"),
            (([1.0, 2.0, 3.0], [1, 2], 1), "dimension mismatch: expected 2, got 3"),
            (([1.0, 2.0], [1], 1), "dimension mismatch: expected 2, got 1"),
            (([1.0, 2.0], [1, 2], 0), "timestamp must be > 0"),
        ],
    )
    @pytest.mark.parametrize("method", ["update", "score", "score_detailed", "update_and_score"])
    def test_refused_records_change_nothing(self, method, args, message):
        made = MStream(2, 2, seed=0)
        made.update([0.0, 0.0], [0, 0], 3)
        before = made.to_json()
        raises_exactly(lambda: getattr(made, method)(*args), ValueError, message)
        assert made.to_json() == before
        assert made.current_time() == 3 and made.entries_seen() == 1

    def test_dimension_check_comes_before_the_timestamp(self):
        made = MStream(2, 0, seed=0)
        made.update([0.0, 0.0], [], 5)
        raises_exactly(
            lambda: made.update([0.0], [], 4), ValueError, "dimension mismatch: expected 2, got 1"
        )

    def test_timestamps_must_not_decrease(self):
        made = MStream(1, 1, seed=0)
        made.update([0.0], [1], 5)
        message = "timestamps must be non-decreasing: previous=5, got=4"
        raises_exactly(lambda: made.score([math.nan], [1], 4), ValueError, message)
        raises_exactly(lambda: made.update([0.0], [1], 4), ValueError, message)
        assert made.current_time() == 5

    def test_non_finite_values_move_the_clock_only(self):
        made = MStream(2, 1, seed=4)
        made.update([1.0, 2.0], [1], 1)
        twin = made.__copy__()
        for value in (math.nan, math.inf, -math.inf):
            raises_exactly(
                lambda: made.score([1.0, value], [1], 3),
                ValueError,
                "numeric values must be finite",
            )
        raises_exactly(
            lambda: made.update([1.0, math.nan], [1], 3),
            ValueError,
            "numeric values must be finite",
        )
        assert made.current_time() == 3 and made.entries_seen() == 1
        # Decays multiply and ticks add: the next record ends as if the refused one never came.
        assert made.update_and_score([1.0, 2.0], [1], 3) == twin.update_and_score(
            [1.0, 2.0], [1], 3
        )
        assert made.to_json() == twin.to_json()
        raises_exactly(
            lambda: made.update([1.0, 2.0], [1], 2),
            ValueError,
            "timestamps must be non-decreasing: previous=3, got=2",
        )


class TestScores:
    def test_first_record_scores_zero(self, fresh):
        detail = fresh.update_and_score_detailed([1.0, -2.0], [4], 10**12)
        assert detail == {
            "total": 0.0,
            "record": 0.0,
            "numeric_features": [0.0, 0.0],
            "categorical_features": [0.0],
        }
        assert list(detail) == ["total", "record", "numeric_features", "categorical_features"]
        assert fresh.is_ready() is True
        assert fresh.entries_seen() == 1 and fresh.current_time() == 10**12

    def test_same_record_one_tick_later(self, fresh):
        fresh.update([1.0, -2.0], [4], 7)
        detail = fresh.update_and_score_detailed([1.0, -2.0], [4], 8)
        # t = 2, T = 2, C = 0.8 + 1: a = 0.8 over an expectation of 1, in every part.
        part = 0.8 * 0.8 + 0.8 * 0.8
        assert detail["record"] == pytest.approx(part)
        assert detail["numeric_features"] == pytest.approx([part, part])
        assert detail["categorical_features"] == pytest.approx([part])
        assert detail["total"] == pytest.approx(4 * part)

    def test_same_tick_scores_zero(self, fresh):
        scores = [fresh.update_and_score([float(i), 1.0], [i % 3], 4) for i in range(20)]
        assert scores == [0.0] * 20

    @pytest.mark.parametrize("dims, record", [((0, 2), ([], [1, 2])), ((2, 0), ([1.0, 2.0], []))])
    def test_absent_field_kinds(self, dims, record):
        made = MStream(*dims, seed=2)
        made.update(*record, 1)
        detail = made.update_and_score_detailed(*record, 2)
        assert len(detail["numeric_features"]) == dims[0]
        assert len(detail["categorical_features"]) == dims[1]
        assert detail["total"] > 0.0

    def test_unusual_category_stands_out(self, detector):
        usual = detector.score([0.5, 0.5], [1, 2], 60)
        unusual = detector.score([0.5, 0.5], [1, 999], 60)
        assert unusual > usual

    def test_readiness_gates_nothing(self, fresh):
        assert fresh.score([1.0, 2.0], [1], 1) == 0.0
        assert fresh.score_detailed([1.0, 2.0], [1], 1)["total"] == 0.0
