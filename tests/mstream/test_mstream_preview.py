"""Preview and ingest agree bit for bit: score_detailed followed by update_and_score_detailed on
the same record, over seeded streams with repeated ticks, long gaps, refused records and extreme
values; and the detector stays exact where its decayed counts underflow."""

import json
import math
import random

import pytest

import correctly_rounded
import ondrel

MStream = ondrel.MStream

EXTREMES = [0.0, -0.0, 1e300, -1e300, 5e-324, -5e-324, 1.7976931348623157e308, 1e-310]


def hostile_stream(count, numeric_dim, categorical_dim, seed):
    """Records with repeated ticks, gaps up to a million ticks, extreme values, and records that
    must be refused (wrong lengths, a tick back, timestamp 0, non-finite values)."""
    rng = random.Random(seed)
    tick = rng.randrange(1, 50)
    out = []
    for _ in range(count):
        roll = rng.random()
        if roll < 0.5:
            pass
        elif roll < 0.8:
            tick += rng.randrange(1, 4)
        elif roll < 0.93:
            tick += rng.choice([20, 400, 3300, 3500, 5000])
        else:
            tick += rng.choice([10**6, 2**40])
        numeric = [
            rng.choice(EXTREMES) if rng.random() < 0.1 else rng.gauss(0, 3)
            for _ in range(numeric_dim)
        ]
        categorical = [
            rng.choice([-(2**63), 2**63 - 1, -1]) if rng.random() < 0.05 else rng.randrange(5)
            for _ in range(categorical_dim)
        ]
        fault = rng.random()
        if fault < 0.03 and numeric_dim:
            numeric[rng.randrange(numeric_dim)] = rng.choice([math.nan, math.inf, -math.inf])
        elif fault < 0.05:
            numeric = numeric + [1.0]
        elif fault < 0.07:
            out.append((numeric, categorical, max(tick - 1, 0)))
            continue
        elif fault < 0.08:
            categorical = categorical[1:]
        out.append((numeric, categorical, tick))
    return out


def outcome(call):
    try:
        return call()
    except ValueError as error:
        return ("refused", str(error))


@pytest.mark.parametrize(
    "dims, kwargs, seed",
    [
        ((3, 2), dict(), 1),
        ((2, 3), dict(num_buckets=16, num_rows=3), 2),
        ((9, 1), dict(num_buckets=1000, alpha=0.5), 3),
        ((0, 4), dict(num_buckets=2, alpha=0.999), 4),
        ((4, 0), dict(num_buckets=1025, alpha=0.01), 5),
    ],
)
def test_preview_then_ingest_agree(dims, kwargs, seed):
    made = MStream(*dims, seed=seed, **kwargs)
    refused = 0
    for record in hostile_stream(400, *dims, seed=seed):
        preview = outcome(lambda: made.score_detailed(*record))
        total = outcome(lambda: made.score(*record))
        ingest = outcome(lambda: made.update_and_score_detailed(*record))
        assert repr(preview) == repr(ingest)
        if isinstance(ingest, tuple):
            refused += 1
            assert total == ingest
        else:
            assert repr(total) == repr(ingest["total"])
    assert refused > 10
    assert made.entries_seen() > 300
    assert MStream.from_json(made.to_json()).to_json() == made.to_json()


def test_update_and_score_is_score_then_update():
    stream = hostile_stream(300, 2, 2, seed=9)
    first, second = MStream(2, 2, seed=6), MStream(2, 2, seed=6)
    for record in stream:
        expected = outcome(lambda: first.score(*record))
        got = outcome(lambda: first.update_and_score(*record))
        assert repr(expected) == repr(got)
        outcome(lambda: second.update(*record))
    assert first.to_json() == second.to_json()


def test_shifted_timestamps_score_alike():
    stream = [(n, c, t) for n, c, t in hostile_stream(200, 2, 1, seed=3)]
    near, far = MStream(2, 1, seed=8), MStream(2, 1, seed=8)
    shift = 10**12
    for numeric, categorical, tick in stream:
        a = outcome(lambda: near.update_and_score(numeric, categorical, tick))
        b = outcome(lambda: far.update_and_score(numeric, categorical, tick + shift if tick else 0))
        if isinstance(a, tuple):
            assert isinstance(b, tuple)
        else:
            assert repr(a) == repr(b)


def test_counts_decay_through_subnormals_to_zero():
    made = MStream(1, 0, num_buckets=64, seed=2)
    # The first value normalizes into cell 0 and every later, larger one into the last cell.
    made.update([0.0], [], 1)
    expected = 1.0
    previous = 1
    # Into the subnormal range, through it, and below its least value.
    for tick in (3001, 3301, 3341, 3441):
        expected *= correctly_rounded.pow(0.8, tick - previous)
        previous = tick
        made.update([10.0], [], tick)
        counts = json.loads(made.to_json())["numeric_counts"][0]["current"]["count"]["data"]
        assert counts[0] == expected
    assert expected == 0.0
