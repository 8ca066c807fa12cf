"""mypy, with the project's strict settings, over code that uses the package as it is staged (so
also its py.typed marker): the examples, and the argument forms of this folder."""

import importlib.util

from stub_support import ROOT


def test_examples_type_check(mypy):
    examples = sorted((ROOT / "examples").glob("*.py"))
    assert examples
    done = mypy(*map(str, examples))
    assert done.returncode == 0, done.stdout + done.stderr


def test_argument_forms_type_check(mypy):
    forms = ["test_argument_forms.py"]
    if importlib.util.find_spec("numpy") is not None:
        forms.append("test_numpy_forms.py")
    done = mypy(*(str(ROOT / "tests" / "stub" / name) for name in forms))
    assert done.returncode == 0, done.stdout + done.stderr
