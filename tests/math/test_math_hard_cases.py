"""ondrel's own math on each processor path against the reference at the hardest arguments known
here: those whose exact value lies closest to a midpoint between two doubles (hard_cases.txt,
found by scripts/find_math_hard_cases.py), where a result accurate to a few bits beyond 53 still
rounds the wrong way, and pow's exact ties."""

import os

import pytest

import correctly_rounded
from comparison import differences


def hard_cases():
    """function: (x, y) lists of the table, y None but for pow."""
    cases = {}
    with open(os.path.join(os.path.dirname(__file__), "hard_cases.txt")) as table:
        for line in table:
            if line.startswith("#") or not line.strip():
                continue
            words = line.split()
            function = words[0]
            given = [float.fromhex(w) for w in words[1: 3 if function == "pow" else 2]]
            xs, ys = cases.setdefault(function, ([], []))
            xs.append(given[0])
            ys.append(given[1] if function == "pow" else None)
    return cases


CASES = hard_cases()


def test_the_table_holds_every_function():
    assert {f: len(xs) >= 100 for f, (xs, _) in CASES.items()} == {
        f: True for f in correctly_rounded.FUNCTIONS}


@pytest.mark.parametrize("function", correctly_rounded.FUNCTIONS)
def test_hard_cases_match_the_reference(function, math_path):
    x, y = CASES[function]
    found = differences(function, x, y if function == "pow" else None, path=math_path)
    if found:
        pytest.fail(f"{len(found)} of {len(x)} differ:\n" + "\n".join(found[:20]), pytrace=False)


# Reciprocals lying close to a midpoint, found by the long drawn runs: for an integer y, y log x
# must keep every bit of log x.
RECIPROCALS = [
    (float.fromhex("0x1.54546e6a79b45p+900"), -1.0),
    (float.fromhex("-0x1.cde8e99bb1a32p-826"), -1.0),
]


def test_hard_reciprocals_match_the_reference(math_path):
    x = [x for x, _ in RECIPROCALS]
    y = [y for _, y in RECIPROCALS]
    assert differences("pow", x, y, path=math_path) == []
