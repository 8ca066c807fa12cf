"""Forest state particulars: the reader's Forest-specific refusals, a shortened tree list, the
pickle arguments, and queries of a rebuilt forest. What every class does alike (determinism,
rebuilding every way, files, refused states) is in tests/conformance."""

import copy
import json
import pickle

import pytest

import ondrel
from assertions import raises_exactly
from forest_support import feed_and_score, stream

Forest = ondrel.Forest


@pytest.mark.parametrize(
    "rebuild",
    [
        lambda forest: Forest.from_json(forest.to_json()),
        lambda forest: pickle.loads(pickle.dumps(forest)),
        copy.deepcopy,
    ],
)
def test_rebuilt_forest_answers_every_query_alike(shingled, rebuild):
    rebuilt = rebuild(shingled)
    point = [0.5, -0.5, 1.0, 0.0, 2.0, 1.0]
    for query in (
        lambda f: f.extrapolate(2),
        lambda f: f.attribution(point),
        lambda f: f.near_neighbors(point, top_k=3),
        lambda f: f.impute(point, [1], centrality=0.5),
        lambda f: f.displacement_score(point),
        lambda f: f.density(point),
    ):
        assert query(rebuilt) == query(shingled)
    more = stream(30, 2, seed=12)
    assert feed_and_score(rebuilt, more) == feed_and_score(shingled, more)
    assert rebuilt.extrapolate(3) == shingled.extrapolate(3)


def test_getnewargs(shingled):
    assert shingled.__getnewargs__() == (2,)


class TestJsonText:
    @pytest.mark.parametrize(
        "text, message",
        [
            ("[]", "invalid forest JSON: invalid length 0, expected struct Forest with 6 elements"
                   " at line 1 column 2"),
            ("{}", "invalid forest JSON: missing field `config` at line 1 column 2"),
        ],
    )
    def test_refused(self, text, message):
        raises_exactly(lambda: Forest.from_json(text), ValueError, message)

    @pytest.mark.parametrize(
        "change, message",
        [
            (lambda d: d["config"].update(capacity=0), "config capacity must be > 0"),
            (lambda d: d["config"].update(time_decay=-1.0),
             "config time_decay must be finite and >= 0.0"),
            (lambda d: d["point_store"]["store"]["data"].__setitem__(4, 1e39),
             "point_store store row 1 column 1 is beyond the 32-bit float range"),
        ],
    )
    def test_refused_what_would_not_write_back(self, forest, change, message):
        document = json.loads(forest.to_json())
        change(document)
        text = json.dumps(document)
        raises_exactly(lambda: Forest.from_json(text), ValueError, "invalid forest JSON: " + message)

    def test_shortened_tree_list(self, forest):
        document = json.loads(forest.to_json())
        document["trees"] = document["trees"][:1]
        document["samplers"] = document["samplers"][:1]
        shortened = Forest.from_json(json.dumps(document))
        assert shortened.num_trees() == 1
        assert repr(shortened) == repr(forest)  # the configuration still says 10 trees
        document["trees"] = document["samplers"] = []
        empty = Forest.from_json(json.dumps(document))
        assert empty.num_trees() == 0
        point = [30.0, 30.0, 30.0]
        assert empty.score(point) == empty.density(point) == 0.0
        assert empty.attribution(point) == [{"below": 0.0, "above": 0.0}] * 3
        assert empty.near_neighbors(point) == []


def test_points_near_both_ends_of_the_float_range_keep_a_state_that_reads_back():
    # A box spanning more than the largest float has an infinite range sum, written as null.
    forest = Forest(1, num_trees=3, capacity=4, seed=1)
    for value in (3e38, -3e38, 1.0, 2.5e38, -1.0):
        forest.update([value])
    text = forest.to_json()
    assert "null" in text
    rebuilt = Forest.from_json(text)
    assert rebuilt.to_json() == text
    for value in (0.5, -2e38, 7.0):
        assert rebuilt.update_and_score([value]) == forest.update_and_score([value])
    assert rebuilt.to_json() == forest.to_json()
