"""The state-reader fuzzer: mutated real documents, one table of detector classes, one property.

For every document tried, the property is: `from_json` refuses it with a ValueError carrying the
class's "invalid … JSON: " prefix, or it reads; then the detector's `to_json` reads back and
writes the same text, the detector is rebuilt every other way (pickle.loads(pickle.dumps(d)),
copy.copy, copy.deepcopy, and `__setstate__` with its state on a fresh instance) into a detector
that writes that same text, a few updates and queries either succeed or raise one of the class's
documented errors, and the `to_json` written after them reads back, and rebuilds every way, into
the same text again. Anything else (another exception, the panic exception, a refusal without the
prefix, a text that no longer reads or reads into another state, a detector that does not rebuild
or rebuilds into another state, a crash or a sanitizer report) is a finding.

A class joins with one FuzzRow in ROWS. A row holds:
  - `cls`: the class;
  - `json_name`: the name in its reader's "invalid {} JSON: " prefix;
  - `seeds`: a function of no arguments returning the seed documents, `to_json` texts of small
    detectors built with a few configurations and fed reproducible streams, chosen so that
    together they hold every record kind of the class's document;
  - `fresh`: a function of no arguments returning a new small detector, whose `__setstate__`
    then takes the state of each detector read;
  - `reaches`: regular expressions that must each match at least one seed document, one per
    record kind the seeds are meant to reach (checked before fuzzing, so that a changed stream
    or writer cannot silently drop a kind from the corpus);
  - `steps`: a function (text, rng) returning the calls to make on a detector just read, as a
    list of (method name, positional arguments), where text is that detector's own `to_json`
    (to size its observations) and rng a random.Random;
  - `errors`: the documented errors of those calls, as (exception type, regular expression that
    the whole message must match);
  - `refusals` (optional): regular expressions of the whole messages of the reader's other
    documented refusals, ValueErrors without the prefix (a class whose reader re-checks its
    configuration with the constructor's messages lists them here);
  - `unallocatable` (optional): a function of a detector's `to_json` text, true when its calls
    would ask for more memory than any machine has. In the normal build that is a MemoryError,
    which `errors` then lists; under the sanitizer build (ONDREL_SANITIZE set, as scripts/test.sh
    and CI's sanitizer leg run it, the same switch as the allocation_failure marker) ASan ends
    the process there instead of throwing, so such a document is read and written back but
    not fed, and counted as left out.

Mutations, applied one to three at a time to a seed document parsed with its number texts kept:
numbers (boundary values of every numeric kind, neighbours, values beyond the 32-bit and 64-bit
ranges), indices (an integer replaced by another integer of the same document, or moved by
one), lengths (list elements dropped, repeated, swapped, lists emptied), nesting (a value
wrapped, unwrapped, replaced by another kind or by containers nested past the reader's
allowance), spliced members (a member's value taken from the same member of another seed
document, members dropped, repeated, swapped, added under unknown names, a record turned into
its array form), and then sometimes bytes (flipped, inserted, deleted, the text cut short).

Run on its own, with the staged package on PYTHONPATH as scripts/test.sh sets it up:
    python tests/fuzz/fuzz_harness.py --seconds 600 [--only Forest] [--seed N]
    python tests/fuzz/fuzz_harness.py --only Forest --seed N --case K --show   (one case again)
The suite runs a bounded run of every row (test_fuzz.py) whose length ONDREL_FUZZ_SECONDS sets.
"""

import argparse
import copy
import json
import os
import pickle
import random
import re
import sys
import time
from dataclasses import dataclass, field
from typing import Callable

import ondrel

# The sanitizer build (see FuzzRow.unallocatable).
SANITIZED = bool(os.environ.get("ONDREL_SANITIZE"))

# ---- the table ----


@dataclass(frozen=True)
class FuzzRow:
    """One detector class under fuzzing (see the module docstring)."""

    cls: type
    json_name: str
    seeds: Callable[[], list]
    fresh: Callable[[], object]
    reaches: tuple
    steps: Callable[[str, random.Random], list]
    errors: tuple
    refusals: tuple = ()
    unallocatable: Callable[[str], bool] | None = None

    @property
    def id(self):
        return self.cls.__name__

    @property
    def prefix(self):
        return f"invalid {self.json_name} JSON: "


