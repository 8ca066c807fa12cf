"""Helpers shared by the Forest tests: exact error checks and reproducible streams."""

import random

import pytest


def raises_noted(call, exception, message, parameter):
    """Asserts that call() raises exactly `exception` with `message` and the parameter's note."""
    with pytest.raises(exception) as info:
        call()
    assert type(info.value) is exception
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{parameter}'"]
    return info.value


def raises_exactly(call, exception, message):
    """Asserts that call() raises exactly `exception` with `message` and no note."""
    with pytest.raises(exception) as info:
        call()
    assert type(info.value) is exception
    assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")
    return info.value


def stream(count, dim, seed=0):
    """`count` reproducible points of `dim` values around a slowly moving centre."""
    rng = random.Random(seed)
    return [[rng.gauss(i / 50.0, 1.0) for _ in range(dim)] for i in range(count)]


def feed_and_score(forest, points):
    """Feeds every point through update_and_score and returns the scores."""
    return [forest.update_and_score(point) for point in points]
