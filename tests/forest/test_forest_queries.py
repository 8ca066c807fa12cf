"""Forest updates, scores and queries through the Python surface: lengths, finiteness, result
shapes, argument conversions and the errors of each query."""

import math

import pytest

import ondrel
from assertions import raises_exactly, raises_noted
from forest_support import stream

Forest = ondrel.Forest

FAR = [50.0, -50.0, 50.0]
NEGATIVE = "can't convert negative int to unsigned"
NOT_INT = "'{}' object cannot be interpreted as an integer"
NOT_SEQUENCE = "{} is not an instance of 'Sequence'"
NEEDS_SHINGLING = "extrapolation requires internal_shingling = true"
NOT_A_LIST = "'str' object cannot be converted to a list"


class TestUpdate:
    @pytest.mark.parametrize(
        "kwargs, point, message",
        [
            (dict(input_dim=3, shingle_size=2), [0.0] * 6, "dimension mismatch: expected 3, got 6"),
            (
                dict(input_dim=3, shingle_size=2, internal_shingling=False),
                [0.0] * 3,
                "dimension mismatch: expected 6, got 3",
            ),
            (dict(input_dim=2), [], "dimension mismatch: expected 2, got 0"),
        ],
    )
    def test_wrong_length_changes_nothing(self, kwargs, point, message):
        forest = Forest(num_trees=3, seed=1, **kwargs)
        before = forest.to_json()
        for call in (forest.update, forest.update_and_score):
            raises_exactly(lambda: call(point), ValueError, message)
        assert forest.entries_seen() == 0
        assert forest.to_json() == before

    @pytest.mark.parametrize(
        "point",
        [[math.nan, 0.0, 0.0], [0.0, math.inf, 0.0], [0.0, 0.0, -math.inf], [1e300, 0.0, 0.0]],
    )
    def test_non_finite_points_are_refused_and_change_nothing(self, forest, point):
        before = forest.to_json()
        for call in (forest.update, forest.update_and_score):
            raises_exactly(lambda: call(point), ValueError, "point values must be finite")
        assert forest.entries_seen() == 120
        assert forest.to_json() == before

    def test_non_finite_queries_are_answered(self, forest):
        assert type(forest.score([math.nan, 0.0, 0.0])) is float
        assert type(forest.density([math.inf, 0.0, 0.0])) is float

    def test_update_and_score_is_score_then_update(self):
        points = stream(150, 3, seed=4)
        combined = Forest(3, num_trees=8, capacity=16, seed=2)
        separate = Forest(3, num_trees=8, capacity=16, seed=2)
        for point in points:
            expected = separate.score(point)
            separate.update(point)
            assert combined.update_and_score(point) == expected
        assert combined.to_json() == separate.to_json()
        assert combined.entries_seen() == 150

    def test_update_and_score_with_a_full_shingle_fails_in_update(self, shingled):
        # score takes a whole shingled vector, but an internally shingled update does not.
        before = shingled.to_json()
        point = [0.1] * 6
        assert isinstance(shingled.score(point), float)
        raises_exactly(
            lambda: shingled.update_and_score(point),
            ValueError,
            "dimension mismatch: expected 2, got 6",
        )
        assert shingled.to_json() == before

    def test_points_of_any_sequence_and_number_type(self, forest):
        point = [1.0, 2.0, 3.0]
        expected = forest.score(point)
        assert forest.score((1.0, 2.0, 3.0)) == expected
        assert forest.score([1, 2, 3]) == expected
        assert forest.score(range(1, 4)) == expected
        assert forest.score(bytes([1, 2, 3])) == expected


class TestScores:
    def test_empty_forest_scores_zero(self):
        forest = Forest(3, num_trees=4, seed=0)
        for point in ([1.0, 2.0, 3.0], FAR):
            assert forest.score(point) == 0.0
            assert forest.displacement_score(point) == 0.0
            assert forest.density(point) == 0.0

    def test_after_one_update(self):
        forest = Forest(2, num_trees=5, seed=9)
        forest.update([1.0, 2.0])
        assert forest.score([1.0, 2.0]) == 0.5
        assert forest.displacement_score([1.0, 2.0]) == 0.125
        assert forest.density([1.0, 2.0]) == 1.0
        assert forest.score([3.0, 4.0]) == 1.0
        assert forest.displacement_score([3.0, 4.0]) == 0.5
        assert forest.density([3.0, 4.0]) == 0.0

    def test_far_points_score_higher(self, forest):
        assert forest.score(FAR) > 2 * forest.score([1.0, 1.0, 1.0])
        assert forest.displacement_score(FAR) > forest.displacement_score([1.0, 1.0, 1.0])

    def test_query_vector_replaces_the_newest_observation(self):
        forest = Forest(1, shingle_size=3, num_trees=4, seed=6)
        for value in (1.0, 2.0, 3.0):
            forest.update([value])
        assert forest.score([9.0]) == forest.score([1.0, 2.0, 9.0])
        assert forest.density([3.0]) == forest.density([1.0, 2.0, 3.0]) == 1.0
        raises_exactly(
            lambda: forest.score([1.0, 2.0]), ValueError, "dimension mismatch: expected 3, got 2"
        )

    @pytest.mark.parametrize("method", ["score", "displacement_score", "density", "attribution"])
    def test_wrong_length(self, shingled, method):
        raises_exactly(
            lambda: getattr(shingled, method)([0.0] * 3),
            ValueError,
            "dimension mismatch: expected 6, got 3",
        )


