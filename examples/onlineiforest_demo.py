"""Streams two sensor readings with a level shift and a few spikes through an online isolation
forest and prints the steps that score highest."""

import random

import ondrel

noise = random.Random(11)
# A window of 1024 recent points: the forest forgets the old level once the shift has filled it.
detector = ondrel.OnlineIForest(input_dim=2, window_size=1024, seed=42)
spikes = {700: (6.0, 0.0), 1500: (0.0, -7.0), 2600: (5.0, 5.0)}  # step -> offset there

scores = []
for t in range(3000):
    level = 0.0 if t < 2000 else 3.0  # the level shift at step 2000
    dx, dy = spikes.get(t, (0.0, 0.0))
    point = [level + noise.gauss(0.0, 1.0) + dx, level + noise.gauss(0.0, 1.0) + dy]
    score = detector.update_and_score(point)  # learned first, then scored against the window
    if t >= 1024:  # once the window is full, so young trees do not dominate the list
        scores.append((score, t, point))

print(detector)
print("the ten highest-scoring steps:")
for score, t, (x, y) in sorted(scores, reverse=True)[:10]:
    print(f"  t={t:4d}  point=({x:+.2f}, {y:+.2f})  score={score:.3f}")
