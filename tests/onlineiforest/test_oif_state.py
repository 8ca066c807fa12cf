"""The OnlineIForest state document: its text, its records in both forms, what the reader
refuses (the form, and states no update could have made), and the states it keeps accepting."""

import copy
import json
import pickle

import pytest

import ondrel
from assertions import raises_exactly
from oif_support import check_invariants, nodes_of, stream

OnlineIForest = ondrel.OnlineIForest
PREFIX = "invalid OnlineIForest JSON: "
RNG = {"s": [1, 2, 3, 4]}


def leaf(height, lo, hi, split=None):
    return {"height": height, "support": {"min": lo, "max": hi}, "split": split}


def document(trees, window, input_dim=2, num_trees=None, window_size=8, max_leaf_samples=2,
             entries_seen=None):
    return {
        "config": {"input_dim": input_dim,
                   "num_trees": len(trees) if num_trees is None else num_trees,
                   "window_size": window_size, "max_leaf_samples": max_leaf_samples},
        "trees": [{"root": root, "rng": RNG} for root in trees],
        "window": window,
        "entries_seen": len(window) if entries_seen is None else entries_seen,
    }


def split_root(height=3, left_height=1, right_height=2, dimension=0, value=0.5):
    return leaf(height, [0.0, 0.0], [1.0, 1.0], {
        "dimension": dimension, "value": value,
        "left": leaf(left_height, [0.0, 0.0], [0.4, 1.0]),
        "right": leaf(right_height, [0.6, 0.0], [1.0, 1.0]),
    })


WINDOW = [[0.0, 0.0], [1.0, 1.0], [0.7, 0.2]]


def chain(depth, root_height=1):
    """A tree of one dimension whose leftmost node is at `depth`."""
    node = leaf(1, [0.0], [1.0])
    for _ in range(depth):
        node = leaf(1, [0.0], [1.0], {"dimension": 0, "value": 0.5, "left": node,
                                      "right": leaf(1, [0.0], [1.0])})
    node["height"] = root_height
    return node


def reads_back(doc):
    """Reads `doc`, checks it writes itself back as the same document, and returns it."""
    text = json.dumps(doc, separators=(",", ":"))
    detector = OnlineIForest.from_json(text)
    assert json.loads(detector.to_json()) == json.loads(text)
    assert OnlineIForest.from_json(detector.to_json()).to_json() == detector.to_json()
    return detector


class TestText:
    def test_fresh_detector(self):
        detector = OnlineIForest(3, num_trees=2, seed=0)
        doc = json.loads(detector.to_json())
        assert detector.to_json().startswith(
            '{"config":{"input_dim":3,"num_trees":2,"window_size":2048,"max_leaf_samples":32},'
            '"trees":[{"root":null,"rng":{"s":[')
        assert detector.to_json().endswith('}}],"window":[],"entries_seen":0}')
        assert [tree["root"] for tree in doc["trees"]] == [None, None]
        assert list(doc) == ["config", "trees", "window", "entries_seen"]

    def test_nodes_and_splits_in_field_order(self):
        detector = OnlineIForest(2, num_trees=1, window_size=4, max_leaf_samples=1, seed=9)
        for point in ([0.0, 0.1], [1.0, -0.0], [0.5, 2.0]):
            detector.update(point)
        text = detector.to_json()
        assert " " not in text
        assert '{"root":{"height":3,"support":{"min":[0.0,-0.0],"max":[1.0,2.0]},"split":{' \
               '"dimension":' in text
        node = json.loads(text)["trees"][0]["root"]
        assert list(node) == ["height", "support", "split"]
        assert list(node["split"]) == ["dimension", "value", "left", "right"]
        assert json.loads(text)["window"] == [[0.0, 0.1], [1.0, -0.0], [0.5, 2.0]]

    def test_32_bit_values_in_shortest_form(self):
        detector = OnlineIForest(2, num_trees=1, seed=1)
        detector.update([0.1, 1e13])
        assert detector.to_json().endswith('"window":[[0.1,1e13]],"entries_seen":1}')


