"""A plain model of the online isolation forest, written for the tests straight from the
algorithm: nested dict nodes, Python floats rounded to 32 bits after every operation. The tests
run it beside the extension on small seeded streams and compare states and scores exactly."""

import math
import struct

import correctly_rounded

MASK = (1 << 64) - 1


def f32(x):
    """x rounded to the nearest 32-bit float (an infinity beyond the range)."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


class Xoshiro:
    def __init__(self, words):
        self.s = list(words)

    @classmethod
    def splitmix(cls, x):
        words = []
        for k in range(1, 5):
            z = (x + k * 0x9E3779B97F4A7C15) & MASK
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
            words.append(z ^ (z >> 31))
        return cls(words)

    def next(self):
        s = self.s
        rotl = lambda v, k: ((v << k) | (v >> (64 - k))) & MASK
        result = (rotl((s[0] + s[3]) & MASK, 23) + s[0]) & MASK
        t = (s[1] << 17) & MASK
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result

    def below(self, n):
        """Lemire's widening draw in [0, n), n below 2^32."""
        m = (self.next() >> 32) * n
        hi, lo = m >> 32, m & 0xFFFFFFFF
        if lo > (1 << 32) - n:
            carry = ((self.next() >> 32) * n) >> 32
            if lo + carry >= 1 << 32:
                hi += 1
        return hi

    def unit_f32(self):
        bits = (self.next() >> 41) | 0x3F800000
        return f32(struct.unpack("<f", struct.pack("<I", bits))[0] - 1.0)

    def between(self, a, b):
        u = self.unit_f32()
        width = f32(b - a)
        if math.isfinite(width):
            return f32(a + f32(u * width))
        return min(max(f32(a + u * (b - a)), a), b)


def lower(a, b):
    """The smaller, -0.0 below +0.0."""
    if a != b:
        return a if a < b else b
    return a if math.copysign(1.0, a) < 0 else b


def upper(a, b):
    if a != b:
        return a if a > b else b
    return a if math.copysign(1.0, a) > 0 else b


def threshold(mls, depth):
    value = mls * (2**depth if depth < 64 else MASK)
    return value if value <= MASK else None


class Model:
    def __init__(self, input_dim, num_trees, window_size, max_leaf_samples, seed):
        self.dim, self.ws, self.mls = input_dim, window_size, max_leaf_samples
        master = Xoshiro.splitmix(seed)
        self.trees = [{"root": None, "rng": Xoshiro.splitmix(master.next())} for _ in range(num_trees)]
        self.window = []
        self.entries_seen = 0

    def limit(self):
        return correctly_rounded.log2(self.ws / self.mls)

    def update(self, point):
        p = [f32(v) for v in point]
        self.window.append(p)
        for tree in self.trees:
            self.insert(tree, p)
        if len(self.window) > self.ws:
            q = self.window.pop(0)
            for tree in self.trees:
                self.evict(tree, q)
        self.entries_seen += 1

    def insert(self, tree, p):
        if tree["root"] is None:
            tree["root"] = {"height": 1, "min": list(p), "max": list(p), "split": None}
            return
        node, depth = tree["root"], 0
        while True:
            node["height"] = min(node["height"] + 1, MASK)
            node["min"] = [lower(a, b) for a, b in zip(node["min"], p)]
            node["max"] = [upper(a, b) for a, b in zip(node["max"], p)]
            split = node["split"]
            if split is None:
                break
            node = split["left"] if p[split["dimension"]] < split["value"] else split["right"]
            depth += 1
        t = threshold(self.mls, depth)
        active = [j for j in range(self.dim) if node["min"][j] < node["max"][j]]
        if self.limit() > depth and depth < 60 and t is not None and node["height"] >= t and active:
            self.split_leaf(tree["rng"], node, active)

    def split_leaf(self, rng, node, active):
        lo, hi = node["min"], node["max"]
        d = active[rng.below(len(active))]
        v = rng.between(lo[d], hi[d])
        boxes, counts = [None, None], [0, 0]
        for _ in range(node["height"]):
            point = [None] * self.dim
            point[d] = rng.between(lo[d], hi[d])
            side = 0 if point[d] < v else 1
            counts[side] += 1
            for j in range(self.dim):
                if j != d:
                    point[j] = lo[j] if lo[j] == hi[j] else rng.between(lo[j], hi[j])
            if boxes[side] is None:
                boxes[side] = (list(point), list(point))
            else:
                mn, mx = boxes[side]
                boxes[side] = ([lower(a, b) for a, b in zip(mn, point)],
                               [upper(a, b) for a, b in zip(mx, point)])
        children = []
        for side in (0, 1):
            if boxes[side] is None:
                mn, mx = list(lo), list(hi)
                (mx if side == 0 else mn)[d] = v
            else:
                mn, mx = boxes[side]
            children.append({"height": counts[side], "min": mn, "max": mx, "split": None})
        node["split"] = {"dimension": d, "value": v, "left": children[0], "right": children[1]}

    def collapse(self, node):
        left, right = node["split"]["left"], node["split"]["right"]
        node["min"] = [lower(a, b) for a, b in zip(left["min"], right["min"])]
        node["max"] = [upper(a, b) for a, b in zip(left["max"], right["max"])]
        node["split"] = None

    def evict(self, tree, q):
        root = tree["root"]
        if root is None:
            return
        root["height"] = max(root["height"] - 1, 0)
        if root["split"] is not None:
            if root["height"] < self.mls:
                self.collapse(root)
            else:
                node, depth = root, 1
                while True:
                    split = node["split"]
                    child = split["left"] if q[split["dimension"]] < split["value"] else split["right"]
                    child["height"] = max(child["height"] - 1, 0)
                    if child["split"] is None:
                        break
                    t = threshold(self.mls, depth)
                    if t is None or child["height"] < t:
                        self.collapse(child)
                        break
                    node, depth = child, depth + 1
        if root["height"] == 0:
            tree["root"] = None

    def score(self, point):
        p = [f32(v) for v in point]
        if not self.trees:
            return 0.0
        total = -0.0
        for tree in self.trees:
            node, depth = tree["root"], 0
            if node is None:
                total += 0.0
                continue
            while node["split"] is not None:
                split = node["split"]
                node = split["left"] if p[split["dimension"]] < split["value"] else split["right"]
                depth += 1
            term = float(depth)
            if node["height"] >= self.mls:
                term += correctly_rounded.log2(node["height"] / self.mls)
            total += term
        return correctly_rounded.exp2(((-total) / len(self.trees)) / self.limit())

    def state(self):
        """The state in the shape json.loads gives for the extension's document."""

        def node_state(node):
            split = node["split"]
            return {
                "height": node["height"],
                "support": {"min": node["min"], "max": node["max"]},
                "split": None if split is None else {
                    "dimension": split["dimension"], "value": split["value"],
                    "left": node_state(split["left"]), "right": node_state(split["right"]),
                },
            }

        return {
            "config": {"input_dim": self.dim, "num_trees": len(self.trees),
                       "window_size": self.ws, "max_leaf_samples": self.mls},
            "trees": [{"root": None if t["root"] is None else node_state(t["root"]),
                       "rng": {"s": list(t["rng"].s)}} for t in self.trees],
            "window": [list(p) for p in self.window],
            "entries_seen": self.entries_seen,
        }
