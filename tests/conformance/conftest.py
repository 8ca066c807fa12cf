"""Fixtures of the conformance suite: one parametrization over the table of detectors."""

import pytest

from conformance_support import FED, feed
from detectors import DETECTORS


@pytest.fixture(params=DETECTORS, ids=lambda case: case.id)
def case(request):
    return request.param


@pytest.fixture
def fed(case):
    """A detector of the row, seed 7, that has learned FED observations."""
    detector = case.make(7)
    feed(case, detector, 0, FED)
    return detector
