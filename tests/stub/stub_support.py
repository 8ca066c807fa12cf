"""Helpers of the typed interface's tests: mypy's tools on the interpreter under test, and whether
a value is of a type the stub writes."""

import subprocess
import sys
import types
import typing
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SETTINGS = ROOT / "pyproject.toml"


def run_module(module, *arguments):
    """`python -m module arguments` on the interpreter under test, from the repository root; it
    finds the package where the suite staged it. Returns the finished process."""
    return subprocess.run(
        [sys.executable, "-m", module, *arguments],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=600,
    )


def conforms(value, hint):
    """Whether `value` is of the type `hint` that the stub writes: exactly, for a plain class (a
    bool is no int here), and item by item for lists, tuples and TypedDicts."""
    origin, arguments = typing.get_origin(hint), typing.get_args(hint)
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, alternative) for alternative in arguments)
    if origin is list:
        # An empty list would prove nothing about its items, so the tests' calls return some.
        return type(value) is list and value != [] and all(conforms(v, arguments[0]) for v in value)
    if origin is tuple:
        return (
            type(value) is tuple
            and len(value) == len(arguments)
            and all(map(conforms, value, arguments))
        )
    if typing.is_typeddict(hint):
        fields = typing.get_type_hints(hint)
        return (
            type(value) is dict
            and set(value) == set(fields)
            and all(conforms(value[key], field) for key, field in fields.items())
        )
    return type(value) is hint
