"""Helpers shared by the FeatureSketch tests: small configurations and reproducible event
streams."""

import random

SMALL = dict(
    value_projection_dims=8,
    presence_projection_dims=6,
    chains_per_ensemble=4,
    chain_depth=5,
    sketch_rows=2,
    sketch_buckets=64,
    decay_half_life=16,
)
"""A small configuration whose state documents stay short."""

EMPTY_BIN = 27.631021115928547
"""-ln(1e-12): the score of an event whose bins are all empty."""

VOCABULARY = ["user", "page", "ip", "agent", "referrer", "lang", "device", "country"]


def events(count, seed=0, rare=0.1):
    """`count` reproducible events as dicts: three to five recurring features with values, and
    with probability `rare` a feature never seen before."""
    rng = random.Random(seed)
    out = []
    for i in range(count):
        names = rng.sample(VOCABULARY, rng.randint(3, 5))
        if rng.random() < rare:
            names.append(f"new-{seed}-{i}")
        out.append({name: rng.gauss(2.0, 1.0) for name in names})
    return out


def feed_and_score(detector, stream):
    """Feeds every event through update_and_score and returns the scores."""
    return [detector.update_and_score(event) for event in stream]
