"""ondrel's own math against the reference over drawn arguments, on each processor path: every
binade of each function's domain, the ranges of its finite nonzero results and the arguments the
detectors make.

ONDREL_MATH_ARGUMENTS sets the arguments per function (500,000 when unset, 50,000 under the
sanitizers; CI's default leg runs ten million on every core) and ONDREL_MATH_SEED their seed
(random when unset); a failure names both."""

import math
import os
import random

import pytest

import arguments
import correctly_rounded
from comparison import check_drawn, differences

DEFAULT = 50_000 if os.environ.get("ONDREL_SANITIZE") else 500_000
COUNT = int(os.environ.get("ONDREL_MATH_ARGUMENTS", DEFAULT))


@pytest.mark.parametrize("function", correctly_rounded.FUNCTIONS)
def test_drawn_arguments_match_the_reference(function, math_path, record_testsuite_property):
    seed = int(os.environ.get("ONDREL_MATH_SEED", random.randrange(2**32)))
    outcome = check_drawn(function, math_path, seed, COUNT)
    record_testsuite_property(f"math arguments {function} on {math_path}", outcome.checked)
    print(f"{function} on {math_path}: seed {seed}, {outcome.checked} arguments, "
          f"{outcome.differing} differ")
    assert outcome.checked == COUNT
    if outcome.differing:
        pytest.fail(f"{outcome.differing} of {outcome.checked} arguments differ "
                    f"(ONDREL_MATH_SEED={seed} ONDREL_MATH_ARGUMENTS={COUNT}), the first:\n"
                    + "\n".join(outcome.first), pytrace=False)


def binades(values):
    """The exponent fields of the doubles (0 for zeros and subnormals) with the count of
    subnormal leading-bit places."""
    fields, leads = set(), set()
    for bits in (int.from_bytes(correctly_rounded.to_bytes([v]), "little") for v in values):
        field = bits >> 52 & 0x7FF
        fields.add(field)
        if field == 0 and bits & (1 << 52) - 1:
            leads.add(((bits & (1 << 52) - 1)).bit_length())
    return fields, leads


@pytest.mark.parametrize(
    "function, positive, negative",
    [("exp", True, True), ("exp2", True, True), ("log", True, False), ("log2", True, False),
     ("log1p", True, False), ("asinh", True, True), ("pow", True, False)],
)
def test_the_draws_reach_every_binade_of_the_domain(function, positive, negative):
    x, _ = arguments.draw(function, 0, 300_000)
    for sign, wanted in ((1.0, positive), (-1.0, negative)):
        if not wanted:
            continue
        fields, leads = binades(v for v in x if v * sign > 0.0)
        assert fields == set(range(2047)) and leads == set(range(1, 53)), (sign, len(fields))


def test_log1p_draws_stay_in_its_domain_and_reach_its_end():
    x, _ = arguments.draw("log1p", 0, 100_000)
    assert -1.0 < min(x) < -1.0 + 2.0**-40


def test_a_difference_is_found_and_described(monkeypatch):
    # A reference one place off at one argument: the comparison reports exactly that argument.
    real = correctly_rounded.exp
    monkeypatch.setattr(correctly_rounded, "exp",
                        lambda x: math.nextafter(real(x), 2.0) if x == 0.5 else real(x))
    assert differences("exp", [0.25, 0.5, -0.0]) == [
        "exp(0x1.0000000000000p-1): ours 0x1.a61298e1e069cp+0, reference 0x1.a61298e1e069dp+0"]
