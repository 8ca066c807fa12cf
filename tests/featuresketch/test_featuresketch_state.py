"""FeatureSketch state documents: the written text, reading it back in every form, the reader's
refusals, the checks that keep a read state's indices, divisors and chains sound, the odd states
that stay accepted, and the lazy decay as a state shows it."""

import json

import pytest

import correctly_rounded
import ondrel
from assertions import raises_exactly
from featuresketch_support import SMALL, events, feed_and_score

FeatureSketch = ondrel.FeatureSketch
PREFIX = "invalid FeatureSketch JSON: "
TINY = (1, 1, 1, 2, 1, 2, 4)
"""One chain of two levels per ensemble, one row of two buckets per level."""


def compact(document):
    return json.dumps(document, separators=(",", ":"))


def tiny_document():
    return json.loads(FeatureSketch(*TINY, seed=1).to_json())


def with_raw(document, path, raw):
    """The compact text of `document` with the member at `path` (keys and indices) replaced by
    the raw JSON text `raw`, and the column just past it."""
    target = document
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = "@@"
    text = compact(document)
    at = text.index('"@@"')
    return text.replace('"@@"', raw), at + len(raw)


class TestWrittenText:
    def test_fresh_document(self):
        text = FeatureSketch(**SMALL, seed=1).to_json()
        assert text.startswith('{"format_version":1,"config":{"value_projection_dims":8,')
        assert text.endswith('"current_epoch":0,"entries_seen":0}')
        assert " " not in text
        assert compact(json.loads(text)) == text

    def test_write_read_write_gives_the_same_text(self, fed):
        text = fed.to_json()
        again = FeatureSketch.from_json(text)
        assert again.to_json() == text
        stream = events(40, seed=11)
        assert feed_and_score(again, stream) == feed_and_score(fed, stream)
        assert again.to_json() == fed.to_json()

    def test_seeds_and_counts_as_written(self, fed):
        document = json.loads(fed.to_json())
        for key in ("value", "presence", "feature_lo", "feature_hi"):
            seed = document["projection_seeds"][key]
            assert len(seed) == 4 and all(0 <= word < 2**64 for word in seed)
        masses = document["value_sketch"]["reference_masses"]
        assert {mass["epoch"] for mass in masses} == {60}
        assert document["current_epoch"] == document["entries_seen"] == 60


class TestReadForms:
    def test_array_forms_and_member_order(self, fed):
        document = json.loads(fed.to_json())
        as_array = [document[key] for key in document]
        assert FeatureSketch.from_json(compact(as_array)).to_json() == fed.to_json()
        reordered = dict(reversed(list(document.items())))
        reordered["comment"] = {"any": [1, {"deep": None}]}
        reordered["config"] = dict(reversed(list(document["config"].items())))
        level = document["value_sketch"]["levels"][0]
        level["cells"] = [[cell["value"], cell["epoch"]] for cell in level["cells"]]
        level["row_hash_seeds"] = [level["row_hash_seeds"]["seeds"]]
        document["value_layout"]["levels"][0]["extra"] = "skipped"
        assert FeatureSketch.from_json(compact(reordered)).to_json() == fed.to_json()

    def test_whitespace_and_an_integer_value(self):
        document = tiny_document()
        document["value_sketch"]["reference_masses"][0] = {"value": 2, "epoch": 0}
        loaded = FeatureSketch.from_json(json.dumps(document, indent=2))
        written = json.loads(loaded.to_json())
        assert written["value_sketch"]["reference_masses"][0] == {"value": 2.0, "epoch": 0}
        assert '"value":2.0' in loaded.to_json()


