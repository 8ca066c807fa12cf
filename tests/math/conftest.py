"""The math tests' processor path fixture, which runs a test on each path this processor has and
skips the others, and their closing line: how many drawn arguments of each function were held
against the reference on each path in this session."""

import pytest

from comparison import CHECKED, PATHS, skip_unless_available


@pytest.fixture(params=PATHS)
def math_path(request):
    """The name of a math path, for a test that runs on each."""
    skip_unless_available(request.param)
    return request.param


def pytest_terminal_summary(terminalreporter):
    if CHECKED:
        counts = ", ".join(f"{function} {count:,}" for function, count in CHECKED.items())
        terminalreporter.write_line(f"math against the reference: {counts} drawn arguments")
