"""Arrays as points and item lists: numpy arrays, array.array, memoryview, bytes and bytearray
give the result, the error and the detector state of the same items taken one by one."""

import array
import struct
import threading

import ondrel
import pytest
from assertions import raises_noted

try:
    import numpy as np
except ImportError:
    np = None

needs_numpy = pytest.mark.skipif(np is None, reason="numpy is not installed")

# (probe method, its parameter's name)
CONVERSIONS = (
    ("to_point", "point"),
    ("to_f64_items", "numeric"),
    ("to_i64_items", "categorical"),
    ("to_u64_items", "missing"),
)


class ItemsOf:
    """The object seen through the sequence protocol alone: its items are converted one by one,
    never read from its buffer."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        return iter(self.items)


def outcome(convert, argument):
    """What a conversion gave: its result's repr (so that -0.0 and NaN compare), or its error."""
    try:
        return ("result", repr(convert(argument)))
    except Exception as error:  # noqa: BLE001 - the error is the outcome compared
        return ("error", type(error), str(error), getattr(error, "__notes__", None))


def assert_as_items(probe, argument):
    """Every conversion of `argument` gives what the same items one by one give."""
    for method, _ in CONVERSIONS:
        convert = getattr(probe, method)
        assert outcome(convert, argument) == outcome(convert, ItemsOf(argument)), method


@pytest.fixture
def probe(testing_ext):
    return testing_ext.Probe(1)


# numpy: every dtype, in every layout.

if np is not None:
    def integer_values(dtype):
        info = np.iinfo(dtype)
        return [info.min, info.max, 0, 1] + ([-1] if info.min < 0 else [])

    def floating_values(dtype):
        info = np.finfo(dtype)
        return [0.5, -0.0, np.nan, np.inf, -np.inf, info.max, info.smallest_subnormal, 0.1]

    DTYPES = {
        "bool": (np.bool_, [True, False]),
        **{name: (getattr(np, name), integer_values(getattr(np, name)))
           for name in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                        "longlong", "ulonglong")},
        **{name: (getattr(np, name), floating_values(getattr(np, name)))
           for name in ("float16", "float32", "float64", "longdouble")},
        "complex128": (np.complex128, [1 + 0j, 2j]),
        "object": (object, [1.5, 2, None]),
        "datetime64": ("datetime64[s]", [0, 1]),
        "timedelta64": ("timedelta64[s]", [0, 1]),
        "str": ("U3", ["1.5", "x"]),
        "bytes": ("S3", [b"1", b"2"]),
        "record": ([("x", "f8")], [(1.0,), (2.0,)]),
    }

    class Backwards(np.ndarray):
        """A subclass whose iteration gives its items in the other order."""

        def __iter__(self):
            return reversed(list(np.ndarray.__iter__(self)))

    def unaligned(a):
        if a.dtype.kind == "O":  # references are never unaligned
            return a
        raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
        view = raw[1:].view(a.dtype)
        view[...] = a
        return view

    def read_only(a):
        a = a.copy()
        a.flags.writeable = False
        return a

    LAYOUTS = {
        "contiguous": lambda a: a,
        "strided": lambda a: np.repeat(a, 2)[::2],
        "reversed": lambda a: a[::-1],
        "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder()),
        "unaligned": unaligned,
        "read-only": read_only,
        "broadcast": lambda a: np.broadcast_to(a[:1], (3,)),
        "0-d": lambda a: np.array(a[0]),
        "2-d": lambda a: np.stack([a, a]),
        "empty": lambda a: a[:0],
        "masked": lambda a: np.ma.masked_array(a),
        "matrix": lambda a: np.asmatrix(a) if a.dtype.kind not in "OUSMmV" else a,
        "iterating subclass": lambda a: a.view(Backwards) if a.dtype.kind != "O" else a,
    }
    ARRAY_CASES = [(d, lay) for d in DTYPES for lay in LAYOUTS]
else:
    ARRAY_CASES = []


@needs_numpy
@pytest.mark.filterwarnings("ignore")  # casts that warn do so on both roads alike
@pytest.mark.parametrize("dtype_name, layout", ARRAY_CASES)
def test_numpy_array_converts_as_its_items(probe, dtype_name, layout):
    dtype, values = DTYPES[dtype_name]
    with np.errstate(all="ignore"):
        base = np.array(values, dtype=dtype)
        argument = LAYOUTS[layout](base)
    assert_as_items(probe, argument)


# array.array, memoryview, bytes and bytearray.


