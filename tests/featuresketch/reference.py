"""A plain, slow model of the feature sketch written from its description, run on a detector's
state document: keyed hashes, preparation, projection, ensemble score and update. The tests
compare the native detector with it bit for bit."""

import math

import correctly_rounded

MASK = 2**64 - 1
M = 0x5851F42D4C957F2D
P = (0x452821E638D01377, 0xBE5466CF34E90C6C, 0xC0AC29B7C97C50DD, 0x3F84D5B5B5470917)
SQRT3 = 1.7320508075688772


def fm(a, b):
    product = a * b
    return (product & MASK) ^ (product >> 64)


def rotl(x, r):
    r %= 64
    return ((x << r) | (x >> (64 - r))) & MASK if r else x


class Hash:
    def __init__(self, key):
        self.pad = key[0] ^ P[0]
        self.buffer = key[1] ^ P[1]
        self.extra0 = key[2] ^ P[2]
        self.extra1 = key[3] ^ P[3]

    def u64(self, x):
        self.buffer = fm(x ^ self.buffer, M)
        return self

    def pair(self, a, b):
        mixed = fm(a ^ self.extra0, b ^ self.extra1)
        self.buffer = rotl(((self.buffer + self.pad) & MASK) ^ mixed, 23)

    def bytes(self, data):
        n = len(data)

        def word(at, width):
            return int.from_bytes(data[at:at + width], "little")

        self.buffer = ((self.buffer + n) * M) & MASK
        if n > 16:
            self.pair(word(n - 16, 8), word(n - 8, 8))
            offset = 0
            while n - offset > 16:
                self.pair(word(offset, 8), word(offset + 8, 8))
                offset += 16
        elif n >= 9:
            self.pair(word(0, 8), word(n - 8, 8))
        elif n >= 4:
            self.pair(word(0, 4), word(n - 4, 4))
        elif n >= 2:
            self.pair(word(0, 2), data[n - 1])
        elif n == 1:
            self.pair(data[0], data[0])
        else:
            self.pair(0, 0)
        return self

    def finish(self):
        return rotl(fm(self.buffer, self.pad), self.buffer & 63)


def hash_str(key, text):
    return Hash(key).bytes(text.encode()).u64(0xFF).finish()


def prepare(entries):
    """entries: (name, value) in the order taken. Returns (prepared, error)."""
    sums = {}
    for name, value in entries:
        if not math.isfinite(value):
            return None, "feature values must be finite"
        total = 0.0 + value if name not in sums else value + sums[name]
        sums[name] = total
        if not math.isfinite(total):
            return None, "combined feature values must be finite"
    names = sorted(sums, key=lambda name: name.encode())
    return [(name, correctly_rounded.asinh(sums[name])) for name in names], None


def project(document, prepared):
    config, seeds = document["config"], document["projection_seeds"]
    v_dims, p_dims = config["value_projection_dims"], config["presence_projection_dims"]
    value, presence = [0.0] * v_dims, [0.0] * (p_dims + 1)
    signs = {0: SQRT3, 1: -SQRT3}
    for name, v in prepared:
        lo, hi = hash_str(seeds["feature_lo"], name), hash_str(seeds["feature_hi"], name)
        for i in range(v_dims):
            sign = signs.get(Hash(seeds["value"]).u64(lo).u64(hi).u64(i).finish() % 6, 0.0)
            value[i] += sign * v
        for j in range(p_dims):
            sign = signs.get(Hash(seeds["presence"]).u64(lo).u64(hi).u64(j).finish() % 6, 0.0)
            presence[j] += sign
    presence[p_dims] = correctly_rounded.log1p(len(prepared))
    return value, presence


def bin_of(level, x):
    t = math.floor((x[level["dimension"]] + level["offset"]) / level["width"])
    return max(-(2**63), min(2**63 - 1, t))


def cell_index(sketch, r, b):
    h = Hash(sketch["row_hash_seeds"]["seeds"][r]).u64(r).u64(b & MASK).finish()
    return h % sketch["buckets"] + r * sketch["buckets"]


def decayed(cell, e, half_life):
    if e > cell["epoch"]:
        return cell["value"] * correctly_rounded.exp2(-(e - cell["epoch"]) / half_life)
    return cell["value"]


def ensemble_score(layout, sketch, x, e, half_life):
    depth, levels = layout["chain_depth"], layout["levels"]
    total = 0.0
    for start in range(0, len(levels), depth):
        chain = 0.0
        for k in range(start, min(start + depth, len(levels))):
            level, level_sketch = levels[k], sketch["levels"][k]
            b = bin_of(level, x)
            c = math.inf
            for r in range(level_sketch["rows"]):
                cell = level_sketch["cells"][cell_index(level_sketch, r, b)]
                c = min(c, decayed(cell, e, half_life))
            m = decayed(sketch["reference_masses"][k], e, half_life)
            q = c / max(m, 1e-12) / max(level["bin_volume_ratio"], 1e-12)
            q = min(max(q, 1e-12), 1.0)
            chain = max(chain, -correctly_rounded.log(q))
        total += chain
    return total / (len(levels) // depth)


def increment(cell, e, half_life):
    cell["value"] = decayed(cell, e, half_life) + 1.0
    cell["epoch"] = e


def ensemble_update(layout, sketch, x, e, half_life):
    for k, level in enumerate(layout["levels"]):
        b = bin_of(level, x)
        level_sketch = sketch["levels"][k]
        for r in range(level_sketch["rows"]):
            index = cell_index(level_sketch, r, b)
            cell = dict(level_sketch["cells"][index])
            increment(cell, e, half_life)
            level_sketch["cells"][index] = cell
        mass = dict(sketch["reference_masses"][k])
        increment(mass, e, half_life)
        sketch["reference_masses"][k] = mass


def score(document, entries):
    prepared, error = prepare(entries)
    if error:
        return error
    value, presence = project(document, prepared)
    e, h = document["current_epoch"], document["config"]["decay_half_life"]
    v = ensemble_score(document["value_layout"], document["value_sketch"], value, e, h)
    p = ensemble_score(document["presence_layout"], document["presence_sketch"], presence, e, h)
    return (v + p) * 0.5


def update(document, entries):
    prepared, error = prepare(entries)
    if error:
        return error
    value, presence = project(document, prepared)
    e, h = document["current_epoch"] + 1, document["config"]["decay_half_life"]
    ensemble_update(document["value_layout"], document["value_sketch"], value, e, h)
    ensemble_update(document["presence_layout"], document["presence_sketch"], presence, e, h)
    document["current_epoch"] = e
    document["entries_seen"] += 1
    return None