def reader_cases():
    """(path, raw JSON, message without the position): values the reader refuses."""
    seeds = ["projection_seeds", "value"]
    cell = ["value_sketch", "levels", 0, "cells", 0]
    return [
        (["format_version"], "1.0", "invalid type: floating point `1.0`, expected u32"),
        (["format_version"], "-1", "invalid value: integer `-1`, expected u32"),
        (["format_version"], "4294967296", "invalid value: integer `4294967296`, expected u32"),
        (seeds, '{"0":1}', "invalid type: map, expected tuple struct Seed4"),
        (seeds, "[1,2,3]", "invalid length 3, expected tuple struct Seed4 with 4 elements"),
        (seeds, "[1,2,3,4,5]", "trailing characters"),
        (cell, "[0.5]", "invalid length 1, expected struct DecayedValue with 2 elements"),
        (cell, '{"value":null,"epoch":0}', "invalid type: null, expected f64"),
        (cell, '{"value":1.0,"epoch":7.0}', "invalid type: floating point `7.0`, expected u64"),
        (cell, '{"value":1.0,"epoch":-1}', "invalid value: integer `-1`, expected u64"),
        (cell, '{"epoch":1,"epoch":2}', "duplicate field `epoch`"),
        (cell, '{"epoch":1}', "missing field `value`"),
        (["value_sketch", "levels", 0, "row_hash_seeds"], "[]",
         "invalid length 0, expected struct RowHashSeeds with 1 element"),
        (["value_layout", "levels"], "{}", "invalid type: map, expected a sequence"),
        (["value_layout"], "7", "invalid type: integer `7`, expected struct ChainLayout"),
        (["presence_sketch"], '"x"', 'invalid type: string "x", expected struct EnsembleSketch'),
        (["config"], "[1,1,1,2,1,2]",
         "invalid length 6, expected struct FeatureSketchConfig with 7 elements"),
    ]


class TestRefusedByTheReader:
    @pytest.mark.parametrize("path, raw, message", reader_cases())
    def test_refused(self, path, raw, message):
        text, _ = with_raw(tiny_document(), path, raw)
        with pytest.raises(ValueError) as info:
            FeatureSketch.from_json(text)
        assert type(info.value) is ValueError
        assert str(info.value).startswith(PREFIX + message + " at line 1 column ")

    @pytest.mark.parametrize(
        "text, message",
        [
            ("[]", "invalid length 0, expected struct FeatureSketch with 9 elements at line 1 "
                   "column 2"),
            ("{}", "missing field `format_version` at line 1 column 2"),
            ("5", "invalid type: integer `5`, expected struct FeatureSketch at line 1 column 1"),
        ],
    )
    def test_refused_documents(self, text, message):
        raises_exactly(lambda: FeatureSketch.from_json(text), ValueError, PREFIX + message)

    def test_positions(self):
        text, end = with_raw(tiny_document(), ["projection_seeds", "value"], "[1,2,3]")
        raises_exactly(
            lambda: FeatureSketch.from_json(text),
            ValueError,
            PREFIX + f"invalid length 3, expected tuple struct Seed4 with 4 elements at line 1 "
            f"column {end}",
        )

    def test_missing_member_and_trailing_text(self):
        document = tiny_document()
        del document["projection_seeds"]
        text = compact(document)
        raises_exactly(
            lambda: FeatureSketch.from_json(text),
            ValueError,
            PREFIX + f"missing field `projection_seeds` at line 1 column {len(text)}",
        )
        text = compact(tiny_document())
        for tail in ("x", text):
            raises_exactly(
                lambda: FeatureSketch.from_json(text + " " + tail),
                ValueError,
                PREFIX + f"trailing characters at line 1 column {len(text) + 2}",
            )


def grow_by_one_level(document, name):
    """One more level in the `name` layout, with a level sketch and a mass in its ensemble."""
    document[f"{name}_layout"]["levels"].append(document[f"{name}_layout"]["levels"][0])
    sketch = document[f"{name}_sketch"]
    sketch["levels"].append(sketch["levels"][0])
    sketch["reference_masses"].append(sketch["reference_masses"][0])


def empty_layout(document, name):
    """The `name` layout and its ensemble without levels."""
    document[f"{name}_layout"]["levels"] = []
    document[f"{name}_sketch"] = {"levels": [], "reference_masses": []}