def stream_point(rng, dim):
    """A point of a stream with repeats, signed zeros and a few far values."""
    kind = rng.randrange(8)
    if kind == 0:
        return [1.0] * dim
    if kind == 1:
        return [rng.choice((0.0, -0.0)) for _ in range(dim)]
    if kind == 2:
        return [rng.uniform(-1e6, 1e6) for _ in range(dim)]
    return [rng.randrange(16) * 0.25 - 1.5 for _ in range(dim)]


def fed(detector, observations):
    """`detector` after updates with each observation (a tuple of arguments)."""
    for args in observations:
        detector.update(*args)
    return detector


def forest_seeds():
    Forest = ondrel.Forest
    rng = random.Random(1)

    def points(n, dim):
        return [(stream_point(rng, dim),) for _ in range(n)]

    return [
        # Evictions: freed slots, free lists, released store rows; internal shingling.
        fed(Forest(2, shingle_size=2, num_trees=3, capacity=8, seed=1), points(90, 2)),
        # Repeated points (leaf masses above 1), a decay and an accept fraction of their own.
        fed(Forest(3, num_trees=2, capacity=4, time_decay=0.01, initial_accept_fraction=0.5,
                   seed=2), [([0.5, 0.5, 0.5],)] * 6 + points(30, 3)),
        # External shingling: whole shingles as points.
        fed(Forest(1, shingle_size=3, internal_shingling=False, num_trees=2, capacity=6, seed=3),
            points(40, 3)),
        # Unfed: empty trees and samplers, a zero store.
        Forest(2, num_trees=2, capacity=4, seed=4),
        # Two points, one tree: the smallest tree with an internal node.
        fed(Forest(1, num_trees=1, capacity=2, seed=5), [([0.5],), ([2.0],)]),
    ]


FOREST_CONFIG = re.compile(
    r'"config":\{"input_dim":(\d+),"shingle_size":(\d+),.*?"internal_shingling":(true|false)')

#: Longest observation made; a document may claim a larger one, which is then refused as a
#: dimension mismatch.
MAX_POINT = 64


def forest_steps(text, rng):
    match = FOREST_CONFIG.search(text)
    input_dim, shingle = int(match[1]), int(match[2])
    whole = input_dim * shingle
    update_len = min(input_dim if match[3] == "true" else whole, MAX_POINT)
    query_len = min(whole, MAX_POINT)

    def point(n):
        # Now and then a length that does not fit, which must be refused cleanly.
        return stream_point(rng, n + 1 if rng.random() < 0.05 else n)

    steps = []
    for _ in range(rng.randrange(1, 5)):
        steps.append((rng.choice(("update", "update_and_score")), (point(update_len),)))
    q = point(query_len)
    steps += [
        ("score", (point(update_len),)),
        ("displacement_score", (q,)),
        ("density", (q,)),
        ("attribution", (q,)),
        ("near_neighbors", (q, 3, rng.choice((0, 50, 100)))),
        ("impute", (q, [rng.randrange(max(query_len, 1))], 0.5)),
        ("extrapolate", (2,)),
        ("is_ready", ()),
        ("entries_seen", ()),
        ("num_trees", ()),
    ]
    return steps


def online_iforest_seeds():
    OnlineIForest = ondrel.OnlineIForest
    rng = random.Random(2)

    def points(n, dim):
        return [(stream_point(rng, dim),) for _ in range(n)]

    return [
        # A full window with evictions and trees grown several levels deep.
        fed(OnlineIForest(2, num_trees=3, window_size=12, max_leaf_samples=2, seed=1),
            points(60, 2)),
        # Repeated points: leaves that cannot be split.
        fed(OnlineIForest(3, num_trees=2, window_size=8, max_leaf_samples=1, seed=2),
            [([0.5, 0.5, 0.5],)] * 5 + points(10, 3)),
        # Unfed.
        OnlineIForest(1, num_trees=2, window_size=4, max_leaf_samples=2, seed=3),
    ]


OIF_CONFIG = re.compile(r'"config":\{"input_dim":(\d+)')


def online_iforest_steps(text, rng):
    dim = min(int(OIF_CONFIG.search(text)[1]), MAX_POINT)

    def point():
        return stream_point(rng, dim + 1 if rng.random() < 0.05 else dim)

    steps = [(rng.choice(("update", "update_and_score")), (point(),))
             for _ in range(rng.randrange(1, 5))]
    return steps + [("score", (point(),)), ("is_ready", ()), ("entries_seen", ()),
                    ("num_trees", ())]


