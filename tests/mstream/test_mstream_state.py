"""MStream state: determinism, the JSON text and its reading, validation of what was read, state
files, pickling and copies, each continuing exactly like the detector it came from."""

import copy
import json
import pickle
import re

import pytest
from assertions import raises_exactly
from mstream_support import feed_and_score, records

import ondrel

MStream = ondrel.MStream
PREFIX = "invalid MStream JSON: "


def compact(document):
    return json.dumps(document, separators=(",", ":"))


def small(**kwargs):
    """A fed detector with one row of 4 buckets, so documents stay short."""
    made = MStream(2, 2, num_rows=1, num_buckets=4, seed=3, **kwargs)
    for record in records(20, 2, 2, seed=4):
        made.update(*record)
    return made


def continues_like(source, rebuilt, stream):
    """Asserts that `rebuilt` holds the state of `source` and scores the same from here on."""
    assert type(rebuilt) is MStream
    assert rebuilt is not source
    assert rebuilt.to_json() == source.to_json()
    assert repr(rebuilt) == repr(source)
    assert feed_and_score(rebuilt, stream) == feed_and_score(source, stream)
    assert rebuilt.to_json() == source.to_json()


def reader_error(text, message):
    """Asserts that reading `text` fails with the reader's `message` and a position."""
    with pytest.raises(ValueError) as info:
        MStream.from_json(text)
    pattern = re.escape(PREFIX + message) + r" at line \d+ column \d+"
    assert re.fullmatch(pattern, str(info.value)), str(info.value)


@pytest.fixture
def more():
    return records(80, 2, 2, seed=12, start=60)


