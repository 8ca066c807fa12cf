"""What every detector class does alike: determinism, its state rebuilt every way and continuing
exactly, refused states changing nothing, state files (and calls that wait on one), guard
conflicts, the type's shape, and its docstrings' signatures against what its methods bind."""

import copy
import inspect
import os
import pickle
import re
import signal
import stat
import threading
import weakref
from typing import Callable, ContextManager, NamedTuple

import pytest

import ondrel
from assertions import raises_exactly, raises_noted
from conformance_support import FED, MORE, continues_like, feed, readings
from detectors import DETECTORS
from waiting import PauseMeter, call_interrupted, later_process

STR_OR_BYTES_ERROR = (
    "failed to extract enum StrOrBytes ('Str | Bytes')\n"
    "- variant Str (Str): TypeError: failed to extract field StrOrBytes::Str.0, caused by "
    "TypeError: 'int' object is not an instance of 'str'\n"
    "- variant Bytes (Bytes): TypeError: failed to extract field StrOrBytes::Bytes.0, "
    "caused by TypeError: 'int' object is not an instance of 'Sequence'"
)
SHARED_CONFLICT = "Already mutably borrowed"
EXCLUSIVE_CONFLICT = "Already borrowed"


def first_parameter(method):
    """The name of the first parameter after self in a method's text signature."""
    return [p for p in inspect.signature(method).parameters if p != "self"][0]


class TestDeterminism:
    def test_same_seed_same_text_and_outputs(self, case):
        first, second = case.make(21), case.make(21)
        assert first.to_json() == second.to_json()
        assert feed(case, first, 0, FED) == feed(case, second, 0, FED)
        assert readings(case, first, 0, MORE) == readings(case, second, 0, MORE)
        assert first.to_json() == second.to_json()

    def test_seeds_differ(self, case):
        assert case.make(1).to_json() != case.make(2).to_json()
        # Without a seed, each detector draws its own from the operating system.
        assert case.make(None).to_json() != case.make(None).to_json()


def rebuilt_from_text(case, detector, tmp_path):
    return case.cls.from_json(detector.to_json())


def rebuilt_from_bytes(case, detector, tmp_path):
    return case.cls.from_json(detector.to_json().encode())


def rebuilt_from_bytearray(case, detector, tmp_path):
    return case.cls.from_json(bytearray(detector.to_json().encode()))


def rebuilt_from_integers(case, detector, tmp_path):
    return case.cls.from_json(list(detector.to_json().encode()))


def rebuilt_by_setstate(case, detector, tmp_path):
    other = case.make(99)
    feed(case, other, 500, 5)
    assert other.__setstate__(detector.__getstate__()) is None
    return other


def rebuilt_by_file(case, detector, tmp_path):
    path = tmp_path / "state.json"
    assert detector.save_json(path) is None
    assert path.read_text() == detector.to_json()
    return case.cls.load_json(str(path))


def rebuilt_by_pickle(protocol):
    def rebuild(case, detector, tmp_path):
        data = pickle.dumps(detector, protocol=protocol)
        assert b"ondrel.ondrel" in data
        return pickle.loads(data)

    rebuild.__name__ = f"rebuilt_by_pickle_{protocol}"
    return rebuild


REBUILDS = [
    rebuilt_from_text,
    rebuilt_from_bytes,
    rebuilt_from_bytearray,
    rebuilt_from_integers,
    rebuilt_by_setstate,
    rebuilt_by_file,
    *(rebuilt_by_pickle(protocol) for protocol in (2, 3, 4, 5)),
    lambda case, detector, tmp_path: copy.copy(detector),
    lambda case, detector, tmp_path: copy.deepcopy(detector),
    lambda case, detector, tmp_path: detector.__deepcopy__(None),
]
REBUILD_IDS = [
    "from_json",
    "from_json_bytes",
    "from_json_bytearray",
    "from_json_integers",
    "setstate",
    "save_load",
    "pickle2",
    "pickle3",
    "pickle4",
    "pickle5",
    "copy",
    "deepcopy",
    "deepcopy_method",
]