class TestForms:
    def test_absent_root_and_split(self):
        doc = document([None, leaf(2, [0.0, 0.0], [1.0, 1.0])], WINDOW[:2], window_size=2)
        del doc["trees"][0]["root"]
        del doc["trees"][1]["root"]["split"]
        detector = OnlineIForest.from_json(json.dumps(doc))
        back = json.loads(detector.to_json())
        assert back["trees"][0]["root"] is None
        assert back["trees"][1]["root"]["split"] is None

    def test_array_forms(self):
        node = [2, [[0.0, 0.0], [1.0, 1.0]], None]
        text = json.dumps([[2, 1, 8, 2], [[node, [[1, 2, 3, 4]]]], WINDOW[:2], 5])
        detector = OnlineIForest.from_json(text)
        assert json.loads(detector.to_json()) == document([leaf(2, [0.0, 0.0], [1.0, 1.0])],
                                                          WINDOW[:2], entries_seen=5)

    @pytest.mark.parametrize(
        "text, message",
        [
            ("[]", "invalid length 0, expected struct OnlineIForest with 4 elements"
                   " at line 1 column 2"),
            ('{"config":[1,2]}', "invalid length 2, expected struct OnlineIForestConfig with 4"
                                 " elements at line 1 column 15"),
            ('{"trees":[[null]]}', "invalid length 1, expected struct OnlineITree with 2"
                                   " elements at line 1 column 16"),
            ('{"trees":[[[1]]]}', "invalid length 1, expected struct Node with 3 elements"
                                  " at line 1 column 14"),
            ('{"trees":[[[1,[[]]]]]}', "invalid length 1, expected struct Support with 2"
                                       " elements at line 1 column 18"),
            ('{"trees":[[[1,[[],[]],[0]]]]}', "invalid length 1, expected struct Split with 4"
                                              " elements at line 1 column 25"),
            ("7", "invalid type: integer `7`, expected struct OnlineIForest at line 1 column 1"),
            ('{"config":true}', "invalid type: boolean `true`, expected struct"
                                " OnlineIForestConfig at line 1 column 14"),
            ('{"trees":[1]}', "invalid type: integer `1`, expected struct OnlineITree"
                              " at line 1 column 11"),
            ('{"trees":[{"root":"x"}]}', "invalid type: string \"x\", expected struct Node"
                                         " at line 1 column 21"),
            ('{"trees":[{"root":[1,null]}]}', "invalid type: null, expected struct Support"
                                              " at line 1 column 25"),
            ('{"trees":[{"root":[1,[[],[]],7]}]}', "invalid type: integer `7`, expected struct"
                                                   " Split at line 1 column 30"),
            ('{"trees":[{"root":null}]}', "missing field `rng` at line 1 column 23"),
            ('{"config":{"input_dim":1,"num_trees":1,"window_size":4,"max_leaf_samples":2},'
             '"trees":[],"entries_seen":0}', "missing field `window` at line 1 column 105"),
            ('{"window":[[null]]}', "invalid type: null, expected f32 at line 1 column 16"),
            ('{"trees":[{"root":[1.5,[[],[]],null]}]}', "invalid type: floating point `1.5`,"
                                                        " expected u64 at line 1 column 22"),
            ("{" * 2, "key must be a string at line 1 column 2"),
        ],
    )
    def test_form_errors(self, text, message):
        raises_exactly(lambda: OnlineIForest.from_json(text), ValueError, PREFIX + message)