class TestText:
    def test_fresh_document(self, fresh):
        text = fresh.to_json()
        assert text.startswith(
            '{"config":{"numeric_dim":2,"categorical_dim":1,"num_rows":2,"num_buckets":1024,'
            '"alpha":0.8},"clock":{"current_time":null,"current_tick":0},"entries_seen":0,'
            '"record_counts":{"current":{'
        )
        assert text.endswith(
            '"numeric_normalizer":{"min_numeric":[null,null],"max_numeric":[null,null]}}'
        )
        assert " " not in text

    def test_sketch_records_in_member_order(self):
        document = json.loads(MStream(1, 1, num_rows=1, num_buckets=2, seed=0).to_json())
        record = document["record_counts"]["current"]
        assert list(record) == [
            "num_rows",
            "num_buckets",
            "numeric_dim",
            "categorical_dim",
            "numeric_planes",
            "categorical_coeffs",
            "count",
        ]
        assert record["numeric_planes"]["dim"] == [1, 1, 1]
        assert record["categorical_coeffs"] == {"v": 1, "dim": [1, 1], "data": [1]}
        assert record["count"] == {"v": 1, "dim": [1, 2], "data": [0.0, 0.0]}
        assert list(document["numeric_counts"][0]["current"]) == ["num_buckets", "count"]
        assert list(document["categorical_counts"][0]["total"]) == [
            "num_rows",
            "num_buckets",
            "hash_a",
            "hash_b",
            "count",
        ]

    @pytest.mark.parametrize(
        "dims, fragments",
        [
            (
                (0, 2),
                [
                    '"numeric_counts":[]',
                    '"numeric_planes":{"v":1,"dim":[2,10,0],"data":[]}',
                    '"min_numeric":[],"max_numeric":[]',
                ],
            ),
            (
                (2, 0),
                ['"categorical_counts":[]', '"categorical_coeffs":{"v":1,"dim":[2,0],"data":[]}'],
            ),
        ],
    )
    def test_absent_field_kinds_round_trip(self, dims, fragments):
        made = MStream(*dims, seed=5)
        text = made.to_json()
        for fragment in fragments:
            assert fragment in text
        stream = [([0.5 * i] * dims[0], [i % 3] * dims[1], 1 + i // 2) for i in range(10)]
        continues_like(made, MStream.from_json(text), stream)


def rebuilt_by(way, detector, tmp_path):
    if way == "from_json":
        return MStream.from_json(detector.to_json())
    if way == "pickle":
        return pickle.loads(pickle.dumps(detector))
    if way == "setstate":
        target = MStream(1, 1, seed=0)
        target.__setstate__(detector.to_json())
        return target
    if way == "save_load":
        path = tmp_path / "state.json"
        detector.save_json(path)
        return MStream.load_json(path)
    return {"copy": copy.copy, "deepcopy": copy.deepcopy}[way](detector)


WAYS = ["from_json", "pickle", "setstate", "save_load", "copy", "deepcopy"]


class TestRoundTrips:
    """The conformance suite rebuilds detectors fed at one timestamp; these continue streams
    whose clock advances, so decay, ticks and the normalizer are carried over too."""

    @pytest.mark.parametrize("way", WAYS)
    def test_fed_detector_continues(self, detector, more, way, tmp_path):
        continues_like(detector, rebuilt_by(way, detector, tmp_path), more)

    @pytest.mark.parametrize("way", WAYS)
    def test_fresh_detector_continues(self, way, tmp_path):
        stream = records(60, 2, 1, seed=5)
        source = MStream(2, 1, seed=7)
        continues_like(source, rebuilt_by(way, source, tmp_path), stream)

    def test_new_args(self, detector):
        assert detector.__getnewargs__() == (2, 2)


class TestReading:
    def test_member_order_and_extra_members(self):
        made = small()
        document = json.loads(made.to_json())
        shuffled = dict(reversed(list(document.items())))
        shuffled["extra"] = {"nested": [1, {"x": None}]}
        shuffled["record_counts"] = dict(reversed(list(document["record_counts"].items())))
        shuffled["record_counts"]["current"]["other"] = [[]]
        assert MStream.from_json(compact(shuffled)).to_json() == made.to_json()

    def test_array_forms(self):
        made = small()
        document = json.loads(made.to_json())
        sketch = document["numeric_counts"][0]["current"]
        document["numeric_counts"][0]["current"] = [sketch["num_buckets"], sketch["count"]]
        document["config"] = list(document["config"].values())
        document["clock"] = list(document["clock"].values())
        document = list(document.values())
        assert MStream.from_json(compact(document)).to_json() == made.to_json()

    def test_clock_with_only_the_tick_is_usable(self):
        document = json.loads(small().to_json())
        document["clock"] = {"current_tick": 0}
        made = MStream.from_json(compact(document))
        assert made.current_time() is None
        assert made.update_and_score([1.0, 1.0], [1, 1], 3) >= 0.0
        assert made.current_time() == 3

    def test_one_bucket_is_usable(self):
        document = json.loads(small().to_json())
        document["config"]["num_buckets"] = 1
        pairs = [
            document["record_counts"],
            *document["numeric_counts"],
            *document["categorical_counts"],
        ]
        for pair in pairs:
            for sketch in pair.values():
                sketch["num_buckets"] = 1
                rows = sketch.get("num_rows")
                sketch["count"] = (
                    {"v": 1, "dim": [1], "data": [2.0]}
                    if rows is None
                    else {"v": 1, "dim": [rows, 1], "data": [2.0] * rows}
                )
                if "numeric_planes" in sketch:
                    sketch["numeric_planes"] = {"v": 1, "dim": [rows, 0, 2], "data": []}
        made = MStream.from_json(compact(document))
        made.update([3.0, 4.0], [5, 6], 100)
        assert made.score([3.0, 4.0], [5, 6], 101) >= 0.0
        assert MStream.from_json(made.to_json()).to_json() == made.to_json()

    def test_number_forms(self):
        document = json.loads(small().to_json())
        keys = document["categorical_counts"][0]["current"]["hash_a"]
        keys["data"] = [-5]
        document["categorical_counts"][0]["current"]["hash_b"]["data"] = [-1]
        document["record_counts"]["total"]["count"]["data"][0] = 3
        made = MStream.from_json(compact(document))
        again = json.loads(made.to_json())
        assert again["categorical_counts"][0]["current"]["hash_a"]["data"] == [-5]
        assert again["record_counts"]["total"]["count"]["data"][0] == 3.0
        made.update([1.0, 1.0], [1, 1], 50)

    @pytest.mark.parametrize(
        "edit, message",
        [
            (lambda d: d["record_counts"].pop("total"), "missing field `total`"),
            (lambda d: d["clock"].pop("current_tick"), "missing field `current_tick`"),
            (lambda d: d.pop("numeric_normalizer"), "missing field `numeric_normalizer`"),
            (
                lambda d: d["numeric_counts"][0].__setitem__("current", [4]),
                "invalid length 1, expected struct NumericSketch with 2 elements",
            ),
            (
                lambda d: d["numeric_counts"][0].__setitem__("current", []),
                "invalid length 0, expected struct NumericSketch with 2 elements",
            ),
            (
                lambda d: d.__setitem__("record_counts", []),
                "invalid length 0, expected struct SketchCounts with 2 elements",
            ),
            (
                lambda d: d["record_counts"].__setitem__("current", "x"),
                'invalid type: string "x", expected struct RecordSketch',
            ),
            (
                lambda d: d["categorical_counts"][0].__setitem__("total", 5),
                "invalid type: integer `5`, expected struct CategoricalSketch",
            ),
            (
                lambda d: d.__setitem__("numeric_counts", {}),
                "invalid type: map, expected a sequence",
            ),
            (
                lambda d: d["numeric_normalizer"].__setitem__("min_numeric", 1.5),
                "invalid type: floating point `1.5`, expected a sequence",
            ),
            (
                lambda d: d.__setitem__("config", None),
                "invalid type: null, expected struct MStreamConfig",
            ),
            (
                lambda d: d["categorical_counts"][0]["current"]["hash_a"].__setitem__(
                    "data", [1.0]
                ),
                "invalid type: floating point `1.0`, expected i64",
            ),
            (
                lambda d: d["categorical_counts"][0]["current"]["hash_a"].__setitem__(
                    "data", [2**63]
                ),
                "invalid value: integer `9223372036854775808`, expected i64",
            ),
            (
                lambda d: d["numeric_counts"][0]["total"]["count"]["data"].__setitem__(0, None),
                "invalid type: null, expected f64",
            ),
            (lambda d: d["config"].__setitem__("alpha", None), "invalid type: null, expected f64"),
            (
                lambda d: d.__setitem__("entries_seen", -1),
                "invalid value: integer `-1`, expected u64",
            ),
            (
                lambda d: d["config"].__setitem__("num_rows", 1.5),
                "invalid type: floating point `1.5`, expected usize",
            ),
        ],
    )
    def test_reader_errors(self, edit, message):
        document = json.loads(small().to_json())
        edit(document)
        reader_error(compact(document), message)

    def test_repeated_member(self):
        document = json.loads(small().to_json())
        text = compact(document)
        current = '"current":' + compact(document["record_counts"]["current"])
        assert current in text
        reader_error(text.replace(current, current + "," + current, 1), "duplicate field `current`")


def sketch_edit(path, member, value):
    """An edit that sets `member` of the sketch at `path` (keys and indices) to `value`."""

    def edit(document):
        target = document
        for key in path:
            target = target[key]
        target[member] = value

    return edit


RC = ("record_counts", "current")
RT = ("record_counts", "total")
NC = ("numeric_counts", 1, "current")
CT = ("categorical_counts", 0, "total")

# Documents that parse but would break a later call, and what the reader says about each.
VALIDATION_CASES = [
    (sketch_edit(("config",), "alpha", 2.5), "alpha must be in range (0, 1)"),
    (sketch_edit(("config",), "alpha", 0), "alpha must be in range (0, 1)"),
    (sketch_edit(("config",), "alpha", 1), "alpha must be in range (0, 1)"),
    (sketch_edit(RC, "num_buckets", 0), "record_counts current num_buckets is 0"),
    (
        sketch_edit(RC, "num_buckets", 8),
        "record_counts current numeric_planes has shape [1, 2, 2], expected [1, 3, 2]",
    ),
    (
        sketch_edit(RT, "num_rows", 2),
        "record_counts total numeric_planes has shape [1, 2, 2], expected [2, 2, 2]",
    ),
    (
        sketch_edit(RC, "numeric_dim", 3),
        "record_counts current numeric_dim 3 differs from config numeric_dim 2",
    ),
    (
        sketch_edit(RT, "categorical_dim", 1),
        "record_counts total categorical_coeffs has shape [1, 2], expected [1, 1]",
    ),
    (
        sketch_edit(RC, "count", {"v": 1, "dim": [1, 3], "data": [0, 0, 0]}),
        "record_counts current count has shape [1, 3], expected [1, 4]",
    ),
    (sketch_edit(NC, "num_buckets", 0), "numeric_counts[1] current num_buckets is 0"),
    (
        sketch_edit(NC, "count", {"v": 1, "dim": [5], "data": [0, 0, 0, 0, 0]}),
        "numeric_counts[1] current count has shape [5], expected [4]",
    ),
    (
        sketch_edit(CT, "hash_a", {"v": 1, "dim": [0], "data": []}),
        "categorical_counts[0] total hash_a has shape [0], expected [1]",
    ),
    (
        sketch_edit(CT, "hash_b", {"v": 1, "dim": [2], "data": [1, 2]}),
        "categorical_counts[0] total hash_b has shape [2], expected [1]",
    ),
    (
        sketch_edit(CT, "count", {"v": 1, "dim": [4, 1], "data": [0, 0, 0, 0]}),
        "categorical_counts[0] total count has shape [4, 1], expected [1, 4]",
    ),
    (
        sketch_edit(("numeric_counts", 0, "total"), "num_buckets", 5),
        "numeric_counts[0] total count has shape [4], expected [5]",
    ),
    (lambda d: d["numeric_counts"].pop(), "numeric_counts has 1 entries, expected numeric_dim 2"),
    (
        lambda d: d["categorical_counts"].append(d["categorical_counts"][0]),
        "categorical_counts has 3 entries, expected categorical_dim 2",
    ),
    (
        lambda d: d["numeric_normalizer"]["max_numeric"].pop(),
        "numeric_normalizer max_numeric has 1 values, expected numeric_dim 2",
    ),
    (
        lambda d: d["numeric_normalizer"].__setitem__("min_numeric", []),
        "numeric_normalizer min_numeric has 0 values, expected numeric_dim 2",
    ),
]


@pytest.mark.parametrize("edit, message", VALIDATION_CASES)
def test_validation(edit, message):
    document = json.loads(small().to_json())
    edit(document)
    raises_exactly(lambda: MStream.from_json(compact(document)), ValueError, PREFIX + message)


def test_pair_of_other_shapes_is_refused():
    document = json.loads(small().to_json())
    total = document["numeric_counts"][0]["total"]
    total["num_buckets"] = 2
    total["count"] = {"v": 1, "dim": [2], "data": [0.0, 1.0]}
    raises_exactly(
        lambda: MStream.from_json(compact(document)),
        ValueError,
        PREFIX + "numeric_counts[0] current and total differ in shape",
    )


def test_harmless_disagreements_stay_accepted():
    document = json.loads(small().to_json())
    document["config"]["num_rows"] = 9
    document["config"]["num_buckets"] = 0
    document["entries_seen"] = 0
    document["clock"]["current_tick"] = 2**64 - 1
    document["numeric_normalizer"]["min_numeric"].append(1.0)
    document["categorical_counts"][0]["total"]["hash_a"]["data"] = [12345]
    made = MStream.from_json(compact(document))
    made.update([1.0, 2.0], [3, 4], 10**6)
    assert made.score([1.0, 2.0], [3, 4], 10**6 + 1) >= 0.0
    assert MStream.from_json(made.to_json()).to_json() == made.to_json()