class TestRebuilt:
    @pytest.mark.parametrize("rebuild", REBUILDS, ids=REBUILD_IDS)
    def test_fed_detector_continues(self, case, fed, rebuild, tmp_path):
        continues_like(case, fed, rebuild(case, fed, tmp_path))

    @pytest.mark.parametrize("rebuild", REBUILDS, ids=REBUILD_IDS)
    def test_fresh_detector_continues(self, case, rebuild, tmp_path):
        fresh = case.make(8)
        continues_like(case, fresh, rebuild(case, fresh, tmp_path))

    def test_state_is_the_json_text(self, case, fed):
        text = fed.to_json()
        assert type(text) is str and text.startswith("{") and " " not in text
        assert fed.__getstate__() == text

    @pytest.mark.parametrize(
        "state_of",
        [lambda d: d.to_json, lambda d: d.__getstate__, lambda d: lambda: pickle.dumps(d)],
        ids=["to_json", "__getstate__", "pickle"],
    )
    def test_a_state_that_memory_does_not_suffice_for_is_a_memory_error(
        self, case, fed, state_of, testing_ext, capfd
    ):
        # In each call the text's own allocation is the first one of its size (pickle's first
        # buffer is smaller than every text here).
        text = fed.to_json()
        assert len(text) > 5000
        with pytest.raises(BaseException) as info:
            testing_ext.Probe.call_without_memory(len(text), state_of(fed))
        assert type(info.value) is MemoryError
        assert capfd.readouterr().err == ""
        assert fed.to_json() == text

    def test_copies_share_nothing(self, case, fed):
        before = fed.to_json()
        copied = copy.deepcopy(fed)
        feed(case, copied, FED, MORE)
        assert fed.to_json() == before
        assert copied.entries_seen() == fed.entries_seen() + MORE

    def test_copies_inside_containers_keep_identity(self, case, fed):
        nested = {"detectors": [fed, fed]}
        copied = copy.deepcopy(nested)
        assert copied["detectors"][0] is copied["detectors"][1]
        assert copied["detectors"][0] is not fed
        assert copied["detectors"][0].to_json() == fed.to_json()

    def test_static_methods_ignore_the_instance(self, case, fed, tmp_path):
        other = case.make(3)
        before = other.to_json()
        path = tmp_path / "state.json"
        fed.save_json(path)
        assert other.from_json(fed.to_json()).to_json() == fed.to_json()
        assert other.load_json(path).to_json() == fed.to_json()
        assert other.to_json() == before


class TestRefusedStates:
    @pytest.mark.parametrize(
        "text, message",
        [
            ("", "EOF while parsing a value at line 1 column 0"),
            ("{", "EOF while parsing an object at line 1 column 1"),
            (b"\xff", "expected value at line 1 column 1"),
        ],
    )
    def test_from_json(self, case, text, message):
        raises_exactly(
            lambda: case.cls.from_json(text), ValueError, f"invalid {case.json_name} JSON: {message}"
        )

    def test_from_json_argument(self, case):
        raises_noted(lambda: case.cls.from_json(5), TypeError, STR_OR_BYTES_ERROR, "json")

    @pytest.mark.parametrize(
        "state, exception, message",
        [
            (b"{}", TypeError, "'bytes' object is not an instance of 'str'"),
            (None, TypeError, "'None' is not an instance of 'str'"),
        ],
    )
    def test_setstate_refused_types_change_nothing(self, case, fed, state, exception, message):
        before = fed.to_json()
        raises_noted(lambda: fed.__setstate__(state), exception, message, "state")
        assert fed.to_json() == before

    def test_setstate_refused_text_changes_nothing(self, case, fed):
        before = fed.to_json()
        other = case.make(5).to_json()
        prefix = f"invalid {case.json_name} JSON: "
        raises_exactly(
            lambda: fed.__setstate__("{"),
            ValueError,
            prefix + "EOF while parsing an object at line 1 column 1",
        )
        raises_exactly(
            lambda: fed.__setstate__(other[:-1]),
            ValueError,
            prefix + f"EOF while parsing an object at line 1 column {len(other) - 1}",
        )
        assert fed.to_json() == before
        assert fed.entries_seen() == FED