def array_values(code):
    if code in "uw":
        return "ab"
    if code in "fd":
        return [0.5, -0.0, float("nan"), float("inf"), 3.4e38, 1e-45, 0.1]
    bits = 8 * array.array(code).itemsize
    if code.isupper():
        return [0, 1, 2**bits - 1]
    return [-(2 ** (bits - 1)), -1, 0, 2 ** (bits - 1) - 1]


def memoryview_cast(code, values):
    return memoryview(struct.pack(f"{len(values)}{code}", *values)).cast("B").cast(code)


# "u" is deprecated where "w" replaces it.
TYPECODES = [code for code in array.typecodes if code != "u" or "w" not in array.typecodes]

BUFFER_CASES = {
    **{f"array('{code}')": (lambda code=code: array.array(code, array_values(code)))
       for code in TYPECODES},
    **{f"memoryview of array('{code}')":
       (lambda code=code: memoryview(array.array(code, array_values(code))))
       for code in TYPECODES},
    "reversed memoryview": lambda: memoryview(array.array("d", [1.5, 2.5, 3.5]))[::-1],
    "strided memoryview": lambda: memoryview(array.array("q", [1, -2, 3, -4]))[::2],
    "2-d memoryview": lambda: memoryview(bytes(6)).cast("B", (2, 3)),
    "0-d memoryview": lambda: memoryview(bytes(8)).cast("d", ()),
    **{f"memoryview '{code}'": (lambda code=code, values=values: memoryview_cast(code, values))
       for code, values in (("c", [b"a"]), ("?", [True, False]), ("n", [-1, 5]), ("N", [3]),
                            ("P", [7]))},
    "memoryview '<d'": lambda: memoryview(struct.pack("<2d", 1.5, 2.5)).cast("B").cast("d"),
    "bytes": lambda: b"\x00\x01\xff",
    "bytearray": lambda: bytearray(b"\x00\x7f\xff"),
    "empty bytes": lambda: b"",
    "array subclass": lambda: type("Halved", (array.array,), {
        "__iter__": lambda self: (item / 2 for item in array.array.__iter__(self))})("d", [3.0]),
    "array subclass passing for array.array": lambda: type("array.array", (array.array,), {
        "__iter__": lambda self: iter([9.0])})("d", [3.0]),
}


@pytest.mark.parametrize("name", BUFFER_CASES)
def test_buffer_converts_as_its_items(probe, name):
    assert_as_items(probe, BUFFER_CASES[name]())


def test_released_memoryview(probe):
    view = memoryview(b"ab")
    view.release()
    for method, parameter in CONVERSIONS:
        raises_noted(lambda: getattr(probe, method)(view), ValueError,
                     "operation forbidden on released memoryview object", parameter)


@needs_numpy
@pytest.mark.filterwarnings("ignore")  # the masked item's conversion warns
@pytest.mark.parametrize(
    "build",
    [
        lambda: np.ma.masked_array([1.0, 2.0], mask=[False, True]),
        lambda: type("ndarray", (np.ndarray,), {"__module__": "numpy",
                                                 "__iter__": lambda self: iter([7.0, 8.0])})(2),
        lambda: np.array([1.0, 2.0]).view(Backwards),
    ],
    ids=["masked array", "subclass named numpy.ndarray", "subclass with its own iteration"],
)
def test_subclasses_keep_their_iteration(probe, build):
    argument = build()
    assert repr(probe.to_f64_items(argument)) == repr([float(item) for item in argument])


@needs_numpy
def test_view_longer_than_any_memory(probe):
    view = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), shape=(2**62,), strides=(0,))
    for method, _ in CONVERSIONS:
        with pytest.raises(MemoryError):
            getattr(probe, method)(view)


# Integer boundaries, with the values they must give.

U64_MAX = 2**64 - 1
I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


INTEGER_FORMS = ["array"] + (["numpy"] if np is not None else [])


def integer_array(values, code, form):
    """The values as array.array or as a numpy array of the same item format."""
    if form == "array":
        return array.array(code, values)
    return np.array(values, dtype={"q": np.int64, "Q": np.uint64}[code])


ABOVE_2_53 = [2**53 + 1, 2**53 + 3, 2**63 + 2**10 + 1, U64_MAX]


@pytest.mark.parametrize("form", INTEGER_FORMS)
def test_large_unsigned_round_as_float_of_int(probe, form):
    argument = integer_array(ABOVE_2_53, "Q", form)
    assert probe.to_f64_items(argument) == [float(v) for v in ABOVE_2_53]
    assert probe.to_point(argument) == [f32(float(v)) for v in ABOVE_2_53]


