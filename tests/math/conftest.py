"""The math tests' closing line: how many drawn arguments of each function were held against the
reference in this session."""

from comparison import CHECKED


def pytest_terminal_summary(terminalreporter):
    if CHECKED:
        counts = ", ".join(f"{function} {count:,}" for function, count in CHECKED.items())
        terminalreporter.write_line(f"math against the reference: {counts} drawn arguments")
