"""The shared argument conversions, through the test class that returns what each produced."""

import array
import math
import os
import pathlib
import struct

import pytest
from assertions import raises_noted
from waiting import call_interrupted


@pytest.fixture
def probe(testing_ext):
    return testing_ext.Probe(1)


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


FLT_MAX = f32(3.4028234663852886e38)


class Number:
    """An item with a float conversion only."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Index:
    """An item with an integer conversion only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class TestPoint:
    @pytest.mark.parametrize(
        "given, expected",
        [
            ([1.0, 2.5, -3.0], [1.0, 2.5, -3.0]),
            ((1.0, 2.0), [1.0, 2.0]),
            ([], []),
            ((), []),
            (range(3), [0.0, 1.0, 2.0]),
            ([1, True, Number(2.5), Index(7)], [1.0, 1.0, 2.5, 7.0]),
            (b"\x01\xff", [1.0, 255.0]),
            (array.array("d", [0.5, 1.5]), [0.5, 1.5]),
            (memoryview(array.array("f", [0.25])), [0.25]),
            ([0.1], [f32(0.1)]),
            ([1e300, -1e300], [math.inf, -math.inf]),
            ([3.4028235e38, float.fromhex("0x1.fffffefffffffp127")], [FLT_MAX, FLT_MAX]),
            ([float.fromhex("0x1.ffffffp127"), float.fromhex("-0x1.ffffffp127")], [math.inf, -math.inf]),
            ([1e-50, 2.0**-149, 2.0**-150], [0.0, 2.0**-149, 0.0]),
        ],
    )
    def test_accepted(self, probe, given, expected):
        assert probe.to_point(given) == expected

    def test_nan_stays_nan(self, probe):
        assert all(math.isnan(x) for x in probe.to_point([math.nan, float("-nan")]))

    def test_float_subclasses_take_the_generic_path_with_the_same_result(self, probe):
        class Float(float):
            pass

        values = [0.1, 1e300, -2.5]
        assert probe.to_point([Float(v) for v in values]) == probe.to_point(values)
        assert probe.to_point(tuple(values)) == probe.to_point(values)

    def test_items_changing_the_list_are_seen_as_iteration_sees_them(self, probe):
        points = [1.0]

        class Growing:
            def __float__(self):
                points.append(3.0)
                return 2.0

        points.append(Growing())
        assert probe.to_point(points) == [1.0, 2.0, 3.0]

    def test_length_only_sizes_the_result(self, probe):
        class Lying:
            def __len__(self):
                raise ValueError("no length")

            def __getitem__(self, index):
                if index >= 2:
                    raise IndexError
                return float(index)

        class Huge(Lying):
            def __len__(self):
                return 2**62

        assert probe.to_point(Lying()) == [0.0, 1.0]
        assert probe.to_point(Huge()) == [0.0, 1.0]

    @pytest.mark.parametrize(
        "given, message",
        [
            ("abc", "'str' object cannot be converted to a list"),
            ("", "'str' object cannot be converted to a list"),
            (None, "'None' is not an instance of 'Sequence'"),
            ({1.0}, "'set' object is not an instance of 'Sequence'"),
            ({0: 1.0}, "'dict' object is not an instance of 'Sequence'"),
            (iter([1.0]), "'list_iterator' object is not an instance of 'Sequence'"),
            ((x for x in [1.0]), "'generator' object is not an instance of 'Sequence'"),
            (4.0, "'float' object is not an instance of 'Sequence'"),
            (["a"], "must be real number, not str"),
            ([1.0, None], "must be real number, not NoneType"),
        ],
    )
    def test_refused(self, probe, given, message):
        raises_noted(lambda: probe.to_point(given), TypeError, message, "point")

    def test_str_subclass_is_refused(self, probe):
        class Text(str):
            pass

        raises_noted(
            lambda: probe.to_point(Text("12")),
            TypeError,
            "'str' object cannot be converted to a list",
            "point",
        )

    def test_nested_type_names_are_qualified(self, probe):
        class Inner:
            pass

        raises_noted(
            lambda: probe.to_point(Inner()),
            TypeError,
            "'TestPoint.test_nested_type_names_are_qualified.<locals>.Inner' object is not an "
            "instance of 'Sequence'",
            "point",
        )

    def test_item_error_keeps_its_type_and_cause(self, probe):
        class Broken:
            def __float__(self):
                try:
                    raise KeyError("inner")
                except KeyError as error:
                    raise ArithmeticError("outer") from error

        error = raises_noted(lambda: probe.to_point([Broken()]), ArithmeticError, "outer", "point")
        assert isinstance(error.__cause__, KeyError)

    def test_iteration_error_passes(self, probe):
        class Failing:
            def __len__(self):
                return 1

            def __getitem__(self, index):
                raise LookupError("from the sequence")

        raises_noted(lambda: probe.to_point(Failing()), LookupError, "from the sequence", "point")

    def test_note_failure_is_dropped(self, probe):
        class NoNotes(ValueError):
            @property
            def __notes__(self):
                return "not a list"

            @__notes__.setter
            def __notes__(self, value):
                raise AttributeError("read only")

        class Item:
            def __float__(self):
                raise NoNotes("kept")

        with pytest.raises(NoNotes) as info:
            probe.to_point([Item()])
        assert str(info.value) == "kept"


