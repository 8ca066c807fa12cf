"""Forest state: determinism, JSON text, state files, pickling and copies, each continuing
exactly like the forest it came from."""

import copy
import json
import os
import pickle

import pytest

import ondrel
from assertions import raises_exactly, raises_noted
from forest_support import feed_and_score, stream

Forest = ondrel.Forest


def continues_like(source, rebuilt, points):
    """Asserts that `rebuilt` holds the state of `source` and scores the same from here on."""
    assert type(rebuilt) is Forest
    assert rebuilt is not source
    assert rebuilt.to_json() == source.to_json()
    assert repr(rebuilt) == repr(source)
    assert feed_and_score(rebuilt, points) == feed_and_score(source, points)
    assert rebuilt.to_json() == source.to_json()
    assert rebuilt.extrapolate(2) == source.extrapolate(2)


@pytest.fixture
def more():
    return stream(60, 2, seed=12)


class TestDeterminism:
    def test_same_seed_same_text(self):
        points = stream(100, 2, seed=3)
        first, second = (Forest(2, shingle_size=2, num_trees=6, capacity=24, seed=77) for _ in "ab")
        assert first.to_json() == second.to_json()
        assert feed_and_score(first, points) == feed_and_score(second, points)
        assert first.to_json() == second.to_json()

    def test_no_seed_differs(self):
        assert Forest(2, num_trees=3).to_json() != Forest(2, num_trees=3).to_json()

    def test_seeds_differ(self):
        assert Forest(2, num_trees=3, seed=1).to_json() != Forest(2, num_trees=3, seed=2).to_json()


class TestJsonText:
    def test_from_json_of_to_json(self, shingled, more):
        text = shingled.to_json()
        assert type(text) is str and text.startswith("{") and " " not in text
        assert shingled.__getstate__() == text
        continues_like(shingled, Forest.from_json(text), more)

    @pytest.mark.parametrize("form", [bytes, bytearray, lambda text: list(text)])
    def test_from_bytes_like(self, shingled, more, form):
        rebuilt = Forest.from_json(form(shingled.to_json().encode()))
        continues_like(shingled, rebuilt, more)

    def test_from_json_is_static(self, shingled):
        other = Forest(5, seed=0)
        made = other.from_json(shingled.to_json())
        assert repr(made) == repr(shingled)
        assert repr(other) == (
            "Forest(input_dim=5, shingle_size=1, num_trees=50, capacity=256, entries_seen=0)"
        )

    @pytest.mark.parametrize(
        "text, message",
        [
            ("", "invalid forest JSON: EOF while parsing a value at line 1 column 0"),
            ("{", "invalid forest JSON: EOF while parsing an object at line 1 column 1"),
            ("[]", "invalid forest JSON: invalid length 0, expected struct Forest with 6 elements"
                   " at line 1 column 2"),
            ("{}", "invalid forest JSON: missing field `config` at line 1 column 2"),
            (b"\xff", "invalid forest JSON: expected value at line 1 column 1"),
        ],
    )
    def test_refused(self, text, message):
        raises_exactly(lambda: Forest.from_json(text), ValueError, message)

    def test_refused_argument(self):
        raises_noted(lambda: Forest.from_json(5), TypeError, (
            "failed to extract enum StrOrBytes ('Str | Bytes')\n"
            "- variant Str (Str): TypeError: failed to extract field StrOrBytes::Str.0, caused by "
            "TypeError: 'int' object is not an instance of 'str'\n"
            "- variant Bytes (Bytes): TypeError: failed to extract field StrOrBytes::Bytes.0, "
            "caused by TypeError: 'int' object is not an instance of 'Sequence'"
        ), "json")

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


