"""The module frame: import, public names, re-execution, and the shape of the class types."""

import importlib.util
import os
import subprocess
import sys
import sysconfig
import weakref

import pytest

import ondrel
import ondrel.ondrel


def test_package_reexports_extension():
    assert ondrel.__version__ == "0.5.2"
    assert ondrel.ondrel.__version__ == "0.5.2"


def test_all_lists_public_names_in_order():
    # Each detector adds its class name here, before "__version__", in the order
    # FeatureSketch, MStream, OnlineIForest, Forest, as its binding lands.
    expected = ["FeatureSketch", "MStream", "OnlineIForest", "Forest", "__version__"]
    assert ondrel.ondrel.__all__ == expected
    assert ondrel.__all__ == expected


def test_extension_module_definition():
    module = ondrel.ondrel
    assert module.__name__ == "ondrel.ondrel"
    assert module.__doc__ == ""
    public = {name for name in vars(module) if not name.startswith("__")}
    assert public == set(module.__all__) - {"__version__"}


def _exec_again(module):
    """Executes the module definition of an already imported extension into a new module."""
    spec = importlib.util.spec_from_file_location(module.__name__, module.__file__)
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    return fresh


def test_module_definition_executes_again_with_same_content():
    fresh = _exec_again(ondrel.ondrel)
    assert fresh is not ondrel.ondrel
    assert fresh.__all__ == ondrel.ondrel.__all__
    assert fresh.__version__ == "0.5.2"


def test_executing_again_gives_the_same_types(testing_ext):
    fresh = _exec_again(testing_ext)
    assert fresh is not testing_ext
    assert fresh.Probe is testing_ext.Probe


@pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded interpreter"
)
def test_import_keeps_the_interpreter_lock_off():
    assert ondrel.__version__
    assert sys._is_gil_enabled() is False


SUBINTERPRETER_IMPORT = """
import sys
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
code = "import sys; sys.path[:0] = %r\\ntry:\\n    import ondrel\\nexcept ImportError as error:\\n    print(error)\\nelse:\\n    print('imported')\\n" % (sys.path,)
for shares_the_lock in (True, False):
    if hasattr(interpreters, "exec"):
        made = interpreters.create("legacy" if shares_the_lock else "isolated")
        assert interpreters.exec(made, code) is None
    else:
        made = interpreters.create(isolated=not shares_the_lock)
        interpreters.run_string(made, code)
    interpreters.destroy(made)
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="the module slot exists from 3.12 on")
def test_subinterpreters_are_refused():
    # The types are made once per process: a second interpreter, even one sharing the lock,
    # must not be handed the first one's type objects. Run apart, so a fault cannot take the
    # suite down with it.
    if importlib.util.find_spec("_interpreters") is None and (
        importlib.util.find_spec("_xxsubinterpreters") is None
    ):
        pytest.skip("no subinterpreter module in this interpreter")
    done = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER_IMPORT],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "PYTHONWARNINGS": "ignore"},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "module ondrel.ondrel does not support loading in subinterpreters"
    ] * 2


class TestClassType:
    """The type builder, seen through the test class that it builds."""

    def test_names(self, testing_ext):
        probe_type = testing_ext.Probe
        assert probe_type.__module__ == "_ondrel_testing"
        assert probe_type.__name__ == "Probe"
        assert probe_type.__qualname__ == "Probe"
        assert repr(probe_type) == "<class '_ondrel_testing.Probe'>"
        assert probe_type.__mro__ == (probe_type, object)

    def test_docstrings_carry_text_signatures(self, testing_ext):
        probe_type = testing_ext.Probe
        assert probe_type.__text_signature__ == "(dim, start=0)"
        assert probe_type.__doc__ == "A class that drives the ondrel binding layer in tests."
        assert probe_type.update.__text_signature__ == "($self, point)"
        assert probe_type.update.__doc__ == "Stores `point` and counts the update."
        assert probe_type.from_values.__text_signature__ == "(values)"
        assert probe_type.counter.__text_signature__ == "($self)"

    def test_cannot_be_subclassed(self, testing_ext):
        with pytest.raises(TypeError) as info:
            type("Sub", (testing_ext.Probe,), {})
        assert str(info.value) == "type '_ondrel_testing.Probe' is not an acceptable base type"

    def test_no_instance_dict_and_no_weak_references(self, testing_ext):
        probe = testing_ext.Probe(1)
        with pytest.raises(AttributeError):
            probe.extra = 1
        assert not hasattr(probe, "__dict__")
        with pytest.raises(TypeError):
            weakref.ref(probe)

    def test_no_argument_methods_refuse_arguments(self, testing_ext):
        with pytest.raises(TypeError) as info:
            testing_ext.Probe(1).counter(1)
        assert str(info.value) == "Probe.counter() takes no arguments (1 given)"

    def test_static_methods_ignore_the_instance(self, testing_ext):
        probe = testing_ext.Probe(5)
        made = probe.from_values([1.0, 2.0])
        assert type(made) is testing_ext.Probe
        assert made.values() == [1.0, 2.0]
        assert probe.values() == [0.0] * 5
