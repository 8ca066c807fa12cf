"""Mutated state documents: each one is refused with the reader's message, or reads into a
detector that writes back the same text and takes records without failing otherwise."""

import json
import random

import pytest

import ondrel

MStream = ondrel.MStream
VALUES = [0, 1, 2, 3, 4, 5, -1, 0.5, 2.5, 1e308, -1e308, 2**63, 2**64 - 1, 1025, [], {}, None]


def small_document():
    made = MStream(2, 2, num_rows=2, num_buckets=4, seed=3)
    for i in range(30):
        made.update([0.3 * i, -1.0 * (i % 4)], [i % 3, i % 5], 1 + i // 4)
    return json.loads(made.to_json())


def places(node, path=()):
    """Every (container, key) pair below `node`."""
    items = node.items() if isinstance(node, dict) else enumerate(node)
    for key, value in items:
        yield node, key
        if isinstance(value, (dict, list)):
            yield from places(value, path + (key,))


def mutate(document, rng):
    for _ in range(rng.randrange(1, 4)):
        container, key = rng.choice(list(places(document)))
        roll = rng.random()
        if roll < 0.15 and isinstance(container, dict):
            del container[key]
        elif roll < 0.3 and isinstance(container[key], list) and container[key]:
            container[key].pop()
        else:
            container[key] = rng.choice(VALUES)
    return document


@pytest.mark.parametrize("seed", range(6))
def test_mutated_documents(seed):
    rng = random.Random(seed)
    read = 0
    for _ in range(150):
        text = json.dumps(mutate(small_document(), rng), separators=(",", ":"))
        try:
            made = MStream.from_json(text)
        except ValueError as error:
            assert str(error).startswith("invalid MStream JSON: ")
            continue
        read += 1
        written = made.to_json()
        assert MStream.from_json(written).to_json() == written
        for tick in (100, 100, 101, 5000):
            try:
                made.score_detailed([1.0, 2.0], [1, 2], tick)
                made.update_and_score([1.0, 2.0], [1, 2], tick)
            except ValueError as error:
                assert "dimension mismatch" in str(error) or "timestamp" in str(error)
        assert MStream.from_json(made.to_json()).to_json() == made.to_json()
    assert read > 0