class ItemRaising:
    """A byte item whose conversion raises `exception`."""

    def __init__(self, exception):
        self.exception = exception

    def __index__(self):
        raise self.exception("from the item")


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit, MemoryError])
class TestInterruptsInConversions:
    """An interrupt, an exit or a MemoryError raised while an argument converts arrives as it is,
    with the parameter's note, whatever form the argument may take, and changes nothing."""

    def test_observation(self, case, fed, exception):
        write = getattr(fed, case.write)
        before = fed.to_json()

        def hook():
            raise exception("from the hook")

        args = case.hooked(case.observe(1), hook)
        raises_noted(lambda: write(*args), exception, "from the hook", first_parameter(write))
        assert fed.to_json() == before

    def test_from_json_byte_items(self, case, fed, exception):
        items = list(fed.to_json().encode())
        items[1] = ItemRaising(exception)
        raises_noted(lambda: case.cls.from_json(items), exception, "from the item", "json")


class TestFiles:
    def test_save_truncates(self, case, fed, tmp_path):
        path = tmp_path / "state.json"
        path.write_text("x" * 100000)
        fed.save_json(str(path))
        assert path.read_text() == fed.to_json()

    def test_fspath_objects(self, case, fed, tmp_path):
        class Where:
            def __fspath__(self):
                return str(tmp_path / "f.json")

        fed.save_json(Where())
        assert case.cls.load_json(Where()).to_json() == fed.to_json()

    def test_missing_file_and_folder(self, case, fed, tmp_path):
        message = f"I/O error: {os.strerror(2)} (os error 2)"
        raises_exactly(lambda: case.cls.load_json(tmp_path / "absent.json"), RuntimeError, message)
        raises_exactly(
            lambda: fed.save_json(tmp_path / "no" / "such.json"), RuntimeError, message
        )

    def test_nul_in_path(self, case, fed):
        for call in (lambda: case.cls.load_json("a\0b"), lambda: fed.save_json("a\0b")):
            raises_exactly(
                call, RuntimeError, "I/O error: file name contained an unexpected NUL byte"
            )

    @pytest.mark.parametrize(
        "content, message",
        [
            (b"", "EOF while parsing a value at line 1 column 0"),
            (b"{", "EOF while parsing an object at line 1 column 1"),
        ],
    )
    def test_unreadable_file(self, case, tmp_path, content, message):
        path = tmp_path / "bad.json"
        path.write_bytes(content)
        raises_exactly(
            lambda: case.cls.load_json(path), ValueError, f"invalid {case.json_name} JSON: {message}"
        )

    @pytest.mark.parametrize(
        "path, message",
        [
            (b"state.json", "'bytes' object is not an instance of 'str'"),
            (3, "expected str, bytes or os.PathLike object, not int"),
        ],
    )
    def test_refused_paths(self, case, fed, path, message):
        raises_noted(lambda: case.cls.load_json(path), TypeError, message, "path")
        raises_noted(lambda: fed.save_json(path), TypeError, message, "path")

    def test_longest_path_the_system_takes(self, case, fed, tmp_path):
        # PATH_MAX counts the terminating zero; every component is at most NAME_MAX long.
        length = os.pathconf(tmp_path, "PC_PATH_MAX") - 1
        name_max = os.pathconf(tmp_path, "PC_NAME_MAX")
        directory = str(tmp_path)
        while len(directory) < length - len("/x"):
            room = length - len("/x") - len(directory) - len("/")
            # Never leave room for a last component of no characters.
            part = room if room <= name_max else name_max - (room == name_max + 1)
            directory += "/" + "d" * part
            os.mkdir(directory)
        path = directory + "/x"
        assert len(path) == length
        for _ in range(2):
            fed.save_json(path)
            assert case.cls.load_json(path).to_json() == fed.to_json()
        assert os.listdir(directory) == ["x"]


