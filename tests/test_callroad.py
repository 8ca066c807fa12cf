"""The call road through the test class: argument binding, guards, detaching, failures and the
Python exceptions of detector errors."""

import copy
import sys
import sysconfig
import threading
import time

import pytest

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.fixture
def probe(testing_ext):
    return testing_ext.Probe(4)


def wait_until(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.001)


class HeldInThread:
    """Runs a probe's hold method in a thread until released by the context's end."""

    def __init__(self, probe, method, seconds=1.0):
        self.probe = probe
        self.thread = threading.Thread(target=getattr(probe, method), args=(seconds,))

    def __enter__(self):
        self.thread.start()
        # The holder is in place once the probe refuses an exclusive request (one that changes
        # nothing when it succeeds).
        def held():
            try:
                self.probe.hold_exclusive(0)
            except RuntimeError:
                return True
            return False

        wait_until(held)
        return self

    def __exit__(self, *exc):
        self.thread.join()


BINDING_CASES = [
    (lambda p: p.one(), "Probe.one() missing 1 required positional argument: 'x'"),
    (lambda p: p.one(1, 2), "Probe.one() takes 1 positional arguments but 2 were given"),
    (lambda p: p.one(1, 2, 3), "Probe.one() takes 1 positional arguments but 3 were given"),
    (
        lambda p: p.optional(1, 2, 3, 4),
        "Probe.optional() takes from 1 to 3 positional arguments but 4 were given",
    ),
    (lambda p: p.three(1), "Probe.three() missing 2 required positional arguments: 'b' and 'c'"),
    (
        lambda p: p.three(),
        "Probe.three() missing 3 required positional arguments: 'a', 'b', and 'c'",
    ),
    (lambda p: p.three(b=1), "Probe.three() missing 2 required positional arguments: 'a' and 'c'"),
    (lambda p: p.optional(b=1), "Probe.optional() missing 1 required positional argument: 'a'"),
    (lambda p: p.one(1, x=2), "Probe.one() got multiple values for argument 'x'"),
    (lambda p: p.one(y=2), "Probe.one() got an unexpected keyword argument 'y'"),
    (lambda p: p.one(y=1, z=2), "Probe.one() got an unexpected keyword argument 'y'"),
    (lambda p: p.one(**{"\udc80": 1}), "Probe.one() got an unexpected keyword argument '\udc80'"),
    (lambda p: p.one(**{"x\udc80": 1}), "Probe.one() got an unexpected keyword argument 'x\udc80'"),
    (lambda p: type(p)(), "Probe.__new__() missing 1 required positional argument: 'dim'"),
    (
        lambda p: type(p)(1, 2, 3),
        "Probe.__new__() takes from 1 to 2 positional arguments but 3 were given",
    ),
    (lambda p: type(p)(1, dim=2), "Probe.__new__() got multiple values for argument 'dim'"),
    (lambda p: type(p)(1, size=2), "Probe.__new__() got an unexpected keyword argument 'size'"),
    (
        lambda p: type(p).from_values(),
        "Probe.from_values() missing 1 required positional argument: 'values'",
    ),
]


@pytest.mark.parametrize("call, message", BINDING_CASES)
def test_binding_messages(probe, call, message):
    with pytest.raises(TypeError) as info:
        call(probe)
    assert str(info.value) == message


def test_keywords_bind_by_name(probe, testing_ext):
    assert probe.three(c=3, a=1, b=2) == (1, 2, 3)
    assert probe.optional(1, c=3) == {"a": 1, "c": 3}
    assert probe.optional(a=1) == {"a": 1}
    assert repr(testing_ext.Probe(start=5, dim=2)) == "Probe(dim=2, counter=5)"


def test_constructor_reads_a_keyword_dictionary_once(testing_ext):
    class Key(str):
        """A keyword name that the binder must compare by its text."""

    made = testing_ext.Probe(**{Key("dim"): 3})
    assert repr(made) == "Probe(dim=3, counter=0)"


def test_repr_and_str(probe):
    assert repr(probe) == "Probe(dim=4, counter=0)"
    assert str(probe) == "Probe(dim=4, counter=0)"


