"""The processor paths of ondrel's own math: the one its entry points take is the fastest this
processor runs, every path gives the same bits, and the fused multiply-add path's objects in the
core library hold nothing the plain path could be linked to, nor call the C library's fma."""

import platform

import pytest

import arguments
import correctly_rounded
from comparison import PATHS, math_ext
from core_archive import archive_symbols, core_archive_path


def processor_has_fma():
    """Whether this is an x86-64 processor that reports FMA (Linux's flags)."""
    if platform.machine() not in ("x86_64", "AMD64"):
        return False
    try:
        with open("/proc/cpuinfo") as info:
            flags = next((line for line in info if line.startswith("flags")), "")
    except OSError:
        pytest.skip("no /proc/cpuinfo to tell what this processor has")
    return "fma" in flags.split()


def test_the_entry_points_take_the_fastest_path_here():
    expected = ("fma", ["plain", "fma"]) if processor_has_fma() else ("plain", ["plain"])
    assert math_ext().paths() == expected
    assert set(expected[1]) <= set(PATHS)


@pytest.mark.parametrize("function", correctly_rounded.FUNCTIONS)
def test_every_path_gives_the_entry_points_bits(function):
    x, y = arguments.draw(function, "paths", 200_000)
    data_x = correctly_rounded.to_bytes(x)
    data_y = correctly_rounded.to_bytes(y) if y is not None else None
    through_entry = math_ext().evaluate(function, data_x, data_y)
    _, available = math_ext().paths()
    for path in available:
        assert math_ext().evaluate(function, data_x, data_y, path=path) == through_entry, path


@pytest.fixture(scope="module")
def core_archive():
    return core_archive_path()


# The fused objects' definitions other than their entry points: the pointer to the C++ runtime's
# exception personality, data that every object of the library defines alike.
SHARED_DATA = {"DW.ref.__gxx_personality_v0"}


def test_the_fused_objects_define_their_own_functions_only(core_archive):
    # An inline function of a header compiled into a fused object would hold VEX and FMA
    # instructions; were it defined there for the linker to choose, the plain path could call it.
    defined = archive_symbols(core_archive, "-g", "--defined-only")
    fused = {member: names for member, names in defined.items() if member.endswith("_fma.cpp.o")}
    if not fused:
        pytest.skip("this build has no fused multiply-add path")
    assert sorted(fused) == ["asinh_fma.cpp.o", "exp_fma.cpp.o", "log_fma.cpp.o", "pow_fma.cpp.o"]
    foreign = sorted(f"{member}: {name}" for member, names in fused.items() for name in names
                     if not name.startswith("_ZN6ondrel4math5fused") and name not in SHARED_DATA)
    assert foreign == []


def test_no_core_object_calls_the_c_library_fma(core_archive):
    # The plain path never fuses, and the fused one has the instruction: a call to fma would be
    # the C library's, a slow software emulation where the processor lacks it.
    undefined = archive_symbols(core_archive, "-u")
    assert sorted(f"{member}: {name}" for member, names in undefined.items() for name in names
                  if name in ("fma", "fmaf", "fmal")) == []