class TestFiles:
    def test_round_trip(self, shingled, more, tmp_path):
        path = tmp_path / "forest.json"
        assert shingled.save_json(path) is None
        assert path.read_text() == shingled.to_json()
        continues_like(shingled, Forest.load_json(str(path)), more)

    def test_save_truncates_and_load_is_static(self, shingled, tmp_path):
        path = tmp_path / "forest.json"
        path.write_text("x" * 100000)
        shingled.save_json(str(path))
        assert path.read_text() == shingled.to_json()
        assert repr(Forest(1, seed=0).load_json(path)) == repr(shingled)

    def test_fspath_objects(self, shingled, tmp_path):
        class Where:
            def __fspath__(self):
                return str(tmp_path / "f.json")

        shingled.save_json(Where())
        assert Forest.load_json(Where()).to_json() == shingled.to_json()

    def test_missing_file(self, tmp_path):
        raises_exactly(
            lambda: Forest.load_json(tmp_path / "absent.json"),
            RuntimeError,
            f"I/O error: {os.strerror(2)} (os error 2)",
        )
        raises_exactly(
            lambda: Forest(1, seed=0).save_json(tmp_path / "no" / "such.json"),
            RuntimeError,
            f"I/O error: {os.strerror(2)} (os error 2)",
        )

    def test_nul_in_path(self):
        for call in (lambda: Forest.load_json("a\0b"), lambda: Forest(1, seed=0).save_json("a\0b")):
            raises_exactly(
                call, RuntimeError, "I/O error: file name contained an unexpected NUL byte"
            )

    @pytest.mark.parametrize(
        "content, message",
        [
            (b"", "invalid forest JSON: EOF while parsing a value at line 1 column 0"),
            (b"{", "invalid forest JSON: EOF while parsing an object at line 1 column 1"),
        ],
    )
    def test_unreadable_file(self, tmp_path, content, message):
        path = tmp_path / "bad.json"
        path.write_bytes(content)
        raises_exactly(lambda: Forest.load_json(path), ValueError, message)

    @pytest.mark.parametrize(
        "path, message",
        [
            (b"forest.json", "'bytes' object is not an instance of 'str'"),
            (3, "expected str, bytes or os.PathLike object, not int"),
        ],
    )
    def test_refused_paths(self, path, message):
        raises_noted(lambda: Forest.load_json(path), TypeError, message, "path")
        raises_noted(lambda: Forest(1, seed=0).save_json(path), TypeError, message, "path")


class TestPickleAndCopy:
    @pytest.mark.parametrize("protocol", [2, 3, 4, 5])
    def test_pickle(self, shingled, more, protocol):
        data = pickle.dumps(shingled, protocol=protocol)
        assert b"ondrel.ondrel" in data
        continues_like(shingled, pickle.loads(data), more)

    def test_getnewargs(self, shingled):
        assert shingled.__getnewargs__() == (2,)

    @pytest.mark.parametrize("make", [copy.copy, copy.deepcopy, lambda f: f.__deepcopy__(None)])
    def test_copies(self, shingled, more, make):
        continues_like(shingled, make(shingled), more)

    def test_copies_share_nothing(self, shingled, more):
        source_text = shingled.to_json()
        copied = copy.deepcopy(shingled)
        feed_and_score(copied, more)
        assert shingled.to_json() == source_text
        assert copied.entries_seen() == shingled.entries_seen() + len(more)

    def test_copies_inside_containers(self, shingled):
        nested = {"forests": [shingled, shingled]}
        copied = copy.deepcopy(nested)
        assert copied["forests"][0] is copied["forests"][1]
        assert copied["forests"][0] is not shingled
        assert copied["forests"][0].to_json() == shingled.to_json()


class TestSetState:
    def test_replaces_the_whole_forest(self, forest, shingled):
        text = shingled.to_json()
        assert forest.__setstate__(text) is None
        assert forest.to_json() == text
        assert repr(forest) == repr(shingled)

    @pytest.mark.parametrize(
        "state, exception, message",
        [
            (b"{}", TypeError, "'bytes' object is not an instance of 'str'"),
            (None, TypeError, "'None' is not an instance of 'str'"),
        ],
    )
    def test_refused_types_change_nothing(self, forest, state, exception, message):
        before = forest.to_json()
        raises_noted(lambda: forest.__setstate__(state), exception, message, "state")
        assert forest.to_json() == before

    def test_refused_text_changes_nothing(self, forest, shingled):
        before = forest.to_json()
        raises_exactly(
            lambda: forest.__setstate__("{"),
            ValueError,
            "invalid forest JSON: EOF while parsing an object at line 1 column 1",
        )
        raises_exactly(
            lambda: forest.__setstate__(shingled.to_json()[:-1]),
            ValueError,
            f"invalid forest JSON: EOF while parsing an object at line 1 column "
            f"{len(shingled.to_json()) - 1}",
        )
        assert forest.to_json() == before
        assert forest.entries_seen() == 120