def feature_event(rng):
    names = rng.sample(["user", "page", "ip", "agent", "ref"], rng.randrange(0, 4))
    if rng.random() < 0.3:
        names.append(f"rare{rng.randrange(100)}")
    return {name: rng.choice((0.0, -0.0, 1.0, rng.uniform(-1e6, 1e6))) for name in names}


def feature_sketch_seeds():
    FeatureSketch = ondrel.FeatureSketch
    rng = random.Random(3)

    def events(n):
        return [(feature_event(rng),) for _ in range(n)]

    def sketch(half_life, seed):
        return FeatureSketch(value_projection_dims=4, presence_projection_dims=4,
                             chains_per_ensemble=2, chain_depth=3, sketch_rows=2,
                             sketch_buckets=8, decay_half_life=half_life, seed=seed)

    return [fed(sketch(4, 1), events(40)), fed(sketch(64, 2), events(5)), sketch(8, 3)]


FS_PROJECTIONS = re.compile(r'"value_projection_dims":(\d+),"presence_projection_dims":(\d+)')


def feature_sketch_unallocatable(text):
    # Every update projects the event onto value_projection_dims and presence_projection_dims + 1
    # doubles. The seeds use 4 of each; the fuzzer's other integers are at most 256 or at least
    # 2^32 - 1, beyond any machine's memory, so the bound only has to lie between them.
    return any(int(v) > 2**24 for v in FS_PROJECTIONS.search(text).groups())


def feature_sketch_steps(text, rng):
    steps = [(rng.choice(("update", "update_and_score")), (feature_event(rng),))
             for _ in range(rng.randrange(1, 5))]
    return steps + [("score", (feature_event(rng),)), ("is_ready", ()), ("entries_seen", ())]


def mstream_record(rng, numeric_dim, categorical_dim, time):
    return (stream_point(rng, numeric_dim),
            [rng.randrange(-3, 5) for _ in range(categorical_dim)], time)