class TestRefusedAfterReading:
    def test_version_comes_first(self):
        document = tiny_document()
        document["format_version"] = 2
        document["config"]["chain_depth"] = 0
        raises_exactly(
            lambda: FeatureSketch.from_json(compact(document)),
            ValueError,
            PREFIX + "unsupported format version",
        )

    @pytest.mark.parametrize(
        "change, message",
        [
            (dict(chain_depth=0), "chain_depth must be > 0"),
            (dict(sketch_buckets=1), "sketch_buckets must be >= 2"),
            (dict(decay_half_life=0), "decay_half_life must be > 0"),
            (dict(presence_projection_dims=2**64 - 1),
             "presence_projection_dims plus the feature-count signal must fit in usize"),
        ],
    )
    def test_configuration_checks_keep_their_own_messages(self, change, message):
        document = tiny_document()
        document["config"].update(change)
        raises_exactly(lambda: FeatureSketch.from_json(compact(document)), ValueError, message)

    @pytest.mark.parametrize(
        "edit, message",
        [
            (lambda d: d["value_layout"].update(chain_depth=0), "value_layout chain_depth is 0"),
            (lambda d: d["presence_layout"].update(chain_depth=0),
             "presence_layout chain_depth is 0"),
            (lambda d: d["value_layout"]["levels"][1].update(dimension=1),
             "value_layout level 1 dimension 1 is not below 1"),
            (lambda d: d["presence_layout"]["levels"][0].update(dimension=2),
             "presence_layout level 0 dimension 2 is not below 2"),
            (lambda d: d["value_sketch"]["levels"].pop(),
             "value_sketch has 1 levels, its layout 2"),
            (lambda d: d["presence_sketch"]["reference_masses"].append({"value": 0, "epoch": 0}),
             "presence_sketch has 3 reference_masses, its layout 2 levels"),
            (lambda d: d["value_layout"]["levels"].pop(),
             "value_layout has 1 levels, expected chains_per_ensemble * chain_depth 2"),
            # Chains other than the configuration's: two levels as two chains of one, three
            # levels in chains of two (with their sketches grown alike), no levels at all.
            (lambda d: d["value_layout"].update(chain_depth=1),
             "value_layout chain_depth 1 differs from config chain_depth 2"),
            (lambda d: grow_by_one_level(d, "presence"),
             "presence_layout has 3 levels, expected chains_per_ensemble * chain_depth 2"),
            (lambda d: empty_layout(d, "value"),
             "value_layout has 0 levels, expected chains_per_ensemble * chain_depth 2"),
            (lambda d: d["value_sketch"]["levels"][1].update(buckets=0),
             "value_sketch level 1 buckets is 0"),
            (lambda d: d["value_sketch"]["levels"][0].update(rows=2),
             "value_sketch level 0 has 1 seeds for 2 rows"),
            (lambda d: d["presence_sketch"]["levels"][1]["cells"].pop(),
             "presence_sketch level 1 has 1 cells, not rows * buckets"),
            (lambda d: d["presence_sketch"]["levels"][0]["cells"].append({"value": 0, "epoch": 0}),
             "presence_sketch level 0 has 3 cells, not rows * buckets"),
            (lambda d: d["value_sketch"]["levels"][0].update(
                rows=0, buckets=2**63, row_hash_seeds={"seeds": []}, cells=[]), None),
            (lambda d: d["value_sketch"]["levels"][0].update(
                rows=2, buckets=2**63, row_hash_seeds={"seeds": [[1, 2, 3, 4]] * 2}),
             "value_sketch level 0 has 2 cells, not rows * buckets"),
        ],
    )
    def test_structure(self, edit, message):
        document = tiny_document()
        edit(document)
        if message is None:
            assert FeatureSketch.from_json(compact(document)).score({"a": 1.0}) >= 0.0
        else:
            raises_exactly(
                lambda: FeatureSketch.from_json(compact(document)), ValueError, PREFIX + message
            )

    def test_refused_setstate_keeps_the_detector(self, fed):
        before = fed.to_json()
        document = json.loads(before)
        document["value_layout"]["chain_depth"] = 0
        raises_exactly(
            lambda: fed.__setstate__(compact(document)),
            ValueError,
            PREFIX + "value_layout chain_depth is 0",
        )
        assert fed.to_json() == before


