"""The `feature` argument: pairs and dicts, their equivalence whatever the order, preparation
(duplicates, finiteness, compression, name order), the enum error of everything else, and a dict
changed while it is read."""

import json
import math
import threading

import pytest

import ondrel
from assertions import raises_noted
from featuresketch_support import SMALL, events

FeatureSketch = ondrel.FeatureSketch

ENUM_HEAD = "failed to extract enum KeyValueLike ('Pairs | Dict')"


def enum_message(pairs_cause, dict_cause):
    return (
        f"{ENUM_HEAD}\n"
        "- variant Pairs (Pairs): TypeError: failed to extract field KeyValueLike::Pairs.0, "
        f"caused by {pairs_cause}\n"
        "- variant Dict (Dict): TypeError: failed to extract field KeyValueLike::Dict.0, "
        f"caused by {dict_cause}"
    )


def not_a(type_name, required):
    return f"TypeError: '{type_name}' object is not an instance of '{required}'"


class Tuple2(tuple):
    pass


class Dict2(dict):
    pass


class Name(str):
    pass


class Number:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class Index:
    def __index__(self):
        return 7


@pytest.fixture
def learned():
    """A detector that has learned a stream, so scores tell events apart."""
    detector = FeatureSketch(**SMALL, seed=2)
    for event in events(80, seed=4):
        detector.update(event)
    return detector


class TestForms:
    def test_pairs_and_dicts_give_the_same_scores_in_any_order(self, learned):
        for event in events(20, seed=8):
            items = list(event.items())
            expected = learned.score(event)
            assert expected != learned.score({})
            for form in (items, items[::-1], tuple(items), dict(reversed(items)), Dict2(items)):
                assert learned.score(form) == expected

    def test_pairs_and_dicts_learn_the_same_state(self):
        stream = events(50, seed=6)
        as_dicts = FeatureSketch(**SMALL, seed=1)
        as_pairs = FeatureSketch(**SMALL, seed=1)
        for event in stream:
            as_dicts.update(event)
            as_pairs.update(sorted(event.items(), reverse=True))
        assert as_dicts.to_json() == as_pairs.to_json()

    def test_duplicates_are_summed(self, learned):
        assert learned.score([("a", 1.0), ("a", 2.0)]) == learned.score({"a": 3.0})
        assert learned.score([("a", 1.0), ("b", 4.0), ("a", 2.0)]) == learned.score(
            {"b": 4.0, "a": 3.0}
        )

    def test_values_are_compressed_and_signs_kept(self, learned):
        # asinh is odd, so an event and its negation land in mirrored bins: both are scored,
        # and learning one leaves the other unlearned.
        detector = FeatureSketch(**SMALL, seed=2)
        detector.update({"a": 10.0})
        assert detector.score({"a": 10.0}) == 0.0
        assert detector.score({"a": -10.0}) > 0.0

    @pytest.mark.parametrize(
        "event, same",
        [
            ([("a", 2)], {"a": 2.0}),
            ([("a", True)], {"a": 1.0}),
            ([("a", Number(2.5))], {"a": 2.5}),
            ([("a", Index())], {"a": 7.0}),
            ([Tuple2(("a", 1.0))], {"a": 1.0}),
            ([(Name("a"), 1.0)], {"a": 1.0}),
            ({Name("a"): 1}, {"a": 1.0}),
            (range(0), {}),
            ((), {}),
        ],
    )
    def test_accepted_items(self, learned, event, same):
        assert learned.score(event) == learned.score(same)

    def test_names_are_bytes_and_case_matters(self, learned):
        assert learned.score({"Page": 1.0}) != learned.score({"page": 1.0})
        assert learned.score({"é": 1.0}) == learned.score([("é", 1.0)])

    def test_empty_event(self):
        detector = FeatureSketch(**SMALL, seed=3)
        detector.update({})
        assert detector.score([]) == 0.0
        assert detector.score({"a": 1.0}) > 0.0


