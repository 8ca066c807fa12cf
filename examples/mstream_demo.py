"""Streams seeded connection records (bytes, duration; protocol, port class) through MStream over
logical ticks, with a burst of an unusual protocol, and prints the ticks that score highest."""

import random

import ondrel

rng = random.Random(3)
# Two numeric fields and two categorical fields per record; timestamps are logical ticks.
detector = ondrel.MStream(numeric_dim=2, categorical_dim=2, seed=42)
burst = range(300, 306)  # ticks at which an unusual protocol floods in

tick_scores: dict[int, float] = {}
for tick in range(1, 501):
    for _ in range(20):
        numeric = [rng.lognormvariate(6.0, 0.5), rng.expovariate(1.0)]
        categorical = [rng.choice([6, 17]), rng.randrange(4)]  # protocol, port class
        if tick in burst and rng.random() < 0.6:
            categorical[0] = 47  # the burst's protocol, never seen before
        score = detector.update_and_score(numeric, categorical, tick)  # scored, then learned
        tick_scores[tick] = max(score, tick_scores.get(tick, 0.0))

print(detector)
print("ticks whose records score highest:")
for tick, score in sorted(tick_scores.items(), key=lambda item: -item[1])[:8]:
    marker = "  <- burst" if tick in burst else ""
    print(f"  tick {tick:3d}  highest score {score:12.1f}{marker}")
