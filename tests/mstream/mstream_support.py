"""Helpers shared by the MStream tests: reproducible record streams."""

import random


def records(count, numeric_dim, categorical_dim, seed=0, per_tick=3, start=1):
    """`count` reproducible (numeric, categorical, timestamp) records, `per_tick` to a tick on
    average, numeric values around a slowly moving centre and categorical values from a few."""
    rng = random.Random(seed)
    tick = start
    out = []
    for i in range(count):
        numeric = [rng.gauss(i / 100.0, 1.0) for _ in range(numeric_dim)]
        categorical = [rng.randrange(6) for _ in range(categorical_dim)]
        out.append((numeric, categorical, tick))
        if rng.random() < 1.0 / per_tick:
            tick += 1
    return out


def feed_and_score(detector, stream):
    """Feeds every record through update_and_score and returns the scores."""
    return [detector.update_and_score(*record) for record in stream]
