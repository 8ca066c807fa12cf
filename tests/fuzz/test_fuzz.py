"""A bounded run of the state-reader fuzzer over every row of its table (fuzz_harness.py).

ONDREL_FUZZ_SECONDS sets the length of each row's run (5 seconds when unset; CI runs one leg
longer) and ONDREL_FUZZ_SEED its seed (random when unset); a finding names both, with the case
number that replays it, and keeps the document in the test's temporary directory."""

import os
import random

import pytest

from fuzz_harness import ROWS, Finding, corpus_of, run

SECONDS = float(os.environ.get("ONDREL_FUZZ_SECONDS", "5"))


@pytest.mark.parametrize("row", ROWS, ids=lambda row: row.id)
def test_mutated_documents_keep_the_property(row, tmp_path, record_testsuite_property):
    seed = int(os.environ.get("ONDREL_FUZZ_SEED", random.randrange(2**32)))
    corpus = corpus_of(row)

    def found(case, document, finding):
        where = tmp_path / f"{row.id}-{seed}-{case}.json"
        where.write_bytes(document.encode() if isinstance(document, str) else document)
        raise Finding(
            f"{row.id}, seed {seed}, case {case}: {finding}\n"
            f"document: {where}\n"
            f"again: python tests/fuzz/fuzz_harness.py --only {row.id} --seed {seed} "
            f"--case {case}"
        )

    outcome = run(row, SECONDS, seed, corpus=corpus, on_finding=found)
    record_testsuite_property(f"fuzz documents {row.id}", outcome.tried)
    print(f"{row.id}: seed {seed}, {outcome.tried} documents, {outcome.read} read")
    assert outcome.read > 0 and outcome.refused > 0


class Fake:
    """A stand-in class whose reader and writer misbehave as `fault` says."""

    fault = None

    def __init__(self, text):
        self.text = text

    @classmethod
    def from_json(cls, text):
        if text == "refuse" or (cls.fault == "unreadable" and text == "written"):
            raise ValueError({"bare": "no", "listed": "a listed refusal"}.get(
                cls.fault, "invalid fake JSON: no"))
        return cls(text)

    def to_json(self):
        return "written" if self.fault == "unreadable" else self.text

    def poke(self):
        if self.fault == "undocumented":
            raise KeyError("x")
        if self.fault == "panic":
            raise BaseException("internal failure")
        raise RuntimeError("documented")


@pytest.mark.parametrize(
    "fault, text, finding",
    [
        (None, "refuse", None),
        (None, "fine", None),
        ("bare", "refuse", "refused without the class's prefix: ValueError('no')"),
        ("listed", "refuse", None),
        ("unreadable", "fine",
         "the to_json text after reading does not read back: invalid fake JSON: no"),
        ("undocumented", "fine", "poke() raised KeyError: 'x'"),
        ("panic", "fine", "BaseException: internal failure"),
    ],
)
def test_the_property_catches_each_kind_of_fault(monkeypatch, fault, text, finding):
    from fuzz_harness import FuzzRow, check

    monkeypatch.setattr(Fake, "fault", fault)
    row = FuzzRow(cls=Fake, json_name="fake", seeds=lambda: [], reaches=(),
                  steps=lambda text, rng: [("poke", ())],
                  errors=((RuntimeError, "documented"),), refusals=("a listed refusal",))
    try:
        check(row, text, random.Random(0))
    except Finding as error:
        assert str(error) == finding
    except BaseException as error:
        assert f"{type(error).__name__}: {error}" == finding
    else:
        assert finding is None