class FifoCall(NamedTuple):
    """A save or load on a FIFO, whose open waits until the other end opens it too."""

    call: Callable[[], object]
    """The save or load."""
    other_end: Callable[[float], ContextManager]
    """The other end: a process that opens the FIFO once the given seconds have passed."""
    check: Callable[[object], bool]
    """Whether a result of the call, and what the other end got, are the right ones."""


def save_to_fifo(case, fed, fifo, tmp_path):
    copied = tmp_path / "copy.json"
    return FifoCall(
        lambda: fed.save_json(fifo),
        lambda seconds: later_process(seconds, "cat {} > {}", fifo, copied),
        lambda result: result is None and copied.read_text() == fed.to_json(),
    )


def load_from_fifo(case, fed, fifo, tmp_path):
    source = tmp_path / "source.json"
    source.write_text(fed.to_json())
    return FifoCall(
        lambda: case.cls.load_json(fifo),
        lambda seconds: later_process(seconds, "cat {} > {}", source, fifo),
        lambda result: result.to_json() == fed.to_json(),
    )


@pytest.fixture(params=[save_to_fifo, load_from_fifo], ids=["save", "load"])
def on_fifo(request, case, fed, tmp_path):
    """A FifoCall of the row's detector on the FIFO tmp_path / "pipe"."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    return request.param(case, fed, fifo, tmp_path)


class TestWaitingFiles:
    """A save or load waiting on a file lets the interpreter go on, and a signal gets through."""

    def test_other_threads_run_while_a_call_waits(self, on_fifo):
        with PauseMeter() as meter, on_fifo.other_end(1.0) as other_end:
            result = on_fifo.call()
            assert other_end.wait(10) == 0
        assert on_fifo.check(result)
        assert meter.longest < 0.5

    def test_interrupt_ends_a_waiting_call(self, on_fifo, tmp_path, sigint_raises):
        before = sorted(os.listdir(tmp_path))
        # The other end opens only long after the signal, so that a call the signal does not
        # reach ends instead of waiting for ever.
        with on_fifo.other_end(10), pytest.raises(KeyboardInterrupt):
            call_interrupted(on_fifo.call, 0.1)
        assert sorted(os.listdir(tmp_path)) == before
        assert stat.S_ISFIFO(os.stat(tmp_path / "pipe").st_mode)

    def test_call_goes_on_after_a_handler_that_returns(self, on_fifo):
        handled = []
        previous = signal.signal(signal.SIGINT, lambda signum, frame: handled.append(signum))
        try:
            with on_fifo.other_end(0.4) as other_end:
                result = call_interrupted(on_fifo.call, 0.1)
                assert other_end.wait(10) == 0
        finally:
            signal.signal(signal.SIGINT, previous)
        assert handled == [signal.SIGINT]
        assert on_fifo.check(result)


class Held:
    """Runs `method(*hooked arguments)` on a thread whose argument conversion waits in its hook
    until the context ends, so the call holds its guard meanwhile."""

    def __init__(self, case, method, i):
        self.entered = threading.Event()
        self.release = threading.Event()
        args = case.hooked(case.observe(i), self.wait)
        self.outcome = []
        self.thread = threading.Thread(target=lambda: self.outcome.append(method(*args)))

    def wait(self):
        self.entered.set()
        assert self.release.wait(10)

    def __enter__(self):
        self.thread.start()
        assert self.entered.wait(10)
        return self

    def __exit__(self, *exc):
        self.release.set()
        self.thread.join()


class TestGuard:
    def test_write_inside_the_conversion_of_a_write(self, case, fed):
        write = getattr(fed, case.write)
        inner = []

        def hook():
            try:
                write(*case.observe(0))
            except RuntimeError as error:
                inner.append(str(error))
                raise

        before = fed.to_json()
        args = case.hooked(case.observe(1), hook)
        exception, message = case.conversion_failure(RuntimeError, EXCLUSIVE_CONFLICT)
        raises_noted(lambda: write(*args), exception, message, first_parameter(write))
        assert inner == [EXCLUSIVE_CONFLICT]
        assert fed.to_json() == before

    def test_reads_inside_the_conversion_of_a_write_or_a_read(self, case, fed):
        read, write = getattr(fed, case.read), getattr(fed, case.write)
        seen = []

        def hook():
            try:
                seen.append(read(*case.observe(0)))
            except RuntimeError as error:
                seen.append(str(error))

        write(*case.hooked(case.observe(1), hook))
        assert seen == [SHARED_CONFLICT]
        assert fed.entries_seen() == FED + 1
        # A shared call inside a shared call is admitted.
        expected = read(*case.observe(0))
        assert read(*case.hooked(case.observe(2), hook)) == read(*case.observe(2))
        assert seen[-1] == expected

    def test_calls_during_a_write_on_another_thread(self, case, fed):
        text = fed.to_json()
        read, write = getattr(fed, case.read), getattr(fed, case.write)
        with Held(case, write, 1):
            for call in (
                lambda: read(*case.observe(2)),
                lambda: fed.entries_seen(),
                lambda: fed.to_json(),
                lambda: fed.__copy__(),
                lambda: repr(fed),
            ):
                raises_exactly(call, RuntimeError, SHARED_CONFLICT)
            for call in (lambda: write(*case.observe(2)), lambda: fed.__setstate__(text)):
                raises_exactly(call, RuntimeError, EXCLUSIVE_CONFLICT)
            # Binding comes before the guard.
            with pytest.raises(TypeError):
                read()
            # The static methods touch no instance.
            assert case.cls.from_json(text).entries_seen() == FED
        assert fed.entries_seen() == FED + 1

    def test_calls_during_a_read_on_another_thread(self, case, fed):
        read, write = getattr(fed, case.read), getattr(fed, case.write)
        expected = read(*case.observe(3))
        with Held(case, read, 3) as running:
            assert read(*case.observe(3)) == expected
            assert fed.entries_seen() == FED
            raises_exactly(lambda: write(*case.observe(2)), RuntimeError, EXCLUSIVE_CONFLICT)
        assert running.outcome == [expected]
        assert fed.entries_seen() == FED

    def test_writes_against_reads_fail_only_with_the_guard_texts(self, case):
        detector = case.make(4)
        read, write = getattr(detector, case.read), getattr(detector, case.write)
        errors, written = [], []

        def writing():
            for i in range(300):
                try:
                    write(*case.observe(i))
                    written.append(i)
                except RuntimeError as error:
                    errors.append(str(error))

        def reading():
            for i in range(300):
                try:
                    read(*case.observe(i))
                    detector.to_json()
                except RuntimeError as error:
                    errors.append(str(error))

        threads = [threading.Thread(target=writing)] + [
            threading.Thread(target=reading) for _ in range(3)
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert set(errors) <= {EXCLUSIVE_CONFLICT, SHARED_CONFLICT}
        assert detector.entries_seen() == len(written)


@pytest.fixture(params=DETECTORS + ["Probe"], ids=lambda row: row if row == "Probe" else row.id)
def any_class(request, testing_ext):
    """(class, a small instance) for each detector class and for the test-only class built on
    the same binding layer."""
    if request.param == "Probe":
        return testing_ext.Probe, testing_ext.Probe(2)
    return request.param.cls, request.param.make(1)


class TestType:
    def test_names_and_shape(self, case):
        cls = case.cls
        name = cls.__name__
        assert cls.__module__ == "ondrel.ondrel"
        assert cls.__qualname__ == name
        assert repr(cls) == f"<class 'ondrel.ondrel.{name}'>"
        assert cls.__mro__ == (cls, object)
        assert getattr(ondrel, name) is cls is getattr(ondrel.ondrel, name)
        assert name in ondrel.__all__
        assert isinstance(vars(cls)["from_json"], staticmethod)
        assert isinstance(vars(cls)["load_json"], staticmethod)

    def test_flags(self, any_class):
        cls, instance = any_class
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        with pytest.raises(AttributeError):
            instance.extra = 1
        assert not hasattr(instance, "__dict__")
        with pytest.raises(TypeError):
            weakref.ref(instance)
        assert str(instance) == repr(instance)


def parameter_names(names):
    """'a'; 'a' and 'b'; 'a', 'b', and 'c': the binding layer's list of missing names."""
    quoted = [f"'{name}'" for name in names]
    if len(quoted) <= 2:
        return " and ".join(quoted)
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


