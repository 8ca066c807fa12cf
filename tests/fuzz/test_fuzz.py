"""A bounded run of the state-reader fuzzer over every row of its table (fuzz_harness.py).

ONDREL_FUZZ_SECONDS sets the length of each row's run (5 seconds when unset; CI runs one leg
longer) and ONDREL_FUZZ_SEED its seed (random when unset); a finding names both, with the case
number that replays it, and keeps the document in the test's temporary directory. Beside it, the
property's own faults caught on a stand-in class, and fixed documents that it refuses or reads."""

import json
import os
import random

import pytest

import ondrel
from assertions import raises_exactly
from fuzz_harness import ROWS, Finding, FuzzRow, check, corpus_of, run

SECONDS = float(os.environ.get("ONDREL_FUZZ_SECONDS", "5"))


@pytest.mark.parametrize("row", ROWS, ids=lambda row: row.id)
def test_mutated_documents_keep_the_property(row, tmp_path, record_testsuite_property):
    seed = int(os.environ.get("ONDREL_FUZZ_SEED", random.randrange(2**32)))
    corpus = corpus_of(row)

    def found(case, document, finding):
        where = tmp_path / f"{row.id}-{seed}-{case}.json"
        where.write_bytes(document.encode() if isinstance(document, str) else document)
        raise Finding(
            f"{row.id}, seed {seed}, case {case}: {finding}\n"
            f"document: {where}\n"
            f"again: python tests/fuzz/fuzz_harness.py --only {row.id} --seed {seed} "
            f"--case {case}"
        )

    outcome = run(row, SECONDS, seed, corpus=corpus, on_finding=found)
    record_testsuite_property(f"fuzz documents {row.id}", outcome.tried)
    print(f"{row.id}: seed {seed}, {outcome.tried} documents, {outcome.read} read")
    assert outcome.read > 0 and outcome.refused > 0


class Fake:
    """A stand-in class whose reader and writer misbehave as `fault` says."""

    fault = None

    def __init__(self, text):
        self.text = text

    @classmethod
    def from_json(cls, text):
        if text == "refuse" or (cls.fault == "unreadable" and text == "written"):
            raise ValueError({"bare": "no", "listed": "a listed refusal"}.get(
                cls.fault, "invalid fake JSON: no"))
        return cls(text)

    def to_json(self):
        return "written" if self.fault == "unreadable" else self.text

    def __reduce__(self):
        return rebuilt_fake, (self.text,)

    def __getstate__(self):
        return self.text

    def __setstate__(self, state):
        if self.fault != "setstate ignored":
            self.text = state

    def poke(self):
        if self.fault == "undocumented":
            raise KeyError("x")
        if self.fault == "panic":
            raise BaseException("internal failure")
        raise RuntimeError("documented")


def rebuilt_fake(text):
    """What unpickling and copying call to rebuild a Fake."""
    if Fake.fault == "unpicklable":
        raise ValueError("input_dim must be > 0")
    return Fake(text)


@pytest.mark.parametrize(
    "fault, text, finding",
    [
        (None, "refuse", None),
        (None, "fine", None),
        ("bare", "refuse", "refused without the class's prefix: ValueError('no')"),
        ("listed", "refuse", None),
        ("unreadable", "fine",
         "the to_json text after reading does not read back: invalid fake JSON: no"),
        ("unpicklable", "fine", "the detector after reading, rebuilt by pickle, raised "
                                "ValueError: input_dim must be > 0"),
        ("setstate ignored", "fine", "the detector after reading, rebuilt by __setstate__ on a "
                                     "fresh instance, writes another text"),
        ("undocumented", "fine", "poke() raised KeyError: 'x'"),
        ("panic", "fine", "BaseException: internal failure"),
    ],
)
def test_the_property_catches_each_kind_of_fault(monkeypatch, fault, text, finding):
    monkeypatch.setattr(Fake, "fault", fault)
    row = FuzzRow(cls=Fake, json_name="fake", seeds=lambda: [], fresh=lambda: Fake("fresh"),
                  reaches=(),
                  steps=lambda text, rng: [("poke", ())],
                  errors=((RuntimeError, "documented"),), refusals=("a listed refusal",))
    try:
        check(row, text, random.Random(0))
    except Finding as error:
        assert str(error) == finding
    except BaseException as error:
        assert f"{type(error).__name__}: {error}" == finding
    else:
        assert finding is None


# ---- fixed documents: states that read only where every rebuild gives them back ----


def edited(make, edit):
    """The compact text of `make()`'s document after `edit(document)`."""

    def document():
        tree = json.loads(make().to_json())
        edit(tree)
        return json.dumps(tree, separators=(",", ":"))

    return document