class TestChecks:
    @pytest.mark.parametrize(
        "doc, message",
        [
            (document([split_root(dimension=2)], WINDOW),
             "tree 0 node at depth 0: split dimension 2 is not below input_dim 2"),
            (document([split_root(dimension=2**64 - 1)], WINDOW),
             "tree 0 node at depth 0: split dimension 18446744073709551615 is not below"
             " input_dim 2"),
            (document([None], [[1.0, 2.0], [1.0]]), "window point 1 has 1 values, expected"
                                                    " input_dim 2"),
            (document([None], [[1.0, 2.0, 3.0]]), "window point 0 has 3 values, expected"
                                                  " input_dim 2"),
            (document([None], [[1.0, 2.0], [1.0, -1e39]]), "window point 1[1] is not"
                                                           " finite"),
            (document([leaf(1, [0.0], [1.0, 1.0])], WINDOW),
             "tree 0 node at depth 0: support min has 1 values, expected input_dim 2"),
            # A configuration alone never sizes an allocation.
            (document([leaf(1, [], [])], [], input_dim=2**62),
             "tree 0 node at depth 0: support min has 0 values, expected input_dim"
             " 4611686018427387904"),
            (document([leaf(3, [0.0, 0.0], [1.0, 1.0]), leaf(3, [0.0, 0.0], [])], WINDOW),
             "tree 1 node at depth 0: support max has 0 values, expected input_dim 2"),
            (document([leaf(1, [0.0, 1e39], [1.0, 1e39])], WINDOW),
             "tree 0 node at depth 0: support min[1] is not finite"),
            (document([leaf(1, [0.0, 0.0], [-1e40, 1.0])], WINDOW),
             "tree 0 node at depth 0: support max[0] is not finite"),
            (document([split_root(value=1e39)], WINDOW),
             "tree 0 node at depth 0: split value is not finite"),
            (document([leaf(1, [0.0, 2.0], [1.0, 1.5])], WINDOW),
             "tree 0 node at depth 0: support min[1] is above max[1]"),
            (document([leaf(4, [0.0, 0.0], [1.0, 1.0])], WINDOW),
             "tree 0 node at depth 0: root height 4 is above the window's 3 points"),
            (document([leaf(1, [0.0, 0.0], [1.0, 1.0])], []),
             "tree 0 node at depth 0: root height 1 is above the window's 0 points"),
            # The root counts the window's points exactly: below them, updates would lift its
            # children past their bound.
            (document([leaf(2, [0.0, 0.0], [1.0, 1.0])], WINDOW),
             "tree 0 node at depth 0: root height 2 is below the window's 3 points"),
            (document([leaf(3, [0.0, 0.0], [1.0, 1.0]), split_root(height=1, right_height=0)],
                      WINDOW),
             "tree 1 node at depth 0: root height 1 is below the window's 3 points"),
            (document([leaf(0, [0.0, 0.0], [1.0, 1.0])], WINDOW),
             "tree 0 node at depth 0: root height 0 is below the window's 3 points"),
            (document([None], WINDOW), "tree 0 is empty while the window holds 3 points"),
            (document([leaf(3, [0.0, 0.0], [1.0, 1.0]), None], WINDOW, window_size=4),
             "tree 1 is empty while the window holds 3 points"),
            (document([split_root(height=3, right_height=8)], WINDOW),
             "tree 0 node at depth 1: node height 8 is above its parent's height 3 plus the"
             " window's 3 points plus one"),
            (document([split_root(height=3, left_height=2**64 - 1)], WINDOW),
             "tree 0 node at depth 1: node height 18446744073709551615 is above its parent's"
             " height 3 plus the window's 3 points plus one"),
        ],
    )
    def test_refused_states(self, doc, message):
        text = json.dumps(doc)
        raises_exactly(lambda: OnlineIForest.from_json(text), ValueError, PREFIX + message)
        detector = OnlineIForest(2, seed=1)
        before = detector.to_json()
        raises_exactly(lambda: detector.__setstate__(text), ValueError, PREFIX + message)
        assert detector.to_json() == before

    def test_counts_at_their_bounds_read(self):
        # A child may count more than its parent: an evicted point routed to a child already at
        # 0 leaves it at 0 while its sibling keeps counting it.
        reads_back(document([split_root(height=3, left_height=7, right_height=0),
                             leaf(3, [0.0, 0.0], [1.0, 1.0])], WINDOW))

    @pytest.mark.parametrize("points", [
        [[0.9, 0.9], [0.8, 0.1], [0.2, 0.5], [0.95, 0.3], [0.1, 0.1], [0.7, 0.7]],
        [[0.1, 0.2], [0.3, 0.3], [0.9, 0.9], [0.2, 0.8], [0.6, 0.6], [0.05, 0.5]],
    ])
    def test_counts_at_their_bounds_keep_a_state_that_reads(self, points):
        # A count read at its bound (its parent's plus the window's length plus one) would pass
        # it once the parent counts an eviction that went to the sibling: it is held there.
        detector = reads_back(document([split_root(height=3, left_height=7, right_height=0),
                                        leaf(3, [0.0, 0.0], [1.0, 1.0])], WINDOW,
                                       window_size=3, max_leaf_samples=0))
        for point in points * 3:
            detector.update(point)
            text = detector.to_json()
            assert OnlineIForest.from_json(text).to_json() == text

    def test_depth_sixty_reads_and_sixty_one_does_not(self):
        window = [[0.5]]
        deep = reads_back(document([chain(60)], window, input_dim=1))
        assert max(d for d, _, _ in nodes_of(json.loads(deep.to_json())["trees"][0]["root"])) == 60
        text = json.dumps(document([chain(61)], window, input_dim=1))
        with pytest.raises(ValueError) as info:
            OnlineIForest.from_json(text)
        assert str(info.value).startswith(PREFIX + "recursion limit exceeded at line 1 column ")

    def test_no_split_at_depth_sixty(self):
        # With max_leaf_samples 0 every update splits the leaf it reaches, but never one at
        # depth 60, so the state stays readable.
        detector = reads_back(document([chain(58, root_height=3)], [[0.5]] * 3, input_dim=1,
                                       window_size=4, max_leaf_samples=0))
        for i in range(200):
            detector.update([(i % 17) / 16.0])
        doc = check_invariants(detector)
        assert max(d for d, _, _ in nodes_of(doc["trees"][0]["root"])) == 60
        assert OnlineIForest.from_json(detector.to_json()).to_json() == detector.to_json()


