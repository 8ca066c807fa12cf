"""Shared fixtures: the test-only extension module built beside the package."""

import importlib
import os
import sys

import pytest


@pytest.fixture(scope="session")
def testing_ext():
    """The `_ondrel_testing` module, built by scripts/test.sh into ONDREL_TESTING_DIR."""
    directory = os.environ.get("ONDREL_TESTING_DIR")
    if not directory:
        pytest.fail("ONDREL_TESTING_DIR is not set: run the suite through scripts/test.sh")
    if directory not in sys.path:
        sys.path.insert(0, directory)
    return importlib.import_module("_ondrel_testing")
