"""Fixtures of the typed interface's tests: the stub of the extension module as the package
installs it, loaded as Python, and mypy run with the project's settings."""

import __future__
import os
import types
from pathlib import Path

import pytest
from stub_support import SETTINGS, run_module

import ondrel.ondrel


@pytest.fixture(scope="session")
def stub():
    """ondrel.pyi from beside the built extension, executed as a module of its own. Its
    annotations stay unevaluated until asked for, since they name classes defined further down."""
    path = Path(ondrel.ondrel.__file__).with_name("ondrel.pyi")
    code = compile(
        path.read_text(),
        str(path),
        "exec",
        flags=__future__.annotations.compiler_flag,
        dont_inherit=True,
    )
    module = types.ModuleType("ondrel_stub")
    exec(code, vars(module))
    return module


@pytest.fixture(scope="session")
def mypy(tmp_path_factory):
    """mypy with the project's settings over the given files. Its cache lives in the build
    directory, so that a leg's later runs skip reading the standard library's stubs again."""
    build = os.environ.get("ONDREL_TESTING_DIR")
    cache = Path(build) / "mypy-cache" if build else tmp_path_factory.mktemp("mypy-cache")

    def run(*files):
        return run_module("mypy", "--config-file", str(SETTINGS), "--cache-dir", str(cache), *files)

    return run