class TestSequencesOfNumbers:
    def test_f64_items_keep_64_bits(self, probe):
        assert probe.to_f64_items([0.1, 1e300, 2]) == [0.1, 1e300, 2.0]

    def test_i64_items(self, probe):
        assert probe.to_i64_items([1, -2, True, Index(-5), 2**63 - 1, -(2**63)]) == [
            1,
            -2,
            1,
            -5,
            2**63 - 1,
            -(2**63),
        ]
        raises_noted(
            lambda: probe.to_i64_items([2**63]),
            OverflowError,
            "int too big to convert",
            "categorical",
        )
        raises_noted(
            lambda: probe.to_i64_items([1.5]),
            TypeError,
            "'float' object cannot be interpreted as an integer",
            "categorical",
        )
        raises_noted(
            lambda: probe.to_i64_items("12"),
            TypeError,
            "'str' object cannot be converted to a list",
            "categorical",
        )

    def test_u64_items(self, probe):
        assert probe.to_u64_items((0, 2**64 - 1, Index(3))) == [0, 2**64 - 1, 3]
        raises_noted(
            lambda: probe.to_u64_items([1, -1]),
            OverflowError,
            "can't convert negative int to unsigned",
            "missing",
        )


class TestPlainValues:
    @pytest.mark.parametrize(
        "given, expected", [(0, 0), (2**64 - 1, 2**64 - 1), (True, 1), (Index(9), 9)]
    )
    def test_u64(self, probe, given, expected):
        assert probe.to_u64(given) == expected

    @pytest.mark.parametrize(
        "given, exception, message",
        [
            (-1, OverflowError, "can't convert negative int to unsigned"),
            (2**64, OverflowError, "int too big to convert"),
            (Index(-1), OverflowError, "can't convert negative int to unsigned"),
            (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
            (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
            ("1", TypeError, "'str' object cannot be interpreted as an integer"),
        ],
    )
    def test_u64_refused(self, probe, given, exception, message):
        raises_noted(lambda: probe.to_u64(given), exception, message, "value")

    def test_optional_u64(self, probe):
        assert probe.to_optional_u64(None) is None
        assert probe.to_optional_u64(5) == 5
        raises_noted(
            lambda: probe.to_optional_u64(-1),
            OverflowError,
            "can't convert negative int to unsigned",
            "seed",
        )

    @pytest.mark.parametrize(
        "given, expected", [(0.5, 0.5), (3, 3.0), (Number(1.25), 1.25), (Index(4), 4.0)]
    )
    def test_f64(self, probe, given, expected):
        assert probe.to_f64(given) == expected

    def test_f64_refused(self, probe):
        raises_noted(lambda: probe.to_f64("1.0"), TypeError, "must be real number, not str", "value")

    def test_flag(self, probe):
        assert probe.to_flag(True) is True
        assert probe.to_flag(False) is False

    @pytest.mark.parametrize(
        "given, message",
        [
            (1, "'int' object is not an instance of 'bool'"),
            (None, "'None' is not an instance of 'bool'"),
            ("True", "'str' object is not an instance of 'bool'"),
        ],
    )
    def test_flag_refused(self, probe, given, message):
        raises_noted(lambda: probe.to_flag(given), TypeError, message, "internal_shingling")

    @pytest.mark.parametrize("name", ["bool_", "bool"])
    def test_numpy_bool_through_its_truth_slot(self, probe, name):
        truthy = type(name, (), {"__module__": "numpy", "__bool__": lambda self: True})
        falsy = type(name, (), {"__module__": "numpy", "__bool__": lambda self: False})
        assert probe.to_flag(truthy()) is True
        assert probe.to_flag(falsy()) is False

    def test_numpy_bool_without_truth_slot(self, probe):
        bool_ = type("bool_", (), {"__module__": "numpy"})
        raises_noted(
            lambda: probe.to_flag(bool_()),
            TypeError,
            "object of type 'bool_' does not define a '__bool__' conversion",
            "internal_shingling",
        )

    def test_numpy_bool_truth_error_passes(self, probe):
        def fail(self):
            raise ZeroDivisionError("no truth")

        bool_ = type("bool_", (), {"__module__": "numpy", "__bool__": fail})
        raises_noted(lambda: probe.to_flag(bool_()), ZeroDivisionError, "no truth", "internal_shingling")

    def test_other_modules_bool_types_are_refused(self, probe):
        bool_ = type("bool_", (), {"__module__": "numpyish", "__bool__": lambda self: True})
        raises_noted(
            lambda: probe.to_flag(bool_()),
            TypeError,
            "'bool_' object is not an instance of 'bool'",
            "internal_shingling",
        )

    def test_text(self, probe):
        class Text(str):
            pass

        assert probe.to_text("héllo ☃") == "héllo ☃"
        assert probe.to_text(Text("x")) == "x"
        raises_noted(
            lambda: probe.to_text(b"{}"), TypeError, "'bytes' object is not an instance of 'str'", "state"
        )
        error = raises_noted(
            lambda: probe.to_text("\ud800"),
            UnicodeEncodeError,
            "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed",
            "state",
        )
        assert error.__cause__ is None


ENUM_HEAD = "failed to extract enum StrOrBytes ('Str | Bytes')"


def enum_message(str_cause, bytes_cause):
    return (
        f"{ENUM_HEAD}\n"
        "- variant Str (Str): TypeError: failed to extract field StrOrBytes::Str.0, "
        f"caused by {str_cause}\n"
        "- variant Bytes (Bytes): TypeError: failed to extract field StrOrBytes::Bytes.0, "
        f"caused by {bytes_cause}"
    )


class TestStrOrBytes:
    @pytest.mark.parametrize(
        "given, expected",
        [
            ('{"a": 1}', ("Str", b'{"a": 1}')),
            ("☃", ("Str", "☃".encode())),
            (b"{}", ("Bytes", b"{}")),
            (bytearray(b"[1]"), ("Bytes", b"[1]")),
            ([123, 125], ("Bytes", b"{}")),
            ((0, 255), ("Bytes", b"\x00\xff")),
            (memoryview(b"ab"), ("Bytes", b"ab")),
            ([], ("Bytes", b"")),
        ],
    )
    def test_accepted(self, probe, given, expected):
        assert probe.to_str_or_bytes(given) == expected

    @pytest.mark.parametrize(
        "given, message",
        [
            (
                5,
                enum_message(
                    "TypeError: 'int' object is not an instance of 'str'",
                    "TypeError: 'int' object is not an instance of 'Sequence'",
                ),
            ),
            (
                None,
                enum_message(
                    "TypeError: 'None' is not an instance of 'str'",
                    "TypeError: 'None' is not an instance of 'Sequence'",
                ),
            ),
            (
                [256],
                enum_message(
                    "TypeError: 'list' object is not an instance of 'str'",
                    "OverflowError: out of range integral type conversion attempted",
                ),
            ),
            (
                [-1],
                enum_message(
                    "TypeError: 'list' object is not an instance of 'str'",
                    "OverflowError: out of range integral type conversion attempted",
                ),
            ),
            (
                [1.5],
                enum_message(
                    "TypeError: 'list' object is not an instance of 'str'",
                    "TypeError: 'float' object cannot be interpreted as an integer",
                ),
            ),
            (
                "\ud800",
                enum_message(
                    "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in "
                    "position 0: surrogates not allowed",
                    "TypeError: 'str' object cannot be converted to a list",
                ),
            ),
        ],
    )
    def test_refused(self, probe, given, message):
        error = raises_noted(lambda: probe.to_str_or_bytes(given), TypeError, message, "json")
        assert error.__cause__ is None

    def test_cause_chains_of_items_are_rendered(self, probe):
        class Item:
            def __index__(self):
                try:
                    raise KeyError("deep")
                except KeyError as error:
                    raise ValueError("shallow") from error

        raises_noted(
            lambda: probe.to_str_or_bytes([Item()]),
            TypeError,
            enum_message(
                "TypeError: 'list' object is not an instance of 'str'",
                "ValueError: shallow, caused by KeyError: 'deep'",
            ),
            "json",
        )

    def test_looping_cause_chain_ends(self, probe):
        class Item:
            def __index__(self):
                first = ValueError("one")
                second = KeyError("two")
                first.__cause__ = second
                second.__cause__ = first
                raise first

        raises_noted(
            lambda: probe.to_str_or_bytes([Item()]),
            TypeError,
            enum_message(
                "TypeError: 'list' object is not an instance of 'str'",
                "ValueError: one, caused by KeyError: 'two'",
            ),
            "json",
        )

    def test_unprintable_error(self, probe):
        class Unprintable(Exception):
            def __str__(self):
                raise RuntimeError("no text")

        class Item:
            def __index__(self):
                raise Unprintable()

        message = enum_message(
            "TypeError: 'list' object is not an instance of 'str'",
            "TestStrOrBytes.test_unprintable_error.<locals>.Unprintable: <exception str() failed>",
        )
        raises_noted(lambda: probe.to_str_or_bytes([Item()]), TypeError, message, "json")


class TestPath:
    class FsPath:
        def __init__(self, value):
            self.value = value

        def __fspath__(self):
            return self.value

    def test_accepted(self, probe):
        assert probe.to_path("a/b.json") == b"a/b.json"
        assert probe.to_path(pathlib.Path("/tmp/x")) == b"/tmp/x"
        assert probe.to_path(self.FsPath("snow ☃")) == os.fsencode("snow ☃")
        assert probe.to_path("\udcff") == b"\xff"

    @pytest.mark.parametrize(
        "given, message",
        [
            (b"/tmp/x", "'bytes' object is not an instance of 'str'"),
            (FsPath(b"/tmp/x"), "'bytes' object is not an instance of 'str'"),
            (3, "expected str, bytes or os.PathLike object, not int"),
        ],
    )
    def test_refused(self, probe, given, message):
        raises_noted(lambda: probe.to_path(given), TypeError, message, "path")


class TestStateFiles:
    def test_round_trip(self, probe, testing_ext, tmp_path):
        path = tmp_path / "state.json"
        probe.save_text(path, '{"snow": "☃"}')
        assert path.read_bytes() == '{"snow": "☃"}'.encode()
        assert testing_ext.Probe.load_text(str(path)) == '{"snow": "☃"}'

    def test_rewrite_truncates(self, probe, testing_ext, tmp_path):
        path = tmp_path / "state.json"
        path.write_text("x" * 1000)
        probe.save_text(path, "{}")
        assert testing_ext.Probe.load_text(path) == "{}"

    def test_missing_file(self, testing_ext, tmp_path):
        with pytest.raises(RuntimeError) as info:
            testing_ext.Probe.load_text(tmp_path / "missing.json")
        assert str(info.value) == "I/O error: No such file or directory (os error 2)"

    def test_missing_directory(self, probe, tmp_path):
        with pytest.raises(RuntimeError) as info:
            probe.save_text(tmp_path / "no" / "state.json", "{}")
        assert str(info.value) == "I/O error: No such file or directory (os error 2)"

    def test_nul_in_path(self, probe, testing_ext, tmp_path):
        for call in (
            lambda: testing_ext.Probe.load_text(str(tmp_path) + "/a\0b"),
            lambda: probe.save_text(str(tmp_path) + "/a\0b", "{}"),
        ):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == "I/O error: file name contained an unexpected NUL byte"

    def test_interrupted_flush_keeps_the_old_file(
        self, probe, testing_ext, tmp_path, sigint_raises
    ):
        path = tmp_path / "state.json"
        path.write_text("old")
        # Long enough that only the signal ends the flush.
        testing_ext.Probe.delay_flushes(10)
        try:
            with pytest.raises(KeyboardInterrupt):
                call_interrupted(lambda: probe.save_text(path, "new"), 0.1)
        finally:
            testing_ext.Probe.delay_flushes(0)
        assert path.read_text() == "old"
        assert os.listdir(tmp_path) == ["state.json"]

    def test_bytes_path_refused(self, probe, testing_ext, tmp_path):
        raises_noted(
            lambda: testing_ext.Probe.load_text(os.fsencode(tmp_path / "x")),
            TypeError,
            "'bytes' object is not an instance of 'str'",
            "path",
        )
        raises_noted(
            lambda: probe.save_text(b"x", "{}"),
            TypeError,
            "'bytes' object is not an instance of 'str'",
            "path",
        )
