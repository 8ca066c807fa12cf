"""Forest state invariants, checked on the JSON document after seeded streams.

The checker parses `to_json()` and verifies, independently of the C++ code, the relations that
every document the forest writes must satisfy: configuration copies, list lengths, the row
allocator's bookkeeping, reference counts against sampler slots, sampler heaps, and per tree the
arena's shape, masses, exact boxes with their 32-bit `range_sum`, and the routing of every held
point to its own leaf.
"""

import json
import math
import random
import struct
from collections import Counter

import pytest

import ondrel

NONE = 18446744073709551615


def f32(x):
    """x rounded to the nearest 32-bit float."""
    return struct.unpack("f", struct.pack("f", x))[0]


def same(a, b):
    """Equality that tells -0.0 from 0.0 (neither side is ever NaN here)."""
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


def order_key(x):
    """The order of the boxes' minimum and maximum: numeric, with -0.0 below 0.0."""
    return (x, math.copysign(1.0, x))


def nan_min(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return a if order_key(a) < order_key(b) else b


def nan_max(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return a if order_key(a) > order_key(b) else b


def range_sum(lo, hi):
    """Each difference in 32-bit arithmetic, widened, added in dimension order from 0.0."""
    total = 0.0
    for a, b in zip(lo, hi):
        total += f32(b - a)
    return total


def check_store(doc):
    config, ps = doc["config"], doc["point_store"]
    dim = config["input_dim"] * config["shingle_size"]
    for name in ("input_dim", "shingle_size", "internal_shingling"):
        assert ps[name] == config[name], name
    assert ps["dim"] == dim
    rows = ps["capacity"]
    store = ps["store"]
    assert store["v"] == 1 and store["dim"] == [rows, dim]
    assert len(store["data"]) == rows * dim
    assert len(ps["occupied"]) == rows and len(ps["ref_count"]) == rows
    assert len(ps["shingle_buf"]) == dim
    assert ps["size"] == sum(ps["occupied"])
    assert ps["entries_seen"] == doc["entries_seen"]
    free = ps["free_list"]
    assert len(set(free)) == len(free)
    assert all(r < ps["next_free"] and not ps["occupied"][r] for r in free)
    occupied = {r for r in range(rows) if ps["occupied"][r]}
    # Below next_free every row is live or released; from there on none was handed out.
    assert occupied | set(free) == set(range(ps["next_free"]))
    assert all(r < ps["next_free"] for r in occupied)
    return [[f32(v) for v in store["data"][r * dim:(r + 1) * dim]] for r in range(rows)]


def check_sampler(sampler, capacity):
    assert sampler["capacity"] == capacity
    weights, points, size = sampler["weights"], sampler["point_indices"], sampler["size"]
    assert len(weights) == capacity and len(points) == capacity and size <= capacity
    for k in range(size):
        for child in (2 * k + 1, 2 * k + 2):
            if child < size:
                assert not weights[child] > weights[k], (k, child)
    assert all(points[k] != NONE for k in range(size))
    # Slots are filled in order and never emptied, so those past size were never filled.
    assert all(weights[k] == 0.0 and points[k] == NONE for k in range(size, capacity))
    return Counter(points[:size])


def check_tree(tree, rows, occupied, dim):
    """The arena, masses, boxes and routing of one tree; returns its rows with their masses."""
    assert tree["dims"] == dim
    nodes, free = tree["arena"]["nodes"], tree["arena"]["free"]
    root = tree["root"]
    assert sorted(free) == [s for s, n in enumerate(nodes) if n is None]
    assert len(set(free)) == len(free)
    held = Counter()
    if root == NONE:
        assert tree["tree_mass"] == 0
        assert all(n is None for n in nodes)
        return held
    reached = set()
    # Post-order over an explicit stack: each node's points, mass and box from its children.
    points, masses = {}, {}
    stack = [(root, False)]
    while stack:
        slot, expanded = stack.pop()
        node = nodes[slot]
        assert node is not None, slot
        if not expanded:
            assert slot not in reached, slot
            reached.add(slot)
        if "Leaf" in node:
            leaf = node["Leaf"]
            assert leaf["mass"] >= 1 and occupied[leaf["point_idx"]]
            held[leaf["point_idx"]] += leaf["mass"]
            points[slot], masses[slot] = [leaf["point_idx"]], leaf["mass"]
            continue
        inner = node["Internal"]
        if not expanded:
            stack += [(slot, True), (inner["left"], False), (inner["right"], False)]
            continue
        left, right, cut, value = inner["left"], inner["right"], inner["cut_dim"], inner["cut_val"]
        assert cut < dim
        assert all(rows[r][cut] <= f32(value) for r in points[left])
        assert all(not rows[r][cut] <= f32(value) for r in points[right])
        points[slot] = points[left] + points[right]
        masses[slot] = masses[left] + masses[right]
        assert inner["mass"] == masses[slot]
        box = inner["bbox"]
        lo, hi = [f32(v) for v in box["min"]], [f32(v) for v in box["max"]]
        assert len(lo) == dim and len(hi) == dim
        for i in range(dim):
            want_lo, want_hi = rows[points[slot][0]][i], rows[points[slot][0]][i]
            for r in points[slot][1:]:
                want_lo, want_hi = nan_min(want_lo, rows[r][i]), nan_max(want_hi, rows[r][i])
            assert same(lo[i], want_lo) and same(hi[i], want_hi), (slot, i)
        assert box["range_sum"] == range_sum(lo, hi), slot
    assert reached == {s for s, n in enumerate(nodes) if n is not None}
    assert tree["tree_mass"] == masses[root]
    for slot, rs in points.items():
        if "Leaf" in nodes[slot]:
            assert route(nodes, root, rows[rs[0]]) == slot
    return held


def route(nodes, root, x):
    slot = root
    while "Internal" in nodes[slot]:
        inner = nodes[slot]["Internal"]
        slot = inner["left"] if x[inner["cut_dim"]] <= f32(inner["cut_val"]) else inner["right"]
    return slot


def check_document(text):
    doc = json.loads(text)
    config = doc["config"]
    rows = check_store(doc)
    ps = doc["point_store"]
    assert len(doc["trees"]) == config["num_trees"] == len(doc["samplers"])
    references = Counter()
    for tree, sampler in zip(doc["trees"], doc["samplers"]):
        slots = check_sampler(sampler, config["capacity"])
        assert check_tree(tree, rows, ps["occupied"], ps["dim"]) == slots
        references += slots
    assert all(ps["ref_count"][r] == references[r] for r in range(ps["capacity"]))
    assert {r for r in range(ps["capacity"]) if ps["occupied"][r]} == set(references)
    return doc


VALUES = [0.0, -0.0, 1.0, 0.5, -2.25, 0.1, 3.3, 1e-3, -7.5]


def points(seed, length, count):
    """Values from a small set (signed zeros, inexact decimals), with whole points repeated."""
    rng = random.Random(seed)
    recent = []
    for _ in range(count):
        if recent and rng.random() < 0.3:
            yield rng.choice(recent)
            continue
        point = [rng.choice(VALUES) if rng.random() < 0.6 else rng.uniform(-4, 4)
                 for _ in range(length)]
        recent = (recent + [point])[-6:]
        yield point


CASES = [
    dict(input_dim=2, num_trees=5, capacity=8),
    dict(input_dim=3, num_trees=4, capacity=5, time_decay=0.2, initial_accept_fraction=1.0),
    dict(input_dim=1, shingle_size=3, num_trees=4, capacity=6),
    dict(input_dim=2, shingle_size=2, internal_shingling=False, num_trees=3, capacity=5),
    dict(input_dim=1, num_trees=2, capacity=3, initial_accept_fraction=0.0),
]


@pytest.mark.parametrize("params", CASES, ids=lambda p: "-".join(f"{k}={v}" for k, v in p.items()))
def test_streams_keep_every_relation(params):
    forest = ondrel.Forest(seed=2024, **params)
    length = params["input_dim"]
    if not params.get("internal_shingling", True):
        length *= params.get("shingle_size", 1)
    check_document(forest.to_json())
    for n, point in enumerate(points(7, length, 400), 1):
        forest.update(point)
        if n % 20 == 0:
            check_document(forest.to_json())
    text = forest.to_json()
    doc = check_document(text)
    # Evictions happened, and so did reuse of freed rows and slots.
    assert all(s["size"] == params["capacity"] for s in doc["samplers"])
    assert doc["point_store"]["next_free"] < 400
    back = ondrel.Forest.from_json(text)
    assert back.to_json() == text
    for point in points(8, length, 60):
        forest.update(point)
        back.update(point)
    assert back.to_json() == forest.to_json()
    check_document(back.to_json())


def test_duplicates_raise_leaf_masses():
    forest = ondrel.Forest(2, num_trees=3, capacity=16, seed=1)
    for point in [[0.0, 1.0], [-0.0, 1.0], [0.0, 1.0]]:
        forest.update(point)
    doc = check_document(forest.to_json())
    masses = [n["Leaf"]["mass"] for t in doc["trees"] for n in t["arena"]["nodes"]
              if n is not None and "Leaf" in n]
    assert max(masses) == 3
    # The repeated points share row 0; the row allocated for each repeat was released again.
    assert doc["point_store"]["ref_count"][:2] == [9, 0]
    assert doc["point_store"]["free_list"] == [1]
    assert doc["point_store"]["next_free"] == 2


def first_internal(doc):
    return next(n["Internal"] for n in doc["trees"][0]["arena"]["nodes"]
                if n is not None and "Internal" in n)


def bump_min(doc):
    first_internal(doc)["bbox"]["min"][0] -= 1.0


def bump_range_sum(doc):
    first_internal(doc)["bbox"]["range_sum"] += 1e-9


def bump_ref_count(doc):
    doc["point_store"]["ref_count"][0] += 1


def swap_heap(doc):
    weights = doc["samplers"][0]["weights"]
    weights[0], weights[1] = weights[1], weights[0]


def move_cut(doc):
    inner = first_internal(doc)
    lo, hi = inner["bbox"]["min"][inner["cut_dim"]], inner["bbox"]["max"][inner["cut_dim"]]
    inner["cut_val"] = hi if inner["cut_val"] < hi else lo - 1.0


@pytest.mark.parametrize("corrupt", [bump_min, bump_range_sum, bump_ref_count, swap_heap, move_cut])
def test_checker_sees_corruption(corrupt):
    forest = ondrel.Forest(2, num_trees=2, capacity=8, seed=3)
    for point in points(1, 2, 50):
        forest.update(point)
    doc = check_document(forest.to_json())
    corrupt(doc)
    with pytest.raises(AssertionError):
        check_document(json.dumps(doc))
