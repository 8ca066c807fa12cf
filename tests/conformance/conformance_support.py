"""Helpers of the conformance suite: feeding a row's detector, and the check that a rebuilt
detector continues exactly like its source."""

FED = 90
"""Observations a fed detector has learned: past every class's warm-up at the table's sizes."""

MORE = 40
"""Observations fed to a source and its rebuilt copy side by side."""


def feed(case, detector, start, count):
    """Feeds observations start .. start + count - 1 through the row's writing method; returns what
    each call returned."""
    write = getattr(detector, case.write)
    return [write(*case.observe(i)) for i in range(start, start + count)]


def readings(case, detector, start, count):
    """What the row's reading method returns for observations start .. start + count - 1."""
    read = getattr(detector, case.read)
    return [read(*case.observe(i)) for i in range(start, start + count)]


def continues_like(case, source, rebuilt):
    """Asserts that `rebuilt` is a separate detector holding the state of `source`, and that both
    read, learn and write exactly the same from here on."""
    assert type(rebuilt) is case.cls
    assert rebuilt is not source
    assert rebuilt.to_json() == source.to_json()
    assert repr(rebuilt) == repr(source)
    assert readings(case, rebuilt, FED, MORE) == readings(case, source, FED, MORE)
    assert feed(case, rebuilt, FED, MORE) == feed(case, source, FED, MORE)
    assert readings(case, rebuilt, 0, MORE) == readings(case, source, 0, MORE)
    assert rebuilt.to_json() == source.to_json()
