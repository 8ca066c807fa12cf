"""The FeatureSketch class: docstrings, construction with its conversions and checks, scores and
updates with their errors and counters, readiness and repr. What every class has alike is in
tests/conformance."""

import json

import pytest

import ondrel
from assertions import raises_exactly, raises_noted
from featuresketch_support import EMPTY_BIN, SMALL, events, feed_and_score

FeatureSketch = ondrel.FeatureSketch

PARAMETERS = [
    "value_projection_dims",
    "presence_projection_dims",
    "chains_per_ensemble",
    "chain_depth",
    "sketch_rows",
    "sketch_buckets",
    "decay_half_life",
]
U64_MAX = 2**64 - 1

CLASS_DOC = """FeatureSketch detector for sparse, schema-evolving feature streams.

Feature events can be passed as either a mapping from feature name to value
or as a sequence of `(name, value)` pairs. Duplicate names are combined
before scoring, and values must be finite.

Parameters
----------
value_projection_dims : int, optional
    Number of random projection dimensions for feature values (default 32).
presence_projection_dims : int, optional
    Number of random projection dimensions for feature presence (default 32).
chains_per_ensemble : int, optional
    Number of chains in each sketch ensemble (default 16).
chain_depth : int, optional
    Number of bins traversed by each chain (default 8).
sketch_rows : int, optional
    Number of hash rows in each count-min sketch (default 2).
sketch_buckets : int, optional
    Number of buckets per sketch row (default 2048).
decay_half_life : int, optional
    Event-count half-life used for temporal decay (default 2048).
seed : int, optional
    Random seed for deterministic projections, chains, and sketches."""

# (method, text signature, docstring after the signature; None where there is no prose)
METHOD_DOCS = [
    ("update", "($self, feature)", "Ingest a feature event without returning its score."),
    (
        "score",
        "($self, feature)",
        "Preview the current anomaly score for a feature event without mutating state.\n\n"
        "This is the same pre-ingest score that `update_and_score()` would return\n"
        "if called next. It is computed against the current sketches and does not\n"
        "advance the decay epoch or `entries_seen()`.",
    ),
    (
        "update_and_score",
        "($self, feature)",
        "Ingest a feature event and return its anomaly score.\n\n"
        "This has the same behavior as calling `score(feature)` first and then\n"
        "`update(feature)` with the same event. Unlike a literal two-call\n"
        "sequence, this method normalizes and projects the input once.",
    ),
    ("is_ready", "($self)", "Return True once the detector has processed at least one event."),
    ("entries_seen", "($self)", "Return the number of processed events."),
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
]


def config_of(detector):
    return json.loads(detector.to_json())["config"]


