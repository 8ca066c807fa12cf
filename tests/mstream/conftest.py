"""Fixtures of the MStream tests: small seeded detectors, fed and unfed."""

import pytest
from mstream_support import records

import ondrel


@pytest.fixture
def detector():
    """A seeded detector of 2 numeric and 2 categorical fields, 64 buckets, that has taken 150
    records."""
    made = ondrel.MStream(2, 2, num_buckets=64, seed=11)
    for record in records(150, 2, 2, seed=1):
        made.update(*record)
    return made


@pytest.fixture
def fresh():
    """A seeded detector of 2 numeric and 1 categorical field that has seen nothing."""
    return ondrel.MStream(2, 1, seed=7)
