"""Streams a noisy sine wave through a random cut forest and prints the scores that stand out."""

import math
import random

import ondrel

noise = random.Random(7)
# Shingles of 4 consecutive values let the forest judge each value in the context of the last few.
forest = ondrel.Forest(input_dim=1, shingle_size=4, seed=42)
spikes = {600: 2.5, 1300: -2.0}  # time step -> offset injected into the signal there

scores = []
for t in range(2000):
    value = math.sin(2 * math.pi * t / 40) + noise.gauss(0.0, 0.05) + spikes.get(t, 0.0)
    score = forest.update_and_score([value])  # scored against the past, then learned
    if forest.is_ready():
        scores.append((t, value, score))

median = sorted(score for _, _, score in scores)[len(scores) // 2]
print(forest)
print(f"median score {median:.2f}; steps scoring above twice that:")
for t, value, score in scores:
    if score > 2 * median:
        print(f"  t={t:4d}  value={value:+.2f}  score={score:.2f}")
