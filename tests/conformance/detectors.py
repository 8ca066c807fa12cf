"""The table of detector classes that the conformance suite checks alike.

A class joins the suite with one DetectorCase row in DETECTORS; every check of
test_conformance.py then runs on it. A row says how to build a small seeded detector, what its
observations are, and which of its methods read and write."""

import random
from dataclasses import dataclass
from typing import Callable

import ondrel


@dataclass(frozen=True)
class DetectorCase:
    """One detector class as the conformance suite drives it."""

    cls: type
    """The class."""
    make: Callable[[int], object]
    """A small detector built from the given seed, never fed."""
    observe: Callable[[int], tuple]
    """The positional arguments of observation i of a reproducible stream."""
    hooked: Callable[[tuple, Callable[[], None]], tuple]
    """The same observation's arguments, whose conversion calls hook() once before any of its
    values is read (so a test can re-enter the detector, or hold a call in its conversion)."""
    json_name: str
    """The name in the reader's "invalid {} JSON: " prefix."""
    read: str = "score"
    """A method under the shared guard taking one observation."""
    write: str = "update"
    """A method under the exclusive guard taking one observation."""
    new_args: tuple = ()
    """The constructor's required arguments, for the default checks."""
    conversion_failure: Callable[[type, str], tuple] = lambda exception, message: (
        exception,
        message,
    )
    """(type, message) with which an exception raised inside the hooked argument's conversion
    reaches the caller: unchanged, unless the class reads that argument as one of several forms
    and reports why each form failed."""

    @property
    def id(self):
        return self.cls.__name__


class HookedSequence:
    """A sequence of `values` that calls `hook()` once, when its items are first read (by index
    or iteration; its length is only a size hint to the conversions, whose errors they drop)."""

    def __init__(self, values, hook):
        self.values = list(values)
        self.hook = hook
        self.called = False

    def _touch(self):
        if not self.called:
            self.called = True
            self.hook()

    def __len__(self):
        return len(self.values)

    def __getitem__(self, index):
        self._touch()
        return self.values[index]

    def __iter__(self):
        self._touch()
        return iter(self.values)


def gaussian_point(i, dim, seed):
    """Point i of a reproducible stream of `dim` values around a slowly moving centre."""
    rng = random.Random(seed * 1_000_003 + i)
    return [rng.gauss(i / 50.0, 1.0) for _ in range(dim)]


def feature_event(i, seed):
    """Event i of a reproducible stream of sparse feature events: a few recurring features with
    values, now and then a rare one; even events as a dict, odd ones as (name, value) pairs."""
    rng = random.Random(seed * 1_000_003 + i)
    names = rng.sample(["user", "page", "ip", "agent", "ref", "lang"], 3)
    if rng.random() < 0.2:
        names.append(f"rare{rng.randrange(1000)}")
    event = {name: rng.gauss(1.0, 0.5) for name in names}
    return event if i % 2 == 0 else list(event.items())


def hooked_feature(args, hook):
    """The event as a sequence of pairs read through a HookedSequence."""
    event = args[0]
    pairs = list(event.items()) if isinstance(event, dict) else event
    return (HookedSequence(pairs, hook),)


def feature_conversion_failure(exception, message):
    """The KeyValueLike error of a hooked event: its pairs form failed with the hook's exception,
    its dict form because a HookedSequence is no dict."""
    return TypeError, (
        "failed to extract enum KeyValueLike ('Pairs | Dict')\n"
        "- variant Pairs (Pairs): TypeError: failed to extract field KeyValueLike::Pairs.0, "
        f"caused by {exception.__name__}: {message}\n"
        "- variant Dict (Dict): TypeError: failed to extract field KeyValueLike::Dict.0, "
        "caused by TypeError: 'HookedSequence' object is not an instance of 'dict'"
    )


def hooked_first(args, hook):
    """`args` with its first argument (a sequence) read through a HookedSequence."""
    return (HookedSequence(args[0], hook),) + tuple(args[1:])


DETECTORS = [
    DetectorCase(
        cls=ondrel.FeatureSketch,
        make=lambda seed: ondrel.FeatureSketch(
            value_projection_dims=8,
            presence_projection_dims=8,
            chains_per_ensemble=4,
            chain_depth=4,
            sketch_rows=2,
            sketch_buckets=64,
            decay_half_life=64,
            seed=seed,
        ),
        observe=lambda i: (feature_event(i, seed=1),),
        hooked=hooked_feature,
        json_name="FeatureSketch",
        conversion_failure=feature_conversion_failure,
    ),
    DetectorCase(
        cls=ondrel.Forest,
        make=lambda seed: ondrel.Forest(3, shingle_size=2, num_trees=8, capacity=24, seed=seed),
        observe=lambda i: (gaussian_point(i, 3, seed=1),),
        hooked=hooked_first,
        json_name="forest",
        new_args=(3,),
    ),
    DetectorCase(
        cls=ondrel.OnlineIForest,
        make=lambda seed: ondrel.OnlineIForest(
            3, num_trees=6, window_size=40, max_leaf_samples=4, seed=seed
        ),
        observe=lambda i: (gaussian_point(i, 3, seed=2),),
        hooked=hooked_first,
        json_name="OnlineIForest",
        new_args=(3,),
    ),
    DetectorCase(
        cls=ondrel.MStream,
        make=lambda seed: ondrel.MStream(2, 1, num_buckets=64, seed=seed),
        # One timestamp for every observation: the suite reads early observations again after
        # later ones were learned, which an advancing clock refuses as going back in time.
        observe=lambda i: (gaussian_point(i, 2, seed=3), [i % 5], 7),
        hooked=hooked_first,
        json_name="MStream",
        new_args=(2, 1),
    ),
]
