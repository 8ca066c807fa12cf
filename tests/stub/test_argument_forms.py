"""Forms of argument as users write them, each once accepted and once refused by the module.
test_type_check.py runs mypy over this file, so the stub agrees: every accepted call here must
type-check, and every refused one must not (its ignore comment is then used; strict mypy reports
an unused one), so the stub is neither narrower nor, for these forms, wider than the module."""

import array
import pathlib
from fractions import Fraction

import pytest

import ondrel


def test_points_and_json_of_any_sequence_form(tmp_path: pathlib.Path) -> None:
    forest = ondrel.Forest(3, num_trees=4, capacity=16, seed=1)
    forest.update([1.0, 2.0, 3.0])
    forest.update((1, 2, 3))
    forest.update(range(3))
    forest.update(array.array("d", [1.0, 2.0, 3.0]))
    forest.update(b"abc")
    forest.update([True, 2, 3.5])
    text = forest.to_json()
    assert ondrel.Forest.from_json(text.encode()).to_json() == text
    assert ondrel.Forest.from_json(bytearray(text.encode())).to_json() == text
    assert ondrel.Forest.from_json(list(text.encode())).to_json() == text
    forest.save_json(tmp_path / "forest.json")
    assert ondrel.Forest.load_json(str(tmp_path / "forest.json")).to_json() == text


def test_refused_points_json_and_paths(tmp_path: pathlib.Path) -> None:
    forest = ondrel.Forest(3, num_trees=4, capacity=16, seed=1)
    with pytest.raises(TypeError):
        forest.update("abc")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        forest.update({1.0, 2.0, 3.0})  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        forest.update(["1", "2", "3"])  # type: ignore[list-item]
    with pytest.raises(TypeError):
        ondrel.Forest.from_json(5)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        forest.save_json(bytes(tmp_path / "forest.json"))  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        forest.__setstate__(forest.to_json().encode())  # type: ignore[arg-type]


def test_numbers_of_other_types() -> None:
    forest = ondrel.Forest(True + 2, time_decay=0, initial_accept_fraction=1, seed=None)
    forest.update([1.0, 2.0, 3.0])
    assert len(forest.impute([1.0, 2.0, 3.0], (0, 2), centrality=1)) == 3
    with pytest.raises(TypeError):
        ondrel.Forest(3, internal_shingling=1)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        ondrel.Forest(3.0)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        forest.near_neighbors([1.0, 2.0, 3.0], top_k=2.5)  # type: ignore[arg-type]


def test_records_of_mstream() -> None:
    detector = ondrel.MStream(2, 1, alpha=Fraction(4, 5), seed=1)
    detector.update((1, 2.5), [3], 1)
    detector.update(array.array("d", [1.0, 2.5]), range(1), True)
    with pytest.raises(TypeError):
        detector.update([1.0, 2.5], [3.5], 2)  # type: ignore[list-item]
    with pytest.raises(TypeError):
        detector.update([1.0, 2.5], [3], 2.0)  # type: ignore[arg-type]


def test_feature_events() -> None:
    detector = ondrel.FeatureSketch(seed=1)
    counts: dict[str, int] = {"a": 1, "b": 2}
    detector.update(counts)
    detector.update({"a": 1.5})
    detector.update([("a", 1.5), ("b", 2)])
    detector.update((("a", True),))
    with pytest.raises(TypeError):
        detector.update("a")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        detector.update([["a", 1.5]])  # type: ignore[list-item]
    with pytest.raises(TypeError):
        detector.update({1: 1.5})  # type: ignore[arg-type]
