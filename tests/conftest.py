"""Shared fixtures: the test-only extension module built beside the package; SIGINT raising
KeyboardInterrupt; the marker of tests that need an impossible allocation to fail."""

import importlib
import os
import signal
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


@pytest.fixture
def sigint_raises():
    """SIGINT handled by the interpreter's default handler, which raises KeyboardInterrupt, while
    the test runs."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "allocation_failure: needs an allocation beyond memory to fail as MemoryError; skipped "
        "in the sanitizer build, whose allocator ends the process there instead of throwing",
    )


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("ONDREL_SANITIZE"):
        return
    skip = pytest.mark.skip(reason="under ASan an impossible allocation ends the process")
    for item in items:
        if "allocation_failure" in item.keywords:
            item.add_marker(skip)
