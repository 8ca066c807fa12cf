"""What the core library (libondrel_core.a in the build) may refer to.

No transcendental function of the C library: every value the detectors compute must be the same
on every C library, so the core may refer to none of libm's exponentials, logarithms, powers,
trigonometric, hyperbolic or special functions, in any precision or alias. Square root and fused
multiply-add are exact IEEE operations and allowed.

No interpreter function: the core reaches the interpreter only through the hooks the binding
hands it (the file calls' BlockingCalls), so the binding alone decides where Python code can run
inside a call, and guards each such place."""

import re

import pytest

from core_archive import archive_symbols, core_archive_path

BASES = (
    "exp exp2 exp10 expm1 log log2 log10 log1p logb pow pown powr compound rootn cbrt hypot "
    "sin cos tan asin acos atan atan2 sincos sinpi cospi tanpi "
    "sinh cosh tanh asinh acosh atanh erf erfc lgamma lgamma_r tgamma gamma j0 j1 jn y0 y1 yn"
).split()
# f and l forms, the glibc aliases __exp_finite..., the _Float128 ones (expf128...) and
# libquadmath's (expq...).
FORBIDDEN = re.compile(r"(?:__)?(?:" + "|".join(BASES) + r")(?:f|l|q|f32|f64|f128|f32x|f64x)?"
                       r"(?:_finite)?")


@pytest.fixture(scope="module")
def core_symbols():
    return archive_symbols(core_archive_path(), "-u")


def test_the_reading_sees_the_core_and_its_references(core_symbols):
    # The archive read is the core (its generator among its objects) and the reading sees
    # references to the C library at all, so an empty finding means something.
    assert "rng.cpp.o" in core_symbols
    assert any("clock_gettime" in names for names in core_symbols.values())


def test_the_core_calls_no_transcendental_of_the_c_library(core_symbols):
    found = sorted(f"{member}: {name}" for member, names in core_symbols.items()
                   for name in names if FORBIDDEN.fullmatch(name))
    if found:
        pytest.fail("the core refers to the C library's " + ", ".join(found), pytrace=False)


@pytest.mark.parametrize(
    "name, forbidden",
    [("exp", True), ("expf", True), ("__log_finite", True), ("log1pl", True), ("powf128", True),
     ("asinh", True), ("expq", True), ("sqrt", False), ("fma", False), ("exploit", False),
     ("memcpy", False), ("logger", False), ("_ZN6ondrel4math3expEd", False)],
)
def test_the_refusal_names_the_c_library_functions_only(name, forbidden):
    assert bool(FORBIDDEN.fullmatch(name)) == forbidden


def test_the_core_calls_no_interpreter_function(core_symbols):
    found = sorted(f"{member}: {name}" for member, names in core_symbols.items()
                   for name in names if re.match(r"_?Py[A-Z_]", name))
    if found:
        pytest.fail("the core refers to the interpreter's " + ", ".join(found), pytrace=False)
