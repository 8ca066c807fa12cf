"""Helpers of the OnlineIForest tests: reproducible streams, exact state comparison, and the
checker of the properties every state written by the update keeps."""

import json
import math
import random

from oif_model import f32, f32_bits

NEAR_LIMIT = 3.0e38


def stream(count, dim, kind="gauss", seed=0):
    """`count` reproducible points of `dim` values.

    gauss: around a slowly moving centre; shift: a level shift at the middle and a few spikes;
    ties: few distinct values, duplicates and signed zeros; wide: values near both ends of the
    32-bit range mixed with small ones."""
    rng = random.Random(seed)
    points = []
    for i in range(count):
        if kind == "gauss":
            point = [rng.gauss(i / 50.0, 1.0) for _ in range(dim)]
        elif kind == "shift":
            level = 0.0 if i < count // 2 else 4.0
            point = [rng.gauss(level, 1.0) for _ in range(dim)]
            if i % 97 == 50:
                point[i % dim] += 12.0
        elif kind == "ties":
            point = [rng.choice([0.0, -0.0, 1.0, 1.0, 2.5, -1.0]) for _ in range(dim)]
        elif kind == "wide":
            point = [rng.choice([NEAR_LIMIT, -NEAR_LIMIT, rng.uniform(-NEAR_LIMIT, NEAR_LIMIT),
                                 rng.gauss(0.0, 1.0)]) for _ in range(dim)]
        else:
            raise ValueError(kind)
        points.append(point)
    return points


def canonical(value):
    """A document with every float replaced by its 32-bit pattern, so that equality is exact
    (signed zeros included) and the shortest decimal form does not matter."""
    if isinstance(value, float):
        return ("f32", f32_bits(f32(value)))
    if isinstance(value, list):
        return [canonical(v) for v in value]
    if isinstance(value, dict):
        return {k: canonical(v) for k, v in value.items()}
    return value


def state_of(detector):
    return canonical(json.loads(detector.to_json()))


def nodes_of(root):
    """(depth, parent, node) of every node under root, from an explicit stack."""
    stack = [(0, None, root)] if root is not None else []
    while stack:
        depth, parent, node = stack.pop()
        yield depth, parent, node
        split = node["split"]
        if split is not None:
            stack.append((depth + 1, node, split["right"]))
            stack.append((depth + 1, node, split["left"]))


def check_invariants(detector):
    """Asserts the properties the update keeps on the detector's state document."""
    doc = json.loads(detector.to_json())
    config = doc["config"]
    dim = config["input_dim"]
    window = len(doc["window"])
    assert window <= config["window_size"]
    assert all(len(p) == dim for p in doc["window"])
    for tree in doc["trees"]:
        # A tree is empty only with its window, and its root counts the window's points.
        assert tree["root"] is not None or window == 0
        for depth, parent, node in nodes_of(tree["root"]):
            lo, hi = node["support"]["min"], node["support"]["max"]
            assert len(lo) == len(hi) == dim
            assert all(math.isfinite(v) for v in lo + hi)
            assert all(a <= b for a, b in zip(lo, hi))
            assert depth <= 60
            if parent is None:
                assert node["height"] == window
            else:
                assert node["height"] <= parent["height"] + window + 1
                plo, phi = parent["support"]["min"], parent["support"]["max"]
                assert all(p <= c for p, c in zip(plo, lo)) and all(c <= p for p, c in zip(phi, hi))
            split = node["split"]
            if split is not None:
                d = split["dimension"]
                assert d < dim
                assert lo[d] <= split["value"] <= hi[d]
    return doc
