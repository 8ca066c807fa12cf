"""Helpers shared by the Forest tests: reproducible streams."""

import random


def stream(count, dim, seed=0):
    """`count` reproducible points of `dim` values around a slowly moving centre."""
    rng = random.Random(seed)
    return [[rng.gauss(i / 50.0, 1.0) for _ in range(dim)] for i in range(count)]


def feed_and_score(forest, points):
    """Feeds every point through update_and_score and returns the scores."""
    return [forest.update_and_score(point) for point in points]