class TestType:
    def test_class_docstring(self):
        assert FeatureSketch.__text_signature__ == (
            "(value_projection_dims=32, presence_projection_dims=32, chains_per_ensemble=16, "
            "chain_depth=8, sketch_rows=2, sketch_buckets=2048, decay_half_life=2048, seed=None)"
        )
        assert FeatureSketch.__doc__ == CLASS_DOC

    @pytest.mark.parametrize("name, signature, doc", METHOD_DOCS)
    def test_method_docstrings(self, name, signature, doc):
        method = getattr(FeatureSketch, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc

    def test_method_table_order_and_no_new_args(self):
        own = [name for name in vars(FeatureSketch) if name in {m for m, _, _ in METHOD_DOCS}]
        assert own == [name for name, _, _ in METHOD_DOCS]
        assert not hasattr(FeatureSketch, "__getnewargs__")


class TestConstruction:
    def test_defaults(self):
        detector = FeatureSketch()
        assert repr(detector) == str(detector) == (
            "FeatureSketch(value_projection_dims=32, presence_projection_dims=32, "
            "chains_per_ensemble=16, chain_depth=8, sketch_rows=2, sketch_buckets=2048, "
            "decay_half_life=2048, entries_seen=0)"
        )
        assert config_of(detector) == dict(zip(PARAMETERS, [32, 32, 16, 8, 2, 2048, 2048]))
        assert detector.is_ready() is False
        assert detector.entries_seen() == 0

    def test_every_parameter_by_position_and_by_name(self):
        values = dict(zip(PARAMETERS, [3, 4, 5, 6, 2, 8, 9]), seed=10)
        by_position = FeatureSketch(*values.values())
        by_name = FeatureSketch(**dict(reversed(values.items())))
        assert by_position.to_json() == by_name.to_json()
        assert config_of(by_name) == dict(zip(PARAMETERS, [3, 4, 5, 6, 2, 8, 9]))

    def test_sizes_of_a_built_state(self):
        document = json.loads(FeatureSketch(**SMALL, seed=1).to_json())
        assert list(document) == [
            "format_version", "config", "projection_seeds", "value_layout", "presence_layout",
            "value_sketch", "presence_sketch", "current_epoch", "entries_seen",
        ]
        levels = SMALL["chains_per_ensemble"] * SMALL["chain_depth"]
        for name, length in (("value", 8), ("presence", 7)):
            layout = document[f"{name}_layout"]
            assert layout["chain_depth"] == SMALL["chain_depth"]
            assert len(layout["levels"]) == levels
            assert all(level["dimension"] < length for level in layout["levels"])
            sketch = document[f"{name}_sketch"]
            assert len(sketch["levels"]) == len(sketch["reference_masses"]) == levels
            for level in sketch["levels"]:
                assert (level["rows"], level["buckets"]) == (2, 64)
                assert len(level["row_hash_seeds"]["seeds"]) == 2
                assert level["cells"] == [{"value": 0.0, "epoch": 0}] * 128
        # Only the presence layout's feature-count coordinate has the base width 2.0.
        for level in document["presence_layout"]["levels"]:
            base = 2.0 if level["dimension"] == 6 else 4.0
            assert level["width"] / level["bin_volume_ratio"] == base
            assert 0.0 <= level["offset"] < level["width"]

    @pytest.mark.parametrize(
        "kwargs",
        [
            dict(chain_depth=1024, chains_per_ensemble=1, sketch_buckets=2, sketch_rows=1),
            dict(sketch_buckets=2),
            dict(seed=0),
            dict(seed=U64_MAX),
            dict(decay_half_life=U64_MAX),
            dict(value_projection_dims=True),
        ],
    )
    def test_accepted_edges(self, kwargs):
        detector = FeatureSketch(
            **{**dict(SMALL, chains_per_ensemble=1, chain_depth=2), **kwargs}
        )
        assert detector.score({"a": 1.0}) == EMPTY_BIN

    def test_deepest_level_of_1024_keeps_a_positive_width(self):
        detector = FeatureSketch(1, 1, 1, 1024, 1, 2, 5, seed=4)
        levels = json.loads(detector.to_json())["value_layout"]["levels"]
        widths = [level["width"] for level in levels]
        assert widths[-1] == 4.0 / 2.0**1023 > 0.0
        detector.update({"x": 1e300})
        assert detector.score({"x": 1e300}) == 0.0

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            (dict(value_projection_dims=0), "value_projection_dims must be > 0"),
            (dict(presence_projection_dims=0), "presence_projection_dims must be > 0"),
            (dict(chains_per_ensemble=0), "chains_per_ensemble must be > 0"),
            (dict(chain_depth=0), "chain_depth must be > 0"),
            (
                dict(chain_depth=1025),
                "chain_depth is too large to keep chain bin widths positive",
            ),
            (dict(sketch_rows=0), "sketch_rows must be > 0"),
            (dict(sketch_buckets=1), "sketch_buckets must be >= 2"),
            (dict(sketch_buckets=0), "sketch_buckets must be >= 2"),
            (dict(decay_half_life=0), "decay_half_life must be > 0"),
            # Only the first broken rule is reported.
            (dict(value_projection_dims=0, sketch_rows=0), "value_projection_dims must be > 0"),
            (dict(sketch_rows=0, decay_half_life=0), "sketch_rows must be > 0"),
            (
                dict(presence_projection_dims=U64_MAX),
                "presence_projection_dims plus the feature-count signal must fit in usize",
            ),
            (
                dict(chains_per_ensemble=2**60, chain_depth=16),
                "chains_per_ensemble * chain_depth must fit in usize",
            ),
            (
                dict(sketch_rows=2**62, sketch_buckets=4),
                "sketch_rows * sketch_buckets must fit in usize",
            ),
            (
                dict(chains_per_ensemble=2**31, chain_depth=2, sketch_rows=2, sketch_buckets=2**30),
                "total FeatureSketch sketch cells must fit in usize",
            ),
            (
                dict(chains_per_ensemble=2**50, chain_depth=2**10, sketch_rows=2**4),
                "total FeatureSketch sketch cells must fit in usize",
            ),
        ],
    )
    @pytest.mark.parametrize("seed", [5, None])
    def test_refused(self, kwargs, message, seed):
        raises_exactly(lambda: FeatureSketch(**kwargs, seed=seed), ValueError, message)

    @pytest.mark.allocation_failure
    @pytest.mark.parametrize(
        "kwargs",
        [
            dict(sketch_buckets=2**40),
            dict(chains_per_ensemble=2**40, sketch_buckets=2),
            dict(chains_per_ensemble=2**30, chain_depth=2**10, sketch_rows=1, sketch_buckets=2),
        ],
    )
    def test_too_large_for_memory(self, kwargs):
        with pytest.raises(MemoryError):
            FeatureSketch(**kwargs, seed=1)

    @pytest.mark.parametrize("parameter", PARAMETERS + ["seed"])
    @pytest.mark.parametrize(
        "value, exception, message",
        [
            (-1, OverflowError, "can't convert negative int to unsigned"),
            (2**64, OverflowError, "int too big to convert"),
            (1.5, TypeError, "'float' object cannot be interpreted as an integer"),
            ("3", TypeError, "'str' object cannot be interpreted as an integer"),
        ],
    )
    def test_conversion_errors(self, parameter, value, exception, message):
        raises_noted(lambda: FeatureSketch(**{parameter: value}), exception, message, parameter)

    def test_none_only_for_seed(self):
        raises_noted(
            lambda: FeatureSketch(chain_depth=None),
            TypeError,
            "'NoneType' object cannot be interpreted as an integer",
            "chain_depth",
        )
        assert FeatureSketch(**SMALL, seed=None).entries_seen() == 0

    def test_first_failing_conversion_ends_the_call(self):
        raises_noted(
            lambda: FeatureSketch(sketch_rows=-1, chain_depth="x"),
            TypeError,
            "'str' object cannot be interpreted as an integer",
            "chain_depth",
        )

    def test_seed_zero_is_not_none(self):
        assert FeatureSketch(**SMALL, seed=0).to_json() == FeatureSketch(**SMALL, seed=0).to_json()
        assert FeatureSketch(**SMALL, seed=0).to_json() != FeatureSketch(**SMALL).to_json()


