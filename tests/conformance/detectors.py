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


def hooked_first(args, hook):
    """`args` with its first argument (a sequence) read through a HookedSequence."""
    return (HookedSequence(args[0], hook),) + tuple(args[1:])


DETECTORS = [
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
]