class TestOddStatesStayUsable:
    def test_feature_count_coordinate_is_a_valid_dimension(self):
        document = tiny_document()
        document["presence_layout"]["levels"][0]["dimension"] = 1
        document["presence_layout"]["levels"][1]["dimension"] = 1
        loaded = FeatureSketch.from_json(compact(document))
        loaded.update({"a": 1.0})
        assert loaded.score({"a": 1.0}) == 0.0

    def test_rowless_and_one_bucket_level_sketches(self):
        document = tiny_document()
        level = document["value_sketch"]["levels"][0]
        level.update(rows=0, row_hash_seeds={"seeds": []}, cells=[])
        for level in document["presence_sketch"]["levels"]:
            level.update(buckets=1, cells=level["cells"][:1])
        loaded = FeatureSketch.from_json(compact(document))
        before = loaded.score({"a": 1.0})
        assert loaded.update_and_score({"a": 1.0}) == before
        written = json.loads(loaded.to_json())
        assert written["presence_sketch"]["levels"][0]["cells"] == [{"value": 1.0, "epoch": 1}]

    @pytest.mark.parametrize("width", [0.0, -2.0, 1e-320])
    def test_widths_that_are_not_positive(self, width):
        document = tiny_document()
        document["value_layout"]["levels"][0]["width"] = width
        loaded = FeatureSketch.from_json(compact(document))
        loaded.update({"a": 1.0})
        assert loaded.score({"a": 1.0}) == 0.0

    def test_epochs_later_than_the_current_epoch_read_without_decay(self):
        document = tiny_document()
        for name in ("value", "presence"):
            sketch = document[f"{name}_sketch"]
            for level in sketch["levels"]:
                level["cells"] = [{"value": 1.0, "epoch": 50}] * 2
            sketch["reference_masses"] = [{"value": 1.0, "epoch": 50}] * 2
        loaded = FeatureSketch.from_json(compact(document))
        assert loaded.score({"a": 1.0}) == 0.0
        loaded.update({"a": 1.0})
        written = json.loads(loaded.to_json())
        assert written["value_sketch"]["reference_masses"][0] == {"value": 2.0, "epoch": 1}


def decaying_document(value, value_epoch, mass, mass_epoch, current_epoch, half_life):
    """A document of one single-level chain per ensemble whose cells all hold (value,
    value_epoch) and whose reference masses hold (mass, mass_epoch)."""
    document = json.loads(FeatureSketch(1, 1, 1, 1, 1, 2, half_life, seed=1).to_json())
    for name in ("value", "presence"):
        sketch = document[f"{name}_sketch"]
        sketch["levels"][0]["cells"] = [{"value": value, "epoch": value_epoch}] * 2
        sketch["reference_masses"] = [{"value": mass, "epoch": mass_epoch}]
    document["current_epoch"] = current_epoch
    return compact(document)


def expected_term(value, value_epoch, mass, mass_epoch, e, half_life):
    def decayed(v, epoch):
        return v * correctly_rounded.exp2(-(e - epoch) / half_life) if e > epoch else v

    q = decayed(value, value_epoch) / max(decayed(mass, mass_epoch), 1e-12) / 1.0
    q = min(max(q, 1e-12), 1.0)
    return -correctly_rounded.log(q) if q != 1.0 else 0.0


class TestLazyDecay:
    @pytest.mark.parametrize(
        "value, value_epoch, mass, mass_epoch, current, half_life",
        [
            (1.0, 0, 1.0, 16, 16, 16),  # one half-life: half the count
            (1.0, 0, 1.0, 32, 32, 16),  # two: a quarter
            (3.0, 5, 9.0, 7, 6000, 2048),  # beyond the table of short gaps
            (1.0, 9, 4.0, 9, 3, 16),  # read before the count's epoch: unchanged
            (5.0, 1, 8.0, 2, 10**15, 3),  # decayed to nothing: the empty-bin floor
            (2.0, 100, 3.0, 0, 4196, 1),
        ],
    )
    def test_count_read_after_some_epochs(self, value, value_epoch, mass, mass_epoch, current,
                                          half_life):
        loaded = FeatureSketch.from_json(
            decaying_document(value, value_epoch, mass, mass_epoch, current, half_life)
        )
        term = expected_term(value, value_epoch, mass, mass_epoch, current, half_life)
        assert loaded.score({"a": 1.0}) == (term + term) * 0.5

    def test_half_and_quarter(self):
        half = FeatureSketch.from_json(decaying_document(1.0, 0, 1.0, 16, 16, 16))
        quarter = FeatureSketch.from_json(decaying_document(1.0, 0, 1.0, 32, 32, 16))
        assert half.score({}) == -correctly_rounded.log(0.5)
        assert quarter.score({}) == -correctly_rounded.log(0.25)

    def test_increment_brings_the_count_up_to_date(self):
        loaded = FeatureSketch.from_json(decaying_document(6.0, 3, 2.0, 0, 3 + 40, 20))
        loaded.update({"a": 1.0})
        written = json.loads(loaded.to_json())
        level = written["value_sketch"]["levels"][0]
        touched = [cell for cell in level["cells"] if cell["epoch"] == 44]
        assert touched == [{"value": 6.0 * correctly_rounded.exp2(-41 / 20) + 1.0, "epoch": 44}]
        assert written["value_sketch"]["reference_masses"] == [
            {"value": 2.0 * correctly_rounded.exp2(-44 / 20) + 1.0, "epoch": 44}
        ]