def mstream_seeds():
    MStream = ondrel.MStream
    rng = random.Random(4)

    def records(n, nd, cd):
        return [mstream_record(rng, nd, cd, 1 + k // 3) for k in range(n)]

    return [fed(MStream(2, 1, num_rows=2, num_buckets=4, seed=1), records(30, 2, 1)),
            fed(MStream(0, 2, num_rows=1, num_buckets=8, alpha=0.5, seed=2), records(10, 0, 2)),
            fed(MStream(3, 0, num_rows=2, num_buckets=2, seed=3), records(12, 3, 0)),
            MStream(1, 1, num_rows=2, num_buckets=4, seed=4)]


MSTREAM_CONFIG = re.compile(r'"config":\{"numeric_dim":(\d+),"categorical_dim":(\d+)')
MSTREAM_TIME = re.compile(r'"clock":\{"current_time":(\d+)')


def mstream_steps(text, rng):
    nd, cd = (min(int(v), MAX_POINT) for v in MSTREAM_CONFIG.search(text).groups())
    time = int(MSTREAM_TIME.search(text)[1]) if MSTREAM_TIME.search(text) else 1
    steps = []
    for _ in range(rng.randrange(1, 5)):
        time = min(max(1, time + rng.choice((0, 1, 1, 2, 100))), 2**64 - 1)
        steps.append((rng.choice(("update", "update_and_score", "update_and_score_detailed")),
                      mstream_record(rng, nd + (rng.random() < 0.05), cd, time)))
    record = mstream_record(rng, nd, cd, min(time + 1, 2**64 - 1))
    return steps + [("score", record), ("score_detailed", record), ("is_ready", ()),
                    ("entries_seen", ()), ("current_time", ())]


ROWS = [
    FuzzRow(
        cls=ondrel.Forest,
        json_name="forest",
        seeds=lambda: [f.to_json() for f in forest_seeds()],
        fresh=lambda: ondrel.Forest(1, num_trees=1, capacity=2, seed=6),
        reaches=(
            r'\{"Leaf":\{', r'\{"Internal":\{', r'"nodes":\[[^\]]*null', r'"free":\[\d',
            r'"free_list":\[\d', r'"Leaf":\{"point_idx":\d+,"mass":[2-9]',
            r'"root":18446744073709551615', r'"internal_shingling":false',
            r'"shingle_size":[2-9]',
        ),
        steps=forest_steps,
        errors=(
            (ValueError, r"dimension mismatch: expected \d+, got \d+"),
            (ValueError, r"extrapolation requires .*"),
            (RuntimeError, r"runtime error: (leaf mass is already 0|cannot delete from an empty "
                           r"tree)"),
            (RuntimeError, r"overflow: .*"),
            (RuntimeError, r"forest not ready: insufficient data"),
            (RuntimeError, r"index out of bounds: \d+"),
        ),
    ),
    FuzzRow(
        cls=ondrel.OnlineIForest,
        json_name="OnlineIForest",
        seeds=lambda: [f.to_json() for f in online_iforest_seeds()],
        fresh=lambda: ondrel.OnlineIForest(1, num_trees=1, window_size=2, max_leaf_samples=1,
                                           seed=4),
        reaches=(r'"split":null', r'"split":\{"dimension"', r'"window":\[\[', r'"window":\[\]'),
        steps=online_iforest_steps,
        errors=((ValueError, r"dimension mismatch: expected \d+, got \d+"),),
    ),
    FuzzRow(
        cls=ondrel.MStream,
        json_name="MStream",
        seeds=lambda: [m.to_json() for m in mstream_seeds()],
        fresh=lambda: ondrel.MStream(1, 0, num_rows=1, num_buckets=2, seed=5),
        reaches=(r'"numeric_dim":0', r'"categorical_dim":0', r'"count":\{"v":1'),
        steps=mstream_steps,
        errors=((ValueError, r"dimension mismatch: expected \d+, got \d+"),
                (ValueError, r"timestamps must be non-decreasing: previous=\d+, got=\d+"),
                (RuntimeError, r"overflow: .*")),
    ),
    FuzzRow(
        cls=ondrel.FeatureSketch,
        json_name="FeatureSketch",
        seeds=lambda: [f.to_json() for f in feature_sketch_seeds()],
        fresh=lambda: ondrel.FeatureSketch(1, 1, 1, 1, 1, 2, 1, seed=4),
        reaches=(r'"epoch":[1-9]', r'"value":[1-9]', r'"current_epoch":0'),
        steps=feature_sketch_steps,
        errors=((RuntimeError, r"overflow: FeatureSketch (epoch|entries_seen) overflow"),
                # The constructor takes projection sizes beyond memory, and so does the reader.
                (MemoryError, r".*")),
        refusals=(r"[a-z_]+ must be > 0", r"sketch_buckets must be >= 2",
                  r"[a-z_ *]+ must fit in usize", r"total FeatureSketch sketch cells must fit in usize",
                  r"presence_projection_dims plus the feature-count signal must fit in usize",
                  r"chain_depth is too large to keep chain bin widths positive"),
        unallocatable=feature_sketch_unallocatable,
    ),
]

# ---- documents as trees that keep their number texts ----


class Raw(str):
    """Text written into the document as it stands: a number's own digits, or any fragment."""


class Obj(list):
    """An object as its list of (name, value) members, so that repeats and order survive."""


def parse(text):
    return json.loads(text, parse_float=Raw, parse_int=Raw, object_pairs_hook=Obj)


def dump(value, out):
    if isinstance(value, Raw):
        out.append(value)
    elif isinstance(value, Obj):
        out.append("{")
        for k, (name, member) in enumerate(value):
            if k:
                out.append(",")
            out.append(json.dumps(name))
            out.append(":")
            dump(member, out)
        out.append("}")
    elif isinstance(value, list):
        out.append("[")
        for k, item in enumerate(value):
            if k:
                out.append(",")
            dump(item, out)
        out.append("]")
    else:
        out.append(json.dumps(value))


def text_of(value):
    out = []
    dump(value, out)
    return "".join(out)


def children(node):
    if isinstance(node, Obj):
        return [member for _, member in node]
    if isinstance(node, list):
        return node
    return []


def get_at(node, path):
    for k in path:
        node = children(node)[k]
    return node


def set_at(node, path, value):
    """A copy of `node` with the value at `path` replaced; only the containers on the path are
    copied."""
    if not path:
        return value
    k, rest = path[0], path[1:]
    if isinstance(node, Obj):
        copy = Obj(node)
        name, member = copy[k]
        copy[k] = (name, set_at(member, rest, value))
    else:
        copy = list(node)
        copy[k] = set_at(node[k], rest, value)
    return copy


def is_integer(text):
    return isinstance(text, Raw) and re.fullmatch(r"-?\d+", text) is not None


@dataclass
class Seed:
    """A seed document, parsed, with the paths of its parts by kind."""

    tree: object
    numbers: list = field(default_factory=list)
    integers: list = field(default_factory=list)
    lists: list = field(default_factory=list)
    objects: list = field(default_factory=list)
    everything: list = field(default_factory=list)

    @classmethod
    def of(cls, text):
        seed = cls(parse(text))
        stack = [((), seed.tree)]
        while stack:
            path, node = stack.pop()
            seed.everything.append(path)
            if isinstance(node, Raw):
                seed.numbers.append(path)
                if is_integer(node):
                    seed.integers.append(path)
            elif isinstance(node, Obj):
                seed.objects.append(path)
            elif isinstance(node, list):
                seed.lists.append(path)
            stack.extend((path + (k,), child) for k, child in enumerate(children(node)))
        return seed


class Corpus:
    """The seed documents of one row, and what mutations draw from across them."""

    def __init__(self, texts):
        self.texts = texts
        self.seeds = [Seed.of(t) for t in texts]
        self.integers = sorted({get_at(s.tree, p) for s in self.seeds for p in s.integers})
        self.members = {}
        for s in self.seeds:
            for path in s.objects:
                for name, value in get_at(s.tree, path):
                    self.members.setdefault(name, []).append(value)


# ---- mutations ----

BOUNDARIES = [
    "0", "1", "2", "-1", "-0", "-0.0", "0.5", "1.0", "255", "256", "4294967295", "4294967296",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808",
    "-9223372036854775809", "18446744073709551614", "18446744073709551615",
    "18446744073709551616", "1e39", "-1e39", "3.4028235e38", "-3.4028235e38", "3.4028236e38",
    "1.7976931348623157e308", "-1.7976931348623157e308", "1e308", "1e309", "1e-45", "1e-46",
    "5e-324", "1e-400", "1e400", "123456789012345678901234567890", "0.1", "1e-7", "2.5e15",
]
OTHER_KINDS = ["null", "true", "false", '""', '"Leaf"', '"Internal"', "[]", "{}", '{"Leaf":5}',
               "[null]", '{"v":1,"dim":[0,0],"data":[]}']


def mutate_number(seed, corpus, tree, rng):
    path = rng.choice(seed.numbers)
    was = get_at(tree, path)
    if not isinstance(was, Raw):
        return tree  # an earlier mutation put something else here
    choice = rng.randrange(4)
    if choice == 0 or not re.fullmatch(r"-?[\d.eE+-]+", was):
        new = rng.choice(BOUNDARIES)
    elif choice == 1:
        factor = rng.choice(("-1", "2", "1e10", "1e30", "1e38", "-1e38", "1e-30", "0.5"))
        try:
            new = repr(float(was) * float(factor))
        except OverflowError:
            new = "1e400"
        new = new.replace("inf", "1e400").replace("nan", "0")
    else:
        new = was + rng.choice(("0", "1", "9", ".5", "e1", "e-1", "e38", "e300"))
        if re.fullmatch(r"-?\d+", was):
            new = str(int(was) + rng.choice((-1, 1, 2, -2)))
    return set_at(tree, path, Raw(new))


def mutate_index(seed, corpus, tree, rng):
    path = rng.choice(seed.integers or seed.numbers)
    if rng.random() < 0.6:
        new = rng.choice(corpus.integers)
    else:
        try:
            new = str(int(get_at(tree, path)) + rng.choice((-1, 1)))
        except ValueError:
            new = "0"
    return set_at(tree, path, Raw(new))


def mutate_length(seed, corpus, tree, rng):
    path = rng.choice(seed.lists)
    items = get_at(tree, path)
    if not isinstance(items, list) or isinstance(items, Obj):
        return tree  # an earlier mutation put something else here
    items = list(items)
    choice = rng.randrange(5)
    if choice == 0 and items:
        del items[rng.randrange(len(items))]
    elif choice == 1 and items:
        items.insert(rng.randrange(len(items) + 1), rng.choice(items))
    elif choice == 2 and len(items) > 1:
        a, b = rng.sample(range(len(items)), 2)
        items[a], items[b] = items[b], items[a]
    elif choice == 3:
        items = items[: rng.randrange(len(items) + 1)]
    else:
        items.append(rng.choice(items) if items else Raw("0"))
    return set_at(tree, path, items)


def mutate_nesting(seed, corpus, tree, rng):
    path = rng.choice(seed.everything)
    was = get_at(tree, path)
    choice = rng.randrange(5)
    if choice == 0:
        new = [was]
    elif choice == 1:
        new = Obj([(rng.choice(("Leaf", "Internal", "v", "x")), was)])
    elif choice == 2 and children(was):
        new = rng.choice(children(was))
    elif choice == 3:
        depth = rng.choice((126, 127, 128, 129, 200))
        new = Raw("[" * depth + "]" * depth)
    else:
        new = Raw(rng.choice(OTHER_KINDS))
    return set_at(tree, path, new)


def mutate_member(seed, corpus, tree, rng):
    path = rng.choice(seed.objects)
    members = get_at(tree, path)
    if not isinstance(members, Obj) or not members:
        return tree  # an earlier mutation put something else here
    members = Obj(members)
    k = rng.randrange(len(members))
    name, value = members[k]
    choice = rng.randrange(7)
    if choice <= 1:
        members[k] = (name, rng.choice(corpus.members[name]))
    elif choice == 2:
        del members[k]
    elif choice == 3:
        members.insert(rng.randrange(len(members) + 1), (name, value))
    elif choice == 4 and len(members) > 1:
        j = rng.randrange(len(members))
        members[k], members[j] = (name, members[j][1]), (members[j][0], value)
    elif choice == 5:
        members.insert(k, (rng.choice(("comment", "x", "Leaf", "")), value))
    else:
        return set_at(tree, path, [member for _, member in members])
    return set_at(tree, path, members)


def mutate_bytes(text, rng):
    data = bytearray(text.encode())
    at = rng.randrange(len(data) + 1)
    choice = rng.randrange(5)
    if choice == 0 and at < len(data):
        data[at] ^= 1 << rng.randrange(8)
    elif choice == 1:
        data[at:at] = bytes([rng.choice(b'{}[],:"0-.e\\ \x00\xff\xc3' + bytes([rng.randrange(256)]))])
    elif choice == 2:
        del data[at:at + rng.randrange(1, 16)]
    elif choice == 3:
        del data[at:]
    else:
        start = rng.randrange(len(data) + 1)
        data[at:at] = data[start:start + rng.randrange(1, 32)]
    return bytes(data)


TREE_MUTATIONS = [mutate_number, mutate_index, mutate_length, mutate_nesting, mutate_member]


def mutated(corpus, rng):
    """A mutated document: str, or bytes after a byte mutation."""
    seed = rng.choice(corpus.seeds)
    tree = seed.tree
    for _ in range(rng.randrange(1, 4)):
        try:
            tree = rng.choice(TREE_MUTATIONS)(seed, corpus, tree, rng)
        except (IndexError, KeyError, TypeError, ValueError):
            pass  # an earlier mutation moved what this one's path named
    text = text_of(tree)
    if rng.random() < 0.15:
        return mutate_bytes(text, rng)
    return text


# ---- the property ----


class Finding(Exception):
    """A document that breaks the property."""


def documented(row, error):
    return any(isinstance(error, kind) and re.fullmatch(pattern, str(error), re.S)
               for kind, pattern in row.errors)


def reads_back(row, text, when):
    try:
        again = row.cls.from_json(text)
    except ValueError as error:
        raise Finding(f"the to_json text {when} does not read back: {error}") from None
    if again.to_json() != text:
        raise Finding(f"the to_json text {when} reads into a state that writes another text")


def set_on_fresh(row, detector):
    fresh = row.fresh()
    fresh.__setstate__(detector.__getstate__())
    return fresh


#: The ways besides from_json in which a detector is made again from its state.
REBUILDS = (
    ("pickle", lambda row, detector: pickle.loads(pickle.dumps(detector))),
    ("copy.copy", lambda row, detector: copy.copy(detector)),
    ("copy.deepcopy", lambda row, detector: copy.deepcopy(detector)),
    ("__setstate__ on a fresh instance", set_on_fresh),
)


def rebuilds(row, detector, text, when):
    """Every rebuild of `detector`, whose to_json is `text`, writes `text` again."""
    for how, rebuild in REBUILDS:
        try:
            again = rebuild(row, detector)
        except Exception as error:
            raise Finding(f"the detector {when}, rebuilt by {how}, raised "
                          f"{type(error).__name__}: {error}") from None
        if again.to_json() != text:
            raise Finding(f"the detector {when}, rebuilt by {how}, writes another text")


def check(row, document, rng):
    """'refused' or 'read' for a document that keeps the property; raises Finding otherwise."""
    try:
        detector = row.cls.from_json(document)
    except ValueError as error:
        text = str(error)
        if text.startswith(row.prefix) or any(re.fullmatch(p, text) for p in row.refusals):
            return "refused"
        raise Finding(f"refused without the class's prefix: {error!r}") from None
    first = detector.to_json()
    reads_back(row, first, "after reading")
    rebuilds(row, detector, first, "after reading")
    if SANITIZED and row.unallocatable is not None and row.unallocatable(first):
        return "left out"
    for name, args in row.steps(first, rng):
        try:
            getattr(detector, name)(*args)
        except Exception as error:
            if not documented(row, error):
                raise Finding(f"{name}{args!r} raised {type(error).__name__}: {error}") from None
    last = detector.to_json()
    reads_back(row, last, "after updates and queries")
    rebuilds(row, detector, last, "after updates and queries")
    return "read"


def case_rng(row, seed, case):
    return random.Random(f"{row.id}:{seed}:{case}")


def corpus_of(row):
    texts = row.seeds()
    for pattern in row.reaches:
        if not any(re.search(pattern, t) for t in texts):
            raise AssertionError(f"{row.id}: no seed document matches {pattern!r}")
    for text in texts:
        if check(row, text, random.Random(0)) != "read":
            raise AssertionError(f"{row.id}: a seed document is refused")
    return Corpus(texts)


@dataclass
class Outcome:
    """What a run tried."""

    tried: int = 0
    refused: int = 0
    read: int = 0
    left_out: int = 0


def run(row, seconds, seed, corpus=None, on_finding=None):
    """Cases seed:0, seed:1, ... of `row` for about `seconds`; a Finding is passed to
    on_finding(case, document, finding) or raised."""
    corpus = corpus or corpus_of(row)
    outcome = Outcome()
    end = time.monotonic() + seconds
    case = 0
    while time.monotonic() < end:
        rng = case_rng(row, seed, case)
        document = mutated(corpus, rng)
        try:
            kind = check(row, document, rng)
        except BaseException as error:  # the panic exception derives from BaseException
            if isinstance(error, KeyboardInterrupt):
                raise
            finding = error if isinstance(error, Finding) else Finding(
                f"{type(error).__name__}: {error}")
            if on_finding is None:
                raise finding
            on_finding(case, document, finding)
            kind = "finding"
        outcome.tried += 1
        if kind == "refused":
            outcome.refused += 1
        elif kind == "read":
            outcome.read += 1
        elif kind == "left out":
            outcome.left_out += 1
        case += 1
    return outcome


def replay(row, seed, case):
    """The document of one case and the result of checking it again."""
    corpus = corpus_of(row)
    rng = case_rng(row, seed, case)
    document = mutated(corpus, rng)
    try:
        return document, check(row, document, rng)
    except Finding as finding:
        return document, f"finding: {finding}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="per row")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--only", default=None, help="a class name")
    parser.add_argument("--case", type=int, default=None, help="replay one case")
    parser.add_argument("--show", action="store_true", help="print the replayed document")
    parser.add_argument("--keep-going", action="store_true", help="record findings, go on")
    options = parser.parse_args(argv)
    seed = options.seed if options.seed is not None else random.randrange(2**32)
    rows = [r for r in ROWS if options.only in (None, r.id)]
    if options.case is not None:
        for row in rows:
            document, result = replay(row, seed, options.case)
            if options.show:
                print(document if isinstance(document, str) else document.decode("latin-1"))
            print(f"{row.id} seed {seed} case {options.case}: {result}")
        return 0
    status = 0
    for row in rows:
        findings = []

        def record(case, document, finding):
            findings.append((case, str(finding)))
            print(f"{row.id} seed {seed} case {case}: {finding}", flush=True)

        outcome = run(row, options.seconds, seed, on_finding=record if options.keep_going else None)
        print(f"{row.id}: seed {seed}, {outcome.tried} documents tried, {outcome.refused} "
              f"refused, {outcome.read} read, {outcome.left_out} left out, {len(findings)} "
              "findings", flush=True)
        status |= bool(findings)
    return status


if __name__ == "__main__":
    sys.exit(main())