def binding_cases(cls, call_name, target):
    """(call, message) pairs that every binding refusal of `target` must give, from its text
    signature: missing arguments, one positional too many, an unknown keyword."""
    parameters = [p for p in inspect.signature(target).parameters.values() if p.name != "self"]
    required = [p.name for p in parameters if p.default is inspect.Parameter.empty]
    head = f"{cls.__name__}.{call_name}()"
    if not parameters:
        return [((1,), {}, f"{head} takes no arguments (1 given)")]
    count = len(parameters)
    shown = f"{count}" if len(required) == count else f"from {len(required)} to {count}"
    cases = [
        (
            (0,) * (count + 1),
            {},
            f"{head} takes {shown} positional arguments but {count + 1} were given",
        ),
        ((), {"not_a_parameter": 1}, f"{head} got an unexpected keyword argument 'not_a_parameter'"),
    ]
    if required:
        noun = "argument" if len(required) == 1 else "arguments"
        cases[1] = (
            (0,) * len(required),
            {"not_a_parameter": 1},
            f"{head} got an unexpected keyword argument 'not_a_parameter'",
        )
        cases.append(
            (
                (),
                {},
                f"{head} missing {len(required)} required positional {noun}: "
                + parameter_names(required),
            )
        )
    return cases


def documented_parameters(doc):
    """(name, optional, prose) of each parameter that a docstring's "Parameters" section lists,
    in its order: "name : type" or "name : type, optional", then the indented prose."""
    section = doc.split("Parameters\n----------\n", 1)[1]
    entries = []
    for line in section.splitlines():
        if line.startswith("    "):
            entries[-1][2].append(line.strip())
        elif line:
            name, kind = line.split(" : ")
            entries.append((name, kind.endswith(", optional"), []))
    return [(name, optional, " ".join(prose)) for name, optional, prose in entries]


