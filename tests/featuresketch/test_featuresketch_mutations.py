"""Mutated state documents: each is refused with the class's ValueError, or it reads, writes back a
text that reads to the same text, and scores and learns without failing the process."""

import json
import math
import random

import pytest

import ondrel
from featuresketch_support import events

FeatureSketch = ondrel.FeatureSketch
NUMBERS = [0, 1, 2, 3, 7, -1, 0.5, -2.5, 1e300, -1e300, 5e-324, 2**63, 2**64 - 1, 2**64, 1e20]


def places(node, path=()):
    """Every (path, value) below node."""
    yield path, node
    if isinstance(node, dict):
        for key, value in node.items():
            yield from places(value, path + (key,))
    elif isinstance(node, list):
        for index, value in enumerate(node):
            yield from places(value, path + (index,))


def mutate(document, rng):
    found = list(places(document))[1:]
    path, value = rng.choice(found)
    parent = document
    for key in path[:-1]:
        parent = parent[key]
    last = path[-1]
    kind = rng.random()
    if isinstance(value, list) and value and kind < 0.4:
        if rng.random() < 0.5:
            value.pop(rng.randrange(len(value)))
        else:
            value.append(json.loads(json.dumps(rng.choice(value))))
    elif isinstance(value, dict) and kind < 0.2:
        value.pop(rng.choice(list(value)))
    else:
        parent[last] = rng.choice(NUMBERS)


@pytest.mark.allocation_failure
@pytest.mark.parametrize("seed", range(8))
def test_mutated_documents(seed):
    rng = random.Random(seed)
    detector = FeatureSketch(2, 2, 2, 2, 2, 4, 3, seed=seed)
    for event in events(5, seed=seed):
        detector.update(event)
    original = json.loads(detector.to_json())
    stream = events(4, seed=seed + 100)
    read = 0
    for _ in range(150):
        document = json.loads(json.dumps(original))
        for _ in range(rng.randint(1, 3)):
            mutate(document, rng)
        try:
            loaded = FeatureSketch.from_json(json.dumps(document))
        except ValueError:
            continue
        read += 1
        text = loaded.to_json()
        assert FeatureSketch.from_json(text).to_json() == text
        for event in stream:
            try:
                value = loaded.update_and_score(event)
            except RuntimeError as error:
                assert str(error).startswith("overflow: FeatureSketch ")
                continue
            except MemoryError:
                # A projection length beyond memory passes the configuration's checks, as it
                # does in the constructor; each event then asks for that much.
                assert max(document["config"]["value_projection_dims"],
                           document["config"]["presence_projection_dims"]) > 2**40
                continue
            assert isinstance(value, float) and (math.isnan(value) or value >= 0.0)
        text = loaded.to_json()
        assert FeatureSketch.from_json(text).to_json() == text
    assert read > 20
