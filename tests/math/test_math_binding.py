"""_ondrel_testing.Math, the tests' and the benchmark's way to ondrel's own math and the C
library's: what it takes and refuses, that its C-library side is the interpreter's math module
(the same C library), and its timing entry, through the entry points or on a named path."""

import array
import math

import pytest

import correctly_rounded
from assertions import raises_exactly, raises_noted
from comparison import math_ext

X = [0.5, 1.0, 3.0, 1e-300, 700.0]


def values(data):
    return list(correctly_rounded.from_bytes(data))


def test_the_functions_are_those_of_the_reference():
    assert math_ext().functions() == list(correctly_rounded.FUNCTIONS)


@pytest.mark.parametrize(
    "make", [bytes, bytearray, memoryview, lambda data: array.array("d", values(data))],
    ids=["bytes", "bytearray", "memoryview", "array"],
)
def test_any_buffer_of_doubles_is_taken(make):
    data = correctly_rounded.to_bytes(X)
    assert values(math_ext().evaluate("log", make(data))) == values(
        math_ext().evaluate("log", data))


def test_an_empty_buffer_gives_an_empty_one():
    assert math_ext().evaluate("exp", b"") == b""
    assert math_ext().evaluate("pow", b"", b"") == b""


@pytest.mark.parametrize(
    "function, python",
    [("exp", math.exp), ("log", math.log), ("log2", math.log2), ("log1p", math.log1p),
     ("asinh", math.asinh)] + ([("exp2", math.exp2)] if hasattr(math, "exp2") else []),
)
def test_the_c_library_side_is_what_the_interpreter_calls(function, python):
    # The interpreter's math module calls the same C library: every value agrees bit for bit.
    x = [k / 7.0 + 1e-3 for k in range(1, 3000)]
    got = values(math_ext().evaluate(function, correctly_rounded.to_bytes(x), library="c"))
    assert correctly_rounded.to_bytes(got) == correctly_rounded.to_bytes(map(python, x))


def test_pow_takes_two_buffers_of_one_length():
    x, y = [2.0, 9.0, 0.5], [10.0, 0.5, 3.0]
    data = math_ext().evaluate("pow", correctly_rounded.to_bytes(x), correctly_rounded.to_bytes(y),
                               "c")
    assert values(data) == [1024.0, 3.0, 0.125]


@pytest.mark.parametrize(
    "call, message",
    [(lambda m: m.evaluate("sin", b""), "no such function: sin"),
     (lambda m: m.evaluate("pow", b""), "pow needs y"),
     (lambda m: m.evaluate("exp", b"", b""), "exp takes no y"),
     (lambda m: m.evaluate("pow", bytes(8), bytes(16)), "x and y differ in length"),
     (lambda m: m.evaluate("exp", b"", library="libm"), "library must be 'ondrel' or 'c'"),
     (lambda m: m.nanoseconds("exp", bytes(8), rounds=0), "rounds must be 1 to 1000"),
     (lambda m: m.nanoseconds("exp", b""), "x is empty"),
     (lambda m: m.evaluate("exp", b"", path="avx512"), "no such math path here: avx512"),
     (lambda m: m.nanoseconds("exp", bytes(8), path="sse2"), "no such math path here: sse2"),
     (lambda m: m.evaluate("exp", b"", library="c", path="plain"),
      "a path is ondrel's, not the C library's")],
)
def test_refusals(call, message):
    raises_exactly(lambda: call(math_ext()), ValueError, message)


def test_a_buffer_of_a_partial_double_is_refused_with_its_parameter():
    raises_noted(lambda: math_ext().evaluate("exp", bytes(12)), ValueError,
                 "x holds 12 bytes, not a whole number of doubles", "x")
    raises_noted(lambda: math_ext().evaluate("pow", bytes(8), bytes(7)), ValueError,
                 "y holds 7 bytes, not a whole number of doubles", "y")
    raises_noted(lambda: math_ext().evaluate("exp", "text"), TypeError,
                 "a bytes-like object is required, not 'str'", "x")


@pytest.mark.parametrize("path", [None, "plain"])
def test_the_timing_gives_both_medians_per_call(path):
    ours, c_library = math_ext().nanoseconds("log", correctly_rounded.to_bytes(X * 200), rounds=3,
                                             path=path)
    assert 0.0 < ours < 1e6 and 0.0 < c_library < 1e6