def methods_of(cls):
    return [
        name
        for name, value in vars(cls).items()
        if type(value).__name__ in {"method_descriptor", "staticmethod"}
    ]


class TestSignatures:
    def test_every_method_has_its_signature_line(self, any_class):
        cls, _ = any_class
        # The interpreter takes a text signature only from a docstring that begins with the
        # method's own name and ends its first part with "--".
        for name in methods_of(cls):
            assert getattr(cls, name).__text_signature__ is not None, name
        assert cls.__text_signature__ is not None

    def test_signatures_are_what_the_methods_bind(self, any_class):
        cls, instance = any_class
        targets = [("__new__", cls, cls)] + [
            (name, getattr(cls, name), getattr(instance, name)) for name in methods_of(cls)
        ]
        for name, described, bound in targets:
            for args, kwargs, message in binding_cases(cls, name, described):
                raises_exactly(lambda: bound(*args, **kwargs), TypeError, message)

    def test_prose_gives_the_signature_and_its_defaults(self, case):
        # The signature's defaults are the configuration's; the prose states them again.
        signature = inspect.signature(case.cls).parameters
        documented = documented_parameters(case.cls.__doc__)
        assert [name for name, _, _ in documented] == list(signature)
        stated = 0
        for name, optional, prose in documented:
            default = signature[name].default
            assert optional == (default is not inspect.Parameter.empty), name
            found = re.search(r"\(default ([^,)\s]+)", prose)
            if found is None:
                continue
            stated += 1
            if isinstance(default, bool):
                assert found[1] == repr(default), name
            else:
                assert type(default)(found[1]) == default, name
        assert stated

    def test_documented_defaults_are_the_constructor_defaults(self, case):
        documented = {
            name: parameter.default
            for name, parameter in inspect.signature(case.cls).parameters.items()
            if parameter.default is not inspect.Parameter.empty and name != "seed"
        }
        assert documented
        implicit = case.cls(*case.new_args, seed=12)
        explicit = case.cls(*case.new_args, **documented, seed=12)
        assert explicit.to_json() == implicit.to_json()
        assert repr(explicit) == repr(implicit)
