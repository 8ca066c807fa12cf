"""The native detector against the plain model of reference.py, bit for bit: every score of a
seeded stream and the whole state after it, over configurations that reach the odd bucket counts,
names of every hashed length, repeated names and deep chains; and pinned outputs of seeded
streams, taken from the first correct build, that guard every later optimisation."""

import hashlib
import json
import math
import random

import pytest

import ondrel
import reference
from featuresketch_support import SMALL, events

FeatureSketch = ondrel.FeatureSketch

CONFIGS = [
    dict(SMALL),
    dict(value_projection_dims=3, presence_projection_dims=2, chains_per_ensemble=3,
         chain_depth=12, sketch_rows=3, sketch_buckets=7, decay_half_life=5),
    dict(value_projection_dims=1, presence_projection_dims=1, chains_per_ensemble=2,
         chain_depth=1, sketch_rows=1, sketch_buckets=2, decay_half_life=1),
    dict(value_projection_dims=16, presence_projection_dims=9, chains_per_ensemble=2,
         chain_depth=40, sketch_rows=2, sketch_buckets=1000, decay_half_life=3000),
]


def mixed_stream(count, seed, most=7):
    """Pair lists with repeated names, names of 0 to 40 bytes (multi-byte ones too), values of
    every magnitude."""
    rng = random.Random(seed)
    names = ["", "a", "bc", "déf", "four", "eight888", "nine99999", "sixteen-bytes-16",
             "seventeen-bytes-17", "x" * 31, "y" * 32, "z" * 33, "€" * 13, "k1", "k2"]
    stream = []
    for _ in range(count):
        entries = [(rng.choice(names), rng.choice([rng.gauss(0, 3), rng.uniform(-1e6, 1e6), 0.0,
                                                   -0.0, 1e-300, rng.randint(-5, 5)]))
                   for _ in range(rng.randint(0, most))]
        stream.append(entries)
    return stream


@pytest.mark.parametrize("config", CONFIGS, ids=lambda c: "x".join(map(str, c.values())))
def test_scores_and_state_match_the_model(config):
    detector = FeatureSketch(**config, seed=17)
    model = json.loads(detector.to_json())
    for entries in mixed_stream(60, seed=config["chain_depth"]):
        assert detector.score(entries) == reference.score(model, entries)
        detector.update(entries)
        reference.update(model, entries)
    assert json.loads(detector.to_json()) == model


def test_long_events_match_the_model():
    detector = FeatureSketch(**SMALL, seed=5)
    model = json.loads(detector.to_json())
    for entries in mixed_stream(30, seed=3, most=70):
        assert detector.update_and_score(entries) == reference.score(model, entries)
        reference.update(model, entries)
    assert json.loads(detector.to_json()) == model


def test_errors_match_the_model(fresh):
    for entries in ([("a", 1e308), ("b", float("nan")), ("a", 1e308)],
                    [("a", 1e308), ("a", 1e308), ("b", float("nan"))]):
        with pytest.raises(ValueError) as info:
            fresh.score(entries)
        assert str(info.value) == reference.score(json.loads(fresh.to_json()), entries)


def test_keyed_hash_model_matches_the_published_vector():
    # The model's hash is checked against the frame's own vectors (tests/cpp/keyed_hash_test.cpp).
    assert reference.Hash((0, 0, 0, 0)).u64(0).finish() == 0x8F1F401CFB783995


def digest(detector):
    return hashlib.sha256(detector.to_json().encode()).hexdigest()


# The sums are exact (math.fsum): sum() of floats rounds differently from Python 3.12 on.
def test_pinned_small_stream():
    detector = FeatureSketch(**SMALL, seed=2024)
    scores = [detector.update_and_score(e) for e in events(500, seed=3, rare=0.2)]
    assert digest(detector) == "4763251962489aa2f05270abc72fc35177c682a852d2d5530590077e7ab6b4e3"
    assert [scores[i].hex() for i in (0, 1, 10, 100, 250, 499)] == [
        "0x1.ba18a998fffa0p+4", "0x1.ba18a998fffa0p+4", "0x1.4da2e372dc250p+4",
        "0x1.792e97f366fdcp+0", "0x1.2023682f73a7dp+0", "0x1.fbafad1fc6751p-1",
    ]
    assert math.fsum(scores).hex() == "0x1.86fead1c107fdp+10"