class TestGuard:
    def test_iteration_calling_an_exclusive_method_meets_the_exclusive_guard(self, probe):
        inner = []

        class Reentrant:
            def __len__(self):
                return 4

            def __getitem__(self, index):
                if index == 0:
                    try:
                        probe.update([1.0] * 4)
                    except RuntimeError as error:
                        inner.append(str(error))
                        raise
                if index >= 4:
                    raise IndexError
                return 1.0

        with pytest.raises(RuntimeError) as info:
            probe.update(Reentrant())
        assert inner == ["Already borrowed"]
        assert str(info.value) == "Already borrowed"
        assert info.value.__notes__ == ["while processing 'point'"]
        assert probe.counter() == 0

    def test_iteration_calling_a_shared_method_inside_an_exclusive_one(self, probe):
        seen = []

        def points():
            try:
                probe.counter()
            except RuntimeError as error:
                seen.append(str(error))
            yield from [1.0, 2.0, 3.0, 4.0]

        class Sequence:
            def __len__(self):
                return 4

            def __getitem__(self, index):
                raise AssertionError("iterated through __iter__")

            def __iter__(self):
                return points()

        probe.update(Sequence())
        assert seen == ["Already mutably borrowed"]
        assert probe.values() == [1.0, 2.0, 3.0, 4.0]

    def test_shared_methods_nest_and_exclusive_inside_shared_fails(self, probe):
        seen = []

        class Sequence:
            def __len__(self):
                return 4

            def __getitem__(self, index):
                if index >= 4:
                    raise IndexError
                if index == 0:
                    seen.append(probe.dot([0.0] * 4))
                    try:
                        probe.update([0.0] * 4)
                    except RuntimeError as error:
                        seen.append(str(error))
                return 1.0

        assert probe.dot(Sequence()) == 0.0
        assert seen == [0.0, "Already borrowed"]

    def test_conflicts_with_another_thread(self, probe):
        with HeldInThread(probe, "hold_exclusive"):
            with pytest.raises(RuntimeError) as info:
                probe.counter()
            assert str(info.value) == "Already mutably borrowed"
            with pytest.raises(RuntimeError) as info:
                probe.update([1.0] * 4)
            assert str(info.value) == "Already borrowed"
            # Binding comes before the guard, conversion after it.
            with pytest.raises(TypeError) as info:
                probe.dot()
            assert str(info.value) == "Probe.dot() missing 1 required positional argument: 'point'"
            with pytest.raises(RuntimeError) as info:
                probe.dot("not a point")
            assert str(info.value) == "Already mutably borrowed"
        probe.update([1.0] * 4)
        assert probe.counter() == 1

    def test_shared_holders_run_side_by_side(self, probe):
        with HeldInThread(probe, "hold_shared"):
            assert probe.dot([1.0] * 4) == 0.0
            assert probe.counter() == 0
            with pytest.raises(RuntimeError) as info:
                probe.hold_exclusive(0)
            assert str(info.value) == "Already borrowed"

    def test_many_threads_on_one_instance(self, probe):
        updated = [0] * 6
        errors = []

        def work(index):
            for _ in range(300):
                try:
                    if index % 2:
                        probe.update([float(index)] * 4)
                        updated[index] += 1
                    else:
                        probe.dot([1.0] * 4)
                except RuntimeError as error:
                    errors.append(str(error))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert set(errors) <= {"Already borrowed", "Already mutably borrowed"}
        # Exclusive holders never overlapped: no update of the counter was lost.
        assert probe.counter() == sum(updated)
        # Every update may have met a reader; then the initial values are still there.
        written = [[1.0] * 4, [3.0] * 4, [5.0] * 4] if sum(updated) else [[0.0] * 4]
        assert probe.values() in written