class TestRefused:
    @pytest.mark.parametrize(
        "event, pairs_cause, dict_cause",
        [
            (5, not_a("int", "Sequence"), not_a("int", "dict")),
            (None, "TypeError: 'None' is not an instance of 'Sequence'",
             "TypeError: 'None' is not an instance of 'dict'"),
            ("ab", "TypeError: 'str' object cannot be converted to a list", not_a("str", "dict")),
            ({("a", 1.0)}, not_a("set", "Sequence"), not_a("set", "dict")),
            ([["a", 1.0]], not_a("list", "tuple"), not_a("list", "dict")),
            ([("a", 1.0, 2.0)],
             "ValueError: expected tuple of length 2, but got tuple of length 3",
             not_a("list", "dict")),
            ([()], "ValueError: expected tuple of length 2, but got tuple of length 0",
             not_a("list", "dict")),
            ([(1, 1.0)], not_a("int", "str"), not_a("list", "dict")),
            ([("a", "1.0")], "TypeError: must be real number, not str", not_a("list", "dict")),
            ([("a", None)], "TypeError: must be real number, not NoneType",
             not_a("list", "dict")),
            ({1: 1.0}, not_a("dict", "Sequence"), not_a("int", "str")),
            ({"a": "x"}, not_a("dict", "Sequence"), "TypeError: must be real number, not str"),
            ((x for x in [("a", 1.0)]), not_a("generator", "Sequence"),
             not_a("generator", "dict")),
        ],
    )
    @pytest.mark.parametrize("method", ["update", "score", "update_and_score"])
    def test_enum_error(self, fresh, event, pairs_cause, dict_cause, method):
        before = fresh.to_json()
        raises_noted(
            lambda: getattr(fresh, method)(event),
            TypeError,
            enum_message(pairs_cause, dict_cause),
            "feature",
        )
        assert fresh.to_json() == before

    def test_error_raised_while_iterating(self, fresh):
        class Broken:
            def __len__(self):
                raise OSError("no length")

            def __getitem__(self, index):
                if index == 1:
                    raise KeyError("boom")
                return ("a", 1.0)

        raises_noted(
            lambda: fresh.score(Broken()),
            TypeError,
            enum_message("KeyError: 'boom'", not_a(Broken.__qualname__, "dict")),
            "feature",
        )


class Raising:
    """A value whose conversion raises `exception`."""

    def __init__(self, exception):
        self.exception = exception

    def __float__(self):
        raise self.exception("from the value")


class TestPassedThrough:
    """Exceptions that are no sign of a form that does not fit arrive as they are."""

    @pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit, MemoryError])
    @pytest.mark.parametrize(
        "event",
        [
            lambda value: {"a": 1.0, "b": value},
            lambda value: [("a", 1.0), ("b", value)],
        ],
        ids=["dict", "pairs"],
    )
    @pytest.mark.parametrize("method", ["update", "score", "update_and_score"])
    def test_interrupts_and_memory_errors(self, fresh, exception, event, method):
        before = fresh.to_json()
        raises_noted(
            lambda: getattr(fresh, method)(event(Raising(exception))),
            exception,
            "from the value",
            "feature",
        )
        assert fresh.to_json() == before

    def test_other_errors_keep_the_enum_text(self, fresh):
        raises_noted(
            lambda: fresh.update([("a", Raising(ValueError))]),
            TypeError,
            enum_message("ValueError: from the value", not_a("list", "dict")),
            "feature",
        )


class TestDictChangedWhileRead:
    @pytest.mark.parametrize(
        "change, message",
        [
            (lambda d: d.__setitem__("z", 1.0), "dictionary changed size during iteration"),
            (lambda d: d.pop("a"), "dictionary changed size during iteration"),
            (lambda d: (d.pop("a"), d.__setitem__("z", 1.0)),
             "dictionary keys changed during iteration"),
        ],
    )
    def test_a_value_that_changes_its_dict(self, fresh, change, message):
        event = {}

        class Changing:
            def __float__(self):
                change(event)
                return 1.0

        event.update({"a": Changing(), "b": 2.0, "c": 3.0})
        before = fresh.to_json()
        with pytest.raises(RuntimeError) as info:
            fresh.update(event)
        assert type(info.value) is RuntimeError
        assert str(info.value) == message
        assert info.value.__notes__ == ["while processing 'feature'"]
        assert fresh.to_json() == before
        # The detector is usable afterwards.
        fresh.update({"a": 1.0})
        assert fresh.entries_seen() == 1

    def test_a_value_that_changes_a_value(self, fresh):
        event = {}

        class Changing:
            def __float__(self):
                event["b"] = 5.0
                return 1.0

        event.update({"a": Changing(), "b": 2.0})
        assert fresh.score(event) == fresh.score({"a": 1.0, "b": 5.0})

    def test_another_thread_changing_the_dict(self):
        detector = FeatureSketch(**SMALL, seed=1)
        shared = {f"f{i}": float(i) for i in range(50)}
        stop = threading.Event()
        outcomes = set()

        def changing():
            i = 0
            while not stop.is_set():
                shared[f"g{i % 7}"] = 1.0
                shared.pop(f"g{(i + 3) % 7}", None)
                i += 1

        thread = threading.Thread(target=changing)
        thread.start()
        try:
            for _ in range(300):
                try:
                    detector.score(shared)
                    outcomes.add("scored")
                except RuntimeError as error:  # the dict changed while it was read
                    assert type(error) is RuntimeError
                    assert str(error) in {
                        "dictionary changed size during iteration",
                        "dictionary keys changed during iteration",
                    }
                    outcomes.add("changed")
        finally:
            stop.set()
            thread.join()
        assert outcomes