class TestScoring:
    def test_fresh_detector_scores_every_event_as_empty(self, fresh):
        for event in [{}, [], {"a": 1.0}, [("b", -3.0), ("c", 0.5)]] + events(5):
            assert fresh.score(event) == EMPTY_BIN
        assert FeatureSketch().score({"a": 1.0}) == EMPTY_BIN

    def test_an_event_just_learned_scores_zero(self, fresh):
        event = {"a": 1.0, "b": -2.0}
        assert fresh.update_and_score(event) == EMPTY_BIN
        assert fresh.score(event) == 0.0
        assert fresh.is_ready() is True
        assert fresh.entries_seen() == 1

    def test_update_and_score_is_score_then_update(self):
        stream = events(300, seed=5, rare=0.3)
        combined = FeatureSketch(**SMALL, seed=9)
        separate = FeatureSketch(**SMALL, seed=9)
        scores = feed_and_score(combined, stream)
        for event, expected in zip(stream, scores):
            assert separate.score(event) == expected
            assert separate.update(event) is None
        assert combined.to_json() == separate.to_json()
        assert len(set(scores)) > 100

    def test_score_changes_nothing(self, fed):
        before = fed.to_json()
        event = events(1, seed=99)[0]
        first = fed.score(event)
        assert fed.score(event) == first
        assert fed.to_json() == before
        assert fed.entries_seen() == 60

    def test_novel_events_score_higher(self, fed):
        usual = [fed.score(event) for event in events(30, seed=1, rare=0.0)]
        novel = [fed.score({f"never-{i}": 5.0, f"seen-{i}": -5.0}) for i in range(30)]
        assert max(usual) < min(novel)

    def test_epoch_and_entries_advance_together(self, fresh):
        for i, event in enumerate(events(5)):
            fresh.update(event)
            document = json.loads(fresh.to_json())
            assert document["current_epoch"] == document["entries_seen"] == i + 1
            assert fresh.entries_seen() == i + 1

    @pytest.mark.parametrize(
        "event, message",
        [
            ({"a": float("nan")}, "feature values must be finite"),
            ([("a", 1.0), ("b", float("inf"))], "feature values must be finite"),
            ([("x", 1e308), ("x", 1e308)], "combined feature values must be finite"),
            ({"x": -float("inf")}, "feature values must be finite"),
            # The first failing entry in the order given decides.
            ([("x", 1e308), ("x", 1e308), ("y", float("nan"))],
             "combined feature values must be finite"),
            ([("y", float("nan")), ("x", 1e308), ("x", 1e308)], "feature values must be finite"),
            ([("b", 1e308), ("a", float("nan")), ("b", 1e308)], "feature values must be finite"),
            ([("b", 1e308), ("b", 1e308), ("a", float("nan"))],
             "combined feature values must be finite"),
        ],
    )
    @pytest.mark.parametrize("method", ["update", "score", "update_and_score"])
    def test_refused_values_change_nothing(self, fed, event, message, method):
        before = fed.to_json()
        raises_exactly(lambda: getattr(fed, method)(event), ValueError, message)
        assert fed.to_json() == before
        assert fed.entries_seen() == 60


