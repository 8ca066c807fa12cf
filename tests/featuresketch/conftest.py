"""Fixtures of the FeatureSketch tests: small seeded detectors, fed and unfed."""

import pytest

import ondrel
from featuresketch_support import SMALL, events


@pytest.fixture
def fresh():
    """A small seeded detector that has learned nothing."""
    return ondrel.FeatureSketch(**SMALL, seed=3)


@pytest.fixture
def fed():
    """A small seeded detector that has learned 60 events."""
    made = ondrel.FeatureSketch(**SMALL, seed=7)
    for event in events(60, seed=1):
        made.update(event)
    return made