class TestAcceptedStates:
    @pytest.mark.parametrize(
        "changes",
        [dict(max_leaf_samples=0), dict(window_size=0), dict(window_size=0, max_leaf_samples=0),
         dict(num_trees=32), dict(window_size=2)],
    )
    def test_stay_usable(self, changes):
        doc = document([split_root(), leaf(3, [0.0, 0.0], [1.0, 1.0])], WINDOW, **changes)
        detector = reads_back(doc)
        for point in stream(100, 2, seed=2):
            # A zero threshold or window makes the depth limit infinite or NaN, and the score with
            # it: plain arithmetic, nothing to refuse.
            assert type(detector.update_and_score(point)) is float
        assert detector.entries_seen() == 103
        assert detector.num_trees() == 2
        text = detector.to_json()
        assert OnlineIForest.from_json(text).to_json() == text
        # Unpickling builds OnlineIForest(input_dim) with the other settings at their defaults,
        # so settings the constructor refuses rebuild too.
        assert pickle.loads(pickle.dumps(detector)).to_json() == text
        assert copy.deepcopy(detector).to_json() == text

    @pytest.mark.parametrize(
        "doc",
        [
            document([None, None], []),
            document([leaf(0, [0.0, 0.0], [1.0, 1.0])], []),
            document([split_root(height=3, left_height=7, right_height=0)], WINDOW),
            # With a full window every update evicts at once: an empty tree stays empty, and a
            # root keeps counting the window.
            document([None, leaf(3, [0.0, 0.0], [1.0, 1.0])], WINDOW, window_size=3),
            document([None, leaf(9, [0.0, 0.0], [1.0, 1.0])], WINDOW * 3, window_size=8),
            document([None], WINDOW, window_size=0),
        ],
    )
    def test_roots_that_count_the_window_stay_readable(self, doc):
        detector = reads_back(doc)
        for point in stream(40, 2, seed=5):
            assert type(detector.update_and_score(point)) is float
            text = detector.to_json()
            assert OnlineIForest.from_json(text).to_json() == text
        window = len(json.loads(text)["window"])
        roots = [t["root"] for t in json.loads(text)["trees"]]
        full = window >= doc["config"]["window_size"]
        assert all(full if r is None else r["height"] == window for r in roots)

    def test_window_longer_than_window_size_keeps_its_length(self):
        detector = reads_back(document([None], WINDOW * 3, window_size=2))
        detector.update([0.5, 0.5])
        assert len(json.loads(detector.to_json())["window"]) == 9

    def test_no_trees_scores_zero(self):
        detector = reads_back(document([], WINDOW, num_trees=32))
        assert detector.num_trees() == 0
        detector.update([1.0, 2.0])
        assert detector.score([1.0, 2.0]) == 0.0

    def test_fewer_trees_than_configured(self):
        source = OnlineIForest(2, num_trees=3, window_size=30, max_leaf_samples=3, seed=4)
        for point in stream(50, 2, seed=3):
            source.update(point)
        doc = json.loads(source.to_json())
        doc["config"]["num_trees"] = 32
        detector = OnlineIForest(2, seed=1)
        detector.__setstate__(json.dumps(doc))
        assert detector.num_trees() == 3
        assert repr(detector) == ("OnlineIForest(input_dim=2, num_trees=32, window_size=30,"
                                  " max_leaf_samples=3, entries_seen=50)")
        # The score averages over the trees held.
        assert detector.score([0.1, 0.2]) == source.score([0.1, 0.2])
