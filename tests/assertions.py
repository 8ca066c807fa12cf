"""Exact exception checks shared by the test groups."""

import pytest


def raises_noted(call, exception, message, parameter):
    """Asserts that call() raises exactly `exception` with `message` and the parameter's note."""
    with pytest.raises(exception) as info:
        call()
    assert type(info.value) is exception
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{parameter}'"]
    return info.value


def raises_exactly(call, exception, message):
    """Asserts that call() raises exactly `exception` with `message` and no note."""
    with pytest.raises(exception) as info:
        call()
    assert type(info.value) is exception
    assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")
    return info.value