def forest_of_empty_points(d):
    """input_dim 0, with the store, its buffer and the tree as wide as that."""
    d["config"]["input_dim"] = 0
    store = d["point_store"]
    store.update(dim=0, input_dim=0, shingle_buf=[])
    store["store"].update(dim=[store["store"]["dim"][0], 0], data=[])
    for tree in d["trees"]:
        tree["dims"] = 0


def mstream_without_fields(d):
    """numeric_dim 0 beside categorical_dim 0, with the record sketches and lists to match."""
    d["config"]["numeric_dim"] = 0
    for sketch in d["record_counts"].values():
        sketch["numeric_dim"] = 0
        sketch["numeric_planes"]["dim"][2] = 0
        sketch["numeric_planes"]["data"] = []
    d["numeric_counts"] = []
    d["numeric_normalizer"] = {"min_numeric": [], "max_numeric": []}


def chains_of(depth, name):
    def edit(d):
        d[f"{name}_layout"]["chain_depth"] = depth

    return edit


def levels_moved(name, by):
    """The `name` layout's last -`by` levels dropped (`by` negative) or its first `by` levels
    repeated at its end, its ensemble's levels and masses alike, so that only the layout's level
    count is off."""

    def edit(d):
        layout, sketch = d[f"{name}_layout"], d[f"{name}_sketch"]
        for record, key in ((layout, "levels"), (sketch, "levels"), (sketch, "reference_masses")):
            items = record[key]
            record[key] = items[:by] if by < 0 else items + items[:by]

    return edit


def small_forest():
    return ondrel.Forest(1, num_trees=1, capacity=2, seed=5)


def small_online_iforest():
    return ondrel.OnlineIForest(1, num_trees=2, window_size=4, max_leaf_samples=2, seed=3)


def small_mstream():
    return ondrel.MStream(1, 0, num_rows=2, num_buckets=4, seed=4)


def six_levels():
    """Two chains of three levels per ensemble."""
    return ondrel.FeatureSketch(value_projection_dims=4, presence_projection_dims=4,
                                chains_per_ensemble=2, chain_depth=3, sketch_rows=2,
                                sketch_buckets=8, decay_half_life=4, seed=1)


FS_DEPTH = "invalid FeatureSketch JSON: {}_layout chain_depth {} differs from config chain_depth 3"
FS_LEVELS = ("invalid FeatureSketch JSON: {}_layout has {} levels, expected chains_per_ensemble * "
             "chain_depth 6")


@pytest.mark.parametrize(
    "cls, document, message",
    [
        # Each would read and serve calls, but unpickling first calls the constructor with the
        # arguments of __getnewargs__, and the constructor refuses these.
        (ondrel.OnlineIForest, edited(small_online_iforest,
                                      lambda d: d["config"].update(input_dim=0)),
         "invalid OnlineIForest JSON: config input_dim must be > 0"),
        (ondrel.Forest, edited(small_forest, forest_of_empty_points),
         "invalid forest JSON: config input_dim must be > 0"),
        (ondrel.MStream, edited(small_mstream, mstream_without_fields),
         "invalid MStream JSON: at least one of numeric_dim or categorical_dim must be > 0"),
        # Chains other than the configuration's: a depth beyond the levels leaves no whole chain
        # (and scored inf), others group the same levels otherwise.
        *((ondrel.FeatureSketch, edited(six_levels, chains_of(depth, name)),
           FS_DEPTH.format(name, depth))
          for name in ("value", "presence") for depth in (7, 4, 6)),
        (ondrel.FeatureSketch, edited(six_levels, levels_moved("value", -1)),
         FS_LEVELS.format("value", 5)),
        (ondrel.FeatureSketch, edited(six_levels, levels_moved("presence", 2)),
         FS_LEVELS.format("presence", 8)),
    ],
)
def test_documents_that_would_not_rebuild_are_refused(cls, document, message):
    text = document()
    raises_exactly(lambda: cls.from_json(text), ValueError, message)
    row = next(row for row in ROWS if row.cls is cls)
    assert check(row, text, random.Random(0)) == "refused"


@pytest.mark.parametrize(
    "cls, document",
    [
        # Settings the constructor refuses but which __getnewargs__ does not pass.
        (ondrel.OnlineIForest, edited(small_online_iforest, lambda d: d.update(
            config=dict(input_dim=1, num_trees=0, window_size=0, max_leaf_samples=0), trees=[]))),
        (ondrel.Forest, edited(small_forest, lambda d: d["config"].update(num_trees=0))),
        (ondrel.MStream, edited(small_mstream,
                                lambda d: d["config"].update(num_rows=0, num_buckets=1))),
        (ondrel.FeatureSketch, edited(six_levels, chains_of(3, "value"))),
    ],
)
def test_documents_that_rebuild_stay_readable(cls, document):
    row = next(row for row in ROWS if row.cls is cls)
    assert check(row, document(), random.Random(0)) == "read"