class TestAttribution:
    def test_shape(self, forest, shingled):
        for made, point, length in ((forest, FAR, 3), (shingled, [9.0, 9.0], 6)):
            pairs = made.attribution(point)
            assert len(pairs) == length
            for pair in pairs:
                assert list(pair) == ["below", "above"]
                assert all(type(value) is float and value >= 0.0 for value in pair.values())

    def test_empty_forest_gives_zeros(self):
        assert Forest(2, shingle_size=2, seed=0).attribution([1.0, 1.0]) == [
            {"below": 0.0, "above": 0.0}
        ] * 4

    def test_sides_and_sum(self, forest):
        above_all = forest.attribution(FAR)
        total = sum(pair["below"] + pair["above"] for pair in above_all)
        assert total == pytest.approx(forest.score(FAR), rel=0.05)
        # The first and last values lie above all data, the middle one below.
        assert above_all[0]["above"] == above_all[2]["above"] == 0.0
        assert above_all[1]["below"] == 0.0 and above_all[1]["above"] > 0.0


class TestNearNeighbors:
    def test_shape_and_order(self, forest):
        found = forest.near_neighbors(FAR, top_k=5, percentile=0)
        assert len(found) == 5
        for neighbor in found:
            assert list(neighbor) == ["score", "point", "distance"]
            assert type(neighbor["score"]) is float and neighbor["score"] > 0.0
            assert len(neighbor["point"]) == 3
            assert all(type(value) is float for value in neighbor["point"])
            distance = sum(abs(q - p) for q, p in zip(FAR, neighbor["point"]))
            assert neighbor["distance"] == pytest.approx(distance, rel=1e-6)
        distances = [neighbor["distance"] for neighbor in found]
        assert distances == sorted(distances)

    def test_defaults(self, forest):
        assert forest.near_neighbors(FAR) == forest.near_neighbors(FAR, 10, 50)
        assert len(forest.near_neighbors(FAR, percentile=0)) == 10

    def test_empty_results(self, forest):
        assert Forest(3, seed=0).near_neighbors(FAR) == []
        assert forest.near_neighbors(FAR, top_k=0, percentile=0) == []

    def test_percentile_is_checked_before_the_length(self, forest):
        raises_exactly(
            lambda: forest.near_neighbors([1.0], percentile=101),
            ValueError,
            "percentile must be in [0, 100]",
        )
        raises_exactly(
            lambda: forest.near_neighbors([1.0], percentile=100),
            ValueError,
            "dimension mismatch: expected 3, got 1",
        )

    @pytest.mark.parametrize(
        "kwargs, exception, message, parameter",
        [
            (dict(top_k=-1), OverflowError, NEGATIVE, "top_k"),
            (dict(top_k=2.0), TypeError, NOT_INT.format("float"), "top_k"),
            (dict(percentile=2**64), OverflowError, "int too big to convert", "percentile"),
            # The point is converted first.
            (dict(point="abc", top_k=-1), TypeError, NOT_A_LIST, "point"),
        ],
    )
    def test_conversion_errors(self, forest, kwargs, exception, message, parameter):
        kwargs.setdefault("point", FAR)
        raises_noted(lambda: forest.near_neighbors(**kwargs), exception, message, parameter)


