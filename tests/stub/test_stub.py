"""The stub of the extension module against the built module: mypy's stubtest for every name,
parameter, default, method kind and finality; here, what stubtest leaves out (the pickling
methods, the module's constants) and the return types, which only calling the module shows."""

import inspect
import types
import typing

import pytest
from mypy.stubtest import IGNORABLE_CLASS_DUNDERS
from stub_support import SETTINGS, conforms, run_module

import ondrel
import ondrel.ondrel

CLASSES = [name for name in ondrel.ondrel.__all__ if isinstance(getattr(ondrel.ondrel, name), type)]


def test_stubtest_finds_no_difference():
    done = run_module("mypy.stubtest", "ondrel", "--mypy-config-file", str(SETTINGS))
    assert done.returncode == 0, done.stdout + done.stderr


def own_methods(cls):
    kinds = (staticmethod, types.FunctionType, types.MethodDescriptorType)
    return {name for name, value in vars(cls).items() if isinstance(value, kinds)}


def parameters_after_self(method):
    """Name, kind and default of each parameter but the instance's own."""
    listed = list(inspect.signature(method).parameters.values())[1:]
    return [(parameter.name, parameter.kind, parameter.default) for parameter in listed]


@pytest.mark.parametrize("name", CLASSES)
def test_pickling_methods_match(stub, name):
    runtime, typed = getattr(ondrel.ondrel, name), getattr(stub, name)
    assert own_methods(runtime) >= {"to_json", "from_json", "__getstate__"}
    left_out = own_methods(runtime) & IGNORABLE_CLASS_DUNDERS
    assert own_methods(typed) & IGNORABLE_CLASS_DUNDERS == left_out
    for method in sorted(left_out):
        expected = parameters_after_self(getattr(runtime, method))
        assert parameters_after_self(getattr(typed, method)) == expected, method


def test_module_constants_match(stub):
    assert stub.__all__ == ondrel.ondrel.__all__ == ondrel.__all__
    hints = typing.get_type_hints(stub)
    constants = {name for name in hints if not name.startswith("_") or name.endswith("__")}
    # stubtest reads no __version__, in the stub or in the module.
    assert "__version__" in constants
    for constant in constants:
        assert conforms(getattr(ondrel.ondrel, constant), hints[constant]), constant


# Per class: a small detector, and observation i of a stream for it, by parameter name.
STREAMS = {
    "FeatureSketch": (
        lambda: ondrel.FeatureSketch(sketch_buckets=64, seed=1),
        lambda i: {"feature": {"a": i % 5, "b": 2.5}},
    ),
    "MStream": (
        lambda: ondrel.MStream(2, 1, num_buckets=64, seed=1),
        lambda i: {"numeric": [i % 5, 2.5], "categorical": [i % 3], "timestamp": 1 + i},
    ),
    "OnlineIForest": (
        lambda: ondrel.OnlineIForest(2, num_trees=4, window_size=64, max_leaf_samples=4, seed=1),
        lambda i: {"point": [i % 5, 2.5]},
    ),
    "Forest": (
        lambda: ondrel.Forest(2, shingle_size=2, num_trees=4, capacity=32, seed=1),
        lambda i: {"point": [i % 5, 2.5], "missing": [1], "look_ahead": 2},
    ),
}
# Arguments of one method beyond or instead of its class's: impute takes a whole shingle, and
# near_neighbors visits every branch of so small a forest only at a low percentile.
OWN_ARGUMENTS = {
    ("Forest", "impute"): {"point": [1.0, 2.5, 3.0, 2.5]},
    ("Forest", "near_neighbors"): {"percentile": 0},
}


def pick(arguments, function):
    """The arguments without a default in `function`'s signature, taken by name."""
    listed = inspect.signature(function).parameters.values()
    required = [p.name for p in listed if p.default is p.empty and p.name != "self"]
    return {name: arguments[name] for name in required}


@pytest.mark.parametrize("name", CLASSES)
def test_every_method_returns_its_stub_type(stub, name, tmp_path):
    make, observe = STREAMS[name]
    typed = getattr(stub, name)
    detector = make()
    for i in range(40):
        detector.update(**pick(observe(i), typed.update))
    path = tmp_path / "state.json"
    detector.save_json(str(path))
    state = detector.to_json()
    arguments = {**observe(40), "json": state, "state": state, "path": str(path), "memo": {}}
    # The stub's classes stand for the module's, whose instances the methods return.
    names = {**vars(stub), **{cls: getattr(ondrel.ondrel, cls) for cls in CLASSES}}
    wrong = []
    for method, value in vars(typed).items():
        if not isinstance(value, (staticmethod, types.FunctionType)):
            continue
        function = getattr(typed, method)
        if method == "__new__":
            result = make()
        else:
            given = pick(arguments, function) | OWN_ARGUMENTS.get((name, method), {})
            result = getattr(detector, method)(**given)
        hint = typing.get_type_hints(function, globalns=names)["return"]
        if not conforms(result, hint):
            wrong.append((method, result, hint))
    assert wrong == []
