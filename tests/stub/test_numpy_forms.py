"""NumPy's arrays and scalars as arguments: neither is a registered Sequence or int, yet the module
takes them, and so must the stub. test_type_check.py runs mypy over this file where NumPy is
installed."""

import pytest

pytest.importorskip("numpy")

import numpy  # noqa: E402

import ondrel  # noqa: E402


def test_arrays_and_scalars() -> None:
    forest = ondrel.Forest(numpy.int64(3), time_decay=numpy.float32(0.5), seed=numpy.uint64(1))
    forest.update(numpy.array([1.0, 2.0, 3.0]))
    forest.update(numpy.arange(3, dtype=numpy.float32))
    assert len(forest.impute(numpy.zeros(3), numpy.array([0, 2]))) == 3
    detector = ondrel.MStream(2, 1, alpha=numpy.float64(0.5), seed=1)
    detector.update(numpy.array([1.0, 2.5]), numpy.array([3]), numpy.uint32(1))
    with pytest.raises(TypeError):
        forest.update(numpy.float64(1.0))  # type: ignore[arg-type]