def test_pinned_default_stream():
    detector = FeatureSketch(seed=99)
    scores = [detector.update_and_score(e) for e in events(200, seed=5, rare=0.2)]
    assert digest(detector) == "a5af48b9c28c4407de442a74b72ca2c551597ec66b49c5b0eb171c0de3b052fd"
    assert [scores[i].hex() for i in (0, 1, 10, 100, 199)] == [
        "0x1.ba18a998fffa0p+4", "0x1.ba18a998fffa0p+4", "0x1.0c8627d76fa7fp+4",
        "0x1.8f8e8cc5654ffp+3", "0x1.80a0003091f0dp+2",
    ]
    assert math.fsum(scores).hex() == "0x1.4204fee1e0f3bp+11"


@pytest.mark.parametrize("masses", ["equal", "unequal"])
def test_read_layouts_of_any_width_and_volume_match_the_model(masses):
    """Widths and volume ratios that a state may hold besides the powers of two built here
    (not powers of two, negative, 2^1023 whose inverse is subnormal; ratios subnormal or below
    the floor), levels whose sketches differ in shape, and masses that differ between levels,
    score and learn as the model does."""
    detector = FeatureSketch(**SMALL, seed=23)
    model = json.loads(detector.to_json())
    odd = [(3.0, 3.0), (-0.5, 2.0), (7.0, 1e-13), (2.0 ** -20, 2.0 ** -1030),
           (2.0 ** 1023, 10.0), (0.1, 2.0 ** -40), (2.0 ** -70, 0.5), (1e-30, 3.0)]
    for layout in ("value_layout", "presence_layout"):
        for k, level in enumerate(model[layout]["levels"]):
            level["width"], level["bin_volume_ratio"] = odd[k % len(odd)]
    level = model["presence_sketch"]["levels"][1]
    level["rows"], level["buckets"] = 1, 3
    level["row_hash_seeds"]["seeds"] = level["row_hash_seeds"]["seeds"][:1]
    level["cells"] = level["cells"][:3]
    if masses == "unequal":
        model["value_sketch"]["reference_masses"][0] = {"value": 0.5, "epoch": 0}
    detector = FeatureSketch.from_json(json.dumps(model))
    for entries in mixed_stream(40, seed=8):
        assert detector.update_and_score(entries) == reference.score(model, entries)
        reference.update(model, entries)
    assert json.loads(detector.to_json()) == model


def test_detectors_used_in_turn_with_many_names_match_the_model():
    """Detectors of other keys and projection lengths scored in turn from one thread (whose
    working lists they share), over many distinct names, each match the model."""
    configs = [dict(SMALL), dict(SMALL), dict(SMALL, value_projection_dims=65,
                                              presence_projection_dims=3),
               dict(SMALL, presence_projection_dims=64)]
    detectors = [FeatureSketch(**config, seed=30 + k) for k, config in enumerate(configs)]
    models = [json.loads(detector.to_json()) for detector in detectors]
    rng = random.Random(4)
    for step in range(120):
        entries = [(f"n{rng.randrange(1500)}", rng.uniform(-3, 3)) for _ in range(12)]
        k = step % len(detectors)
        assert detectors[k].update_and_score(entries) == reference.score(models[k], entries)
        reference.update(models[k], entries)
    for detector, model in zip(detectors, models):
        assert json.loads(detector.to_json()) == model


def test_deep_chains_bin_the_feature_count_as_the_model_does():
    """Events of exactly 2, 13 and 47 distinct features, where ln(1 + n) is one of the counts a
    compile-time table would round differently from the run-time log1p, on chains deep enough
    that one unit in the last place moves the count coordinate into another bin."""
    config = dict(value_projection_dims=2, presence_projection_dims=1, chains_per_ensemble=8,
                  chain_depth=64, sketch_rows=2, sketch_buckets=97, decay_half_life=50)
    detector = FeatureSketch(**config, seed=61)
    model = json.loads(detector.to_json())
    rng = random.Random(12)
    for step in range(60):
        count = (2, 13, 47)[step % 3]
        entries = [(f"n{k}", rng.uniform(-2, 2)) for k in rng.sample(range(200), count)]
        assert detector.update_and_score(entries) == reference.score(model, entries)
        reference.update(model, entries)
    assert json.loads(detector.to_json()) == model