def test_detached_calls_let_other_threads_run(probe):
    # Each call sleeps 0.4 s detached; had it kept the thread attached under the interpreter
    # lock, the two would take 0.8 s one after the other.
    threads = [threading.Thread(target=probe.hold_shared, args=(0.4,)) for _ in range(2)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert time.perf_counter() - start < 0.7


@pytest.mark.parametrize(
    "dim, attached",
    [
        # A probe's computation is expected to take a microsecond per stored value: short for
        # one value, long for 1024. With the GIL only the long one leaves the interpreter;
        # without it both do.
        (1, not FREE_THREADED),
        (1024, False),
    ],
)
def test_a_computation_leaves_the_interpreter_where_its_work_is_long(testing_ext, dim, attached):
    assert testing_ext.Probe(dim).computed_attached() is attached


class TestInternalFailure:
    def test_is_not_an_exception(self, probe):
        with pytest.raises(BaseException) as info:
            try:
                probe.fail_check()
            except Exception:  # noqa: BLE001 - the point: this must not catch it
                pytest.fail("caught by except Exception")
        panic = type(info.value)
        assert panic.__module__ == "ondrel"
        assert panic.__qualname__ == "InternalFailure"
        assert panic.__bases__ == (BaseException,)
        assert panic.__doc__.startswith("Raised when the internal code of the ondrel module fails.")
        assert "SystemExit" in panic.__doc__
        assert info.value.args == ("probe invariant violated on purpose",)

    def test_report_goes_to_stderr(self, probe, capfd):
        with pytest.raises(BaseException):
            probe.fail_check()
        err = capfd.readouterr().err
        assert "probe_py.cpp:" in err
        assert "probe invariant violated on purpose" in err
        assert "thread" in err

    def test_instance_is_usable_afterwards(self, probe):
        for failing in (probe.fail_check, probe.fail_detached, probe.throw_unknown):
            with pytest.raises(BaseException) as info:
                failing()
            assert not isinstance(info.value, Exception)
        probe.update([1.0, 2.0, 3.0, 4.0])
        assert probe.counter() == 1

    def test_detached_failure(self, probe):
        with pytest.raises(BaseException) as info:
            probe.fail_detached()
        assert info.value.args == ("probe invariant violated while detached",)

    def test_unknown_cpp_exception_gets_the_generic_message(self, probe):
        with pytest.raises(BaseException) as info:
            probe.throw_unknown()
        assert type(info.value).__qualname__ == "InternalFailure"
        assert info.value.args == (
            "internal failure in the ondrel module (unexpected C++ exception)",
        )

    def test_allocation_failure_is_memory_error(self, probe):
        with pytest.raises(MemoryError):
            probe.throw_bad_alloc()

    def test_panic_from_called_python_code_stays_a_panic(self, probe, capfd):
        with pytest.raises(BaseException) as info:
            probe.call(lambda: probe.fail_check())
        assert type(info.value).__qualname__ == "InternalFailure"
        assert info.value.args == ("probe invariant violated on purpose",)
        err = capfd.readouterr().err
        assert "raised by Python code it called" in err
        assert "Traceback" in err

    def test_ordinary_errors_from_called_code_pass(self, probe):
        with pytest.raises(ZeroDivisionError):
            probe.call(lambda: 1 / 0)
        assert probe.call(lambda: 7) == 7

    def test_failure_without_error_is_system_error(self, probe):
        with pytest.raises(SystemError) as info:
            probe.null_result()
        assert str(info.value) == "attempted to fetch exception but none was set"


RESULT_KINDS = ["str", "bytes", "int", "float", "list", "dict", "dict item", "tuple", "instance"]


@pytest.mark.parametrize("kind", RESULT_KINDS)
def test_a_result_that_memory_does_not_suffice_for_is_a_memory_error(testing_ext, kind, capfd):
    # Running out of memory breaks no invariant of the module: the interpreter's own error
    # stands, not the panic exception, and nothing is reported.
    with pytest.raises(BaseException) as info:
        testing_ext.Probe.build_without_memory(kind)
    assert type(info.value) is MemoryError
    assert capfd.readouterr().err == ""


def test_a_result_that_fails_otherwise_is_an_internal_failure(testing_ext, monkeypatch):
    # Text that is no UTF-8 breaks an invariant; the interpreter's error is shown as unraisable.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(BaseException) as info:
        testing_ext.Probe.invalid_text()
    assert type(info.value).__qualname__ == "InternalFailure"
    assert info.value.args == ("failed to create a Python str",)
    assert [report.exc_type for report in unraisable] == [UnicodeDecodeError]


ERROR_KINDS = [
    (0, ValueError, "input_dim must be > 0"),
    (1, ValueError, "dimension mismatch: expected 4, got 3"),
    (2, RuntimeError, "forest not ready: insufficient data"),
    (3, RuntimeError, "index out of bounds: 7"),
    (4, RuntimeError, "overflow: FeatureSketch epoch overflow"),
    (5, RuntimeError, "runtime error: failed to serialize forest: x"),
    (6, RuntimeError, "I/O error: file name contained an unexpected NUL byte"),
]


@pytest.mark.parametrize("kind, exception, message", ERROR_KINDS)
def test_detector_errors_become_exceptions(probe, kind, exception, message):
    with pytest.raises(Exception) as info:
        probe.raise_error(kind)
    assert type(info.value) is exception
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_detector_error_from_a_computation(probe):
    with pytest.raises(ValueError) as info:
        probe.dot([1.0])
    assert str(info.value) == "dimension mismatch: expected 4, got 1"
    with pytest.raises(ValueError) as info:
        type(probe)(2000)
    assert str(info.value) == "dim must be <= 1024"


class TestNewInstances:
    def test_copies_share_nothing(self, probe):
        probe.update([1.0, 2.0, 3.0, 4.0])
        shallow = copy.copy(probe)
        deep = copy.deepcopy(probe)
        for made in (shallow, deep):
            assert type(made) is type(probe)
            assert made is not probe
            assert made.values() == probe.values()
        shallow.update([5.0] * 4)
        assert probe.values() == [1.0, 2.0, 3.0, 4.0]
        assert shallow.counter() == 2 and deep.counter() == 1

    def test_new_instance_guard_starts_free(self, probe):
        with HeldInThread(probe, "hold_exclusive", seconds=0.3):
            pass
        made = type(probe).from_values([1.0])
        made.update([2.0])
        assert made.values() == [2.0]


@pytest.mark.skipif(FREE_THREADED, reason="reference counts are not exact under free threading")
def test_calls_keep_reference_counts(probe):
    item = float("1.25")
    other = object()
    size = 10**30
    probe_type = type(probe)

    def calls():
        probe.one(other)
        probe.three(other, item, other)
        probe.optional(other, c=item)
        probe.to_point([item, item])
        probe_type(3, start=2)
        copy.copy(probe)
        for failing in (
            lambda: probe.to_point([other]),
            lambda: probe.one(other, x=other),
            lambda: probe_type(size),
            lambda: probe.to_u64(size),
        ):
            try:
                failing()
            except (TypeError, OverflowError):
                pass

    calls()
    before = [sys.getrefcount(x) for x in (item, other, size, probe_type, probe)]
    for _ in range(100):
        calls()
    assert [sys.getrefcount(x) for x in (item, other, size, probe_type, probe)] == before
