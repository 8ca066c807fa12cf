"""Feeds a feature sketch web-request events built from a few recurring features, then events
with features it has never seen, and prints the events that score highest."""

import random

import ondrel

rng = random.Random(3)
detector = ondrel.FeatureSketch(seed=11)
# Requests carry a handful of the same features; their values wander within a usual range.
usual = ["bytes", "latency_ms", "status_200", "path_depth", "cookies"]
# An event is a dict of feature name to value, or a list of (name, value) pairs.
Event = dict[str, float] | list[tuple[str, float]]


def request() -> dict[str, float]:
    names = rng.sample(usual, 4)
    return {name: rng.gauss(10.0, 2.0) for name in names}


for _ in range(3000):
    detector.update(request())

events: list[tuple[str, Event]] = [("usual", request()) for _ in range(200)]
# New kinds of event: features never seen before, alone or mixed with usual ones.
events += [
    ("new", {"sql_error": 1.0, "stack_depth": 42.0}),
    ("new", dict(request(), admin_login=1.0)),
    ("new", [("status_500", 1.0), ("latency_ms", 9000.0)]),  # pairs work as well as dicts
]
rng.shuffle(events)

scored = sorted(((detector.score(event), kind, event) for kind, event in events),
                key=lambda item: -item[0])
print(detector)
print("highest scores:")
for score, kind, event in scored[:5]:
    shown = dict(event) if not isinstance(event, dict) else event
    print(f"  {score:6.2f}  {kind:5s}  {', '.join(sorted(shown))}")