class TestImpute:
    def test_fills_only_the_missing_positions(self, forest):
        point = [0.5, 123.0, -0.25]
        filled = forest.impute(point, [1])
        assert len(filled) == 3 and all(type(value) is float for value in filled)
        assert filled[0] == 0.5 and filled[2] == -0.25
        assert filled[1] != 123.0
        # A position listed twice gets the same value twice.
        assert forest.impute(point, [1, 1]) == filled

    def test_repeats_without_update_whatever_the_centrality(self, forest):
        point = [0.0, 0.0, 0.0]
        for centrality in (1.0, 0.5, 0.0, -1.0, 2):
            assert forest.impute(point, [0, 2], centrality) == forest.impute(
                point, [0, 2], centrality=centrality
            )

    @pytest.mark.parametrize(
        "point, missing, exception, message",
        [
            ([0.0] * 3, [], ValueError, "missing list is empty"),
            ([0.0] * 2, [], ValueError, "missing list is empty"),
            ([0.0] * 2, [0], ValueError, "dimension mismatch: expected 3, got 2"),
            ([0.0] * 3, [0, 3], RuntimeError, "index out of bounds: 3"),
            ([0.0] * 3, [2**64 - 1], RuntimeError, "index out of bounds: 18446744073709551615"),
        ],
    )
    def test_errors(self, forest, point, missing, exception, message):
        raises_exactly(lambda: forest.impute(point, missing), exception, message)

    def test_empty_forest_is_not_ready(self):
        raises_exactly(
            lambda: Forest(2, seed=0).impute([0.0, 0.0], [0]),
            RuntimeError,
            "forest not ready: insufficient data",
        )

    def test_needs_the_full_shingle(self, shingled):
        assert len(shingled.impute([0.0] * 6, [5])) == 6
        raises_exactly(
            lambda: shingled.impute([0.0] * 2, [1]),
            ValueError,
            "dimension mismatch: expected 6, got 2",
        )

    @pytest.mark.parametrize(
        "kwargs, exception, message, parameter",
        [
            (dict(missing="01"), TypeError, NOT_A_LIST, "missing"),
            (dict(missing={0}), TypeError, NOT_SEQUENCE.format("'set' object"), "missing"),
            (dict(missing=None), TypeError, NOT_SEQUENCE.format("'None'"), "missing"),
            (dict(missing=[0, -1]), OverflowError, NEGATIVE, "missing"),
            (dict(missing=[0.0]), TypeError, NOT_INT.format("float"), "missing"),
            (dict(centrality="high"), TypeError, "must be real number, not str", "centrality"),
            (dict(point=5), TypeError, NOT_SEQUENCE.format("'int' object"), "point"),
        ],
    )
    def test_conversion_errors(self, forest, kwargs, exception, message, parameter):
        kwargs.setdefault("point", [0.0] * 3)
        kwargs.setdefault("missing", [0])
        raises_noted(lambda: forest.impute(**kwargs), exception, message, parameter)


class TestExtrapolate:
    def test_shape(self, shingled):
        assert shingled.extrapolate(0) == []
        for look_ahead in (1, 2, 3):
            values = shingled.extrapolate(look_ahead)
            assert len(values) == 2 * look_ahead
            assert all(type(value) is float and math.isfinite(value) for value in values)
        # Each step re-estimates one block, newest first, and sees the blocks estimated before.
        assert shingled.extrapolate(3)[:4] == shingled.extrapolate(2)

    def test_follows_a_repeating_pattern(self):
        forest = Forest(1, shingle_size=4, num_trees=20, capacity=64, seed=8)
        pattern = [0.0, 1.0, 2.0, 3.0]
        for i in range(400):
            forest.update([pattern[i % 4]])
        # The buffer ends with 0, 1, 2, 3; each block is re-estimated from the others.
        assert forest.extrapolate(4) == [3.0, 2.0, 1.0, 0.0]

    @pytest.mark.parametrize(
        "kwargs, look_ahead, exception, message",
        [
            (dict(internal_shingling=False, shingle_size=2), 1, ValueError, NEEDS_SHINGLING),
            (dict(internal_shingling=False), 0, ValueError, NEEDS_SHINGLING),
            (dict(), 1, ValueError, "extrapolation requires shingle_size > 1"),
            (dict(), 0, ValueError, "extrapolation requires shingle_size > 1"),
            (
                dict(shingle_size=4),
                5,
                ValueError,
                "extrapolation requires look_ahead <= shingle_size (got 5, shingle_size=4)",
            ),
            (dict(shingle_size=2), 1, RuntimeError, "forest not ready: insufficient data"),
        ],
    )
    def test_errors(self, kwargs, look_ahead, exception, message):
        forest = Forest(2, num_trees=2, seed=0, **kwargs)
        raises_exactly(lambda: forest.extrapolate(look_ahead), exception, message)

    def test_look_ahead_conversion(self, shingled):
        raises_noted(
            lambda: shingled.extrapolate(-1),
            OverflowError,
            "can't convert negative int to unsigned",
            "look_ahead",
        )


def test_queries_change_nothing(forest, shingled):
    # Not even a generator moves: impute draws from private copies.
    for made, point, full in ((forest, FAR, FAR), (shingled, [9.0, 9.0], [9.0] * 6)):
        before = made.to_json()
        made.score(point)
        made.displacement_score(point)
        made.density(point)
        made.attribution(point)
        made.near_neighbors(point, percentile=0)
        made.impute(full, [0], centrality=0.25)
        if made is shingled:
            made.extrapolate(3)
        assert made.to_json() == before

