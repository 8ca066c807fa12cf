"""Fixtures of the Forest tests: small seeded forests, fed and unfed."""

import pytest

import ondrel
from forest_support import stream


@pytest.fixture
def forest():
    """A small seeded forest of 3 input values that has learned 120 points."""
    made = ondrel.Forest(3, num_trees=10, capacity=32, seed=11)
    for point in stream(120, 3, seed=1):
        made.update(point)
    return made


@pytest.fixture
def shingled():
    """A seeded forest of 2 input values in shingles of 3 that has learned 80 observations."""
    made = ondrel.Forest(2, shingle_size=3, num_trees=10, capacity=32, seed=5)
    for point in stream(80, 2, seed=2):
        made.update(point)
    return made