class TestCounterOverflow:
    @pytest.mark.parametrize(
        "epoch, entries, message",
        [
            (U64_MAX, 5, "overflow: FeatureSketch epoch overflow"),
            (U64_MAX, U64_MAX, "overflow: FeatureSketch epoch overflow"),
            (7, U64_MAX, "overflow: FeatureSketch entries_seen overflow"),
        ],
    )
    def test_counters_at_their_end(self, fed, epoch, entries, message):
        document = json.loads(fed.to_json())
        document["current_epoch"], document["entries_seen"] = epoch, entries
        loaded = FeatureSketch.from_json(json.dumps(document))
        before = loaded.to_json()
        event = events(1)[0]
        score = loaded.score(event)
        for method in ("update", "update_and_score"):
            raises_exactly(lambda: getattr(loaded, method)(event), RuntimeError, message)
        assert loaded.to_json() == before
        assert loaded.score(event) == score
        # A preparation error comes first.
        raises_exactly(
            lambda: loaded.update({"a": float("nan")}), ValueError, "feature values must be finite"
        )

    def test_counts_without_entries_are_not_ready(self, fed):
        document = json.loads(fed.to_json())
        document["entries_seen"] = 0
        loaded = FeatureSketch.from_json(json.dumps(document))
        assert loaded.is_ready() is False
        assert loaded.score(events(1)[0]) == fed.score(events(1)[0])
        loaded.update({})
        assert loaded.entries_seen() == 1
        assert json.loads(loaded.to_json())["current_epoch"] == 61