@pytest.mark.parametrize("form", INTEGER_FORMS)
@pytest.mark.parametrize(
    "method, parameter, code, values, error",
    [
        ("to_i64_items", "categorical", "q", [I64_MIN, I64_MAX], None),
        ("to_i64_items", "categorical", "Q", [I64_MAX], None),
        ("to_i64_items", "categorical", "Q", [0, I64_MAX + 1], OverflowError),
        ("to_u64_items", "missing", "Q", [0, U64_MAX], None),
        ("to_u64_items", "missing", "q", [0, I64_MAX], None),
        ("to_u64_items", "missing", "q", [5, -1], OverflowError),
        ("to_u64_items", "missing", "q", [I64_MIN], OverflowError),
    ],
)
def test_integer_extremes(probe, form, method, parameter, code, values, error):
    argument = integer_array(values, code, form)
    convert = getattr(probe, method)
    if error is None:
        assert convert(argument) == values
        return
    # The message is the interpreter's own for the value as an int.
    with pytest.raises(error) as expected:
        convert([int(v) for v in values])
    raises_noted(lambda: convert(argument), error, str(expected.value), parameter)


# Detectors: the same stream as arrays and as lists leaves the same state.


@needs_numpy
def test_detectors_fed_arrays_match_lists():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 4))
    C = rng.integers(0, 9, size=(300, 2))
    forest_lists, forest_rows = (ondrel.Forest(4, num_trees=5, capacity=32, seed=1)
                                 for _ in range(2))
    iforest_lists, iforest_rows = (ondrel.OnlineIForest(4, seed=1) for _ in range(2))
    mstream_lists, mstream_rows = (ondrel.MStream(4, 2, seed=1) for _ in range(2))
    for t, (row, cats) in enumerate(zip(X, C)):
        assert forest_rows.update_and_score(row) == forest_lists.update_and_score(row.tolist())
        assert iforest_rows.update_and_score(row) == iforest_lists.update_and_score(row.tolist())
        tick = 1 + t // 10
        assert (mstream_rows.update_and_score(row, cats, tick)
                == mstream_lists.update_and_score(row.tolist(), cats.tolist(), tick))
    missing = np.array([1, 3], dtype=np.int64)
    assert forest_rows.impute(X[0], missing) == forest_lists.impute(X[0].tolist(), [1, 3])
    for rows, lists in ((forest_rows, forest_lists), (iforest_rows, iforest_lists),
                        (mstream_rows, mstream_lists)):
        assert rows.to_json() == lists.to_json()


@needs_numpy
def test_refused_array_leaves_the_detector_as_a_list_would():
    forest = ondrel.Forest(2, num_trees=3, capacity=16, seed=1)
    forest.update([0.0, 1.0])
    before = forest.to_json()
    with pytest.raises(Exception) as from_array:
        forest.update(np.array([1.0, 2.0, 3.0]))
    with pytest.raises(Exception) as from_list:
        forest.update([1.0, 2.0, 3.0])
    assert (type(from_array.value), str(from_array.value)) == (type(from_list.value),
                                                                str(from_list.value))
    assert forest.to_json() == before


# Another thread writing into the array while it converts.


@pytest.mark.parametrize("kind", ["numpy", "array", "bytearray"])
def test_writer_thread_during_conversion(probe, kind):
    if kind == "numpy":
        if np is None:
            pytest.skip("numpy is not installed")
        target = np.zeros(64)
    elif kind == "array":
        target = array.array("d", [0.0] * 64)
    else:
        target = bytearray(64)
    stop = threading.Event()

    def write():
        value = 0
        while not stop.is_set():
            value = (value + 1) % 200
            for i in range(len(target)):
                target[i] = value
            if kind == "bytearray":
                # Resizing is refused while the conversion holds the buffer: retried until the
                # length is back to 64.
                grown = False
                while not grown:
                    try:
                        target.append(1)
                        grown = True
                    except BufferError:
                        pass
                while len(target) > 64:
                    try:
                        del target[-1]
                    except BufferError:
                        pass

    writer = threading.Thread(target=write)
    writer.start()
    try:
        for _ in range(2000):
            point = probe.to_point(target)
            assert len(point) in (64, 65) and all(0 <= v < 200 for v in point)
    finally:
        stop.set()
        writer.join()
