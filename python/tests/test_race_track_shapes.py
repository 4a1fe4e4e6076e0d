"""vorne.race.track_shapes: closed tracks with corners tighter than the half-width, the same
points for the same seed, and the path builders' refusals."""

import math

import numpy as np
import pytest

from vorne.race import track_shapes as shapes


def _curvature(points: np.ndarray) -> np.ndarray:
    """Menger curvature through each point and its two neighbours, around the loop."""
    a, b, c = np.roll(points, 1, axis=0), points, np.roll(points, -1, axis=0)
    cross = (b - a)[:, 0] * (c - b)[:, 1] - (b - a)[:, 1] * (c - b)[:, 0]
    return (
        2.0
        * cross
        / (
            np.linalg.norm(b - a, axis=1)
            * np.linalg.norm(c - b, axis=1)
            * np.linalg.norm(c - a, axis=1)
        )
    )


@pytest.mark.parametrize("seed", [0, 7])
def test_every_track_is_closed_2_2_m_wide_and_folds_somewhere(seed):
    tracks = shapes.tight_tracks(seed)
    assert set(tracks) == {
        "tight_corner",
        "chicane",
        "hairpins",
        "spielberg_like",
        "silverstone_like",
    }
    for name, track in tracks.items():
        pts = track.points
        gaps = np.linalg.norm(np.roll(pts, -1, axis=0) - pts, axis=1)
        # Closed: the step from the last point back to the first is one spacing, as the others
        # (chords on the tightest arcs are shorter by a relative (spacing / radius)**2 / 24).
        assert gaps[-1] == pytest.approx(track.length / len(pts), rel=1e-3), name
        assert gaps.min() > 0.99 * gaps.max(), name
        assert 45.0 <= track.length <= 110.0, name
        assert np.all(track.widths == shapes.HALF_WIDTH), name
        # Some corner is tighter than the half-width (the inside edge folds) but none below 0.55 m.
        peak = np.abs(_curvature(pts)).max()
        assert 1.0 / shapes.HALF_WIDTH < peak < 1.0 / 0.55, (name, peak)


def test_legs_of_a_track_never_share_road_away_from_their_corners():
    # Points far apart along the track are at least a width apart, except around the hairpins'
    # V, where the legs meet by design.
    for name, track in shapes.tight_tracks(0).items():
        pts = track.points
        s = np.arange(len(pts)) * (track.length / len(pts))
        along = np.abs(s[:, None] - s[None, :])
        along = np.minimum(along, track.length - along)
        apart = np.hypot(*(pts[:, None, :] - pts[None, :, :]).transpose(2, 0, 1))
        assert apart[along > 10.0].min() > 2.0 * shapes.HALF_WIDTH, name


def test_the_same_seed_gives_the_same_points_and_another_seed_other_points():
    first, again, other = shapes.tight_tracks(3), shapes.tight_tracks(3), shapes.tight_tracks(4)
    for name in first:
        assert np.array_equal(first[name].points, again[name].points), name
        assert not np.array_equal(first[name].points, other[name].points), name


def test_a_corner_has_exactly_the_radius_asked_for():
    track = shapes.tight_corner(0.6)
    assert np.abs(_curvature(track.points)).max() == pytest.approx(1.0 / 0.6, rel=0.01)


@pytest.mark.parametrize(
    "build, message",
    [
        (
            lambda: shapes.close_path(
                [shapes.straight(5), shapes.arc(1, 180), shapes.straight(5)], (0, 2)
            ),
            "the turns sum to 180",
        ),
        (
            lambda: shapes.close_path(
                [shapes.straight(5), shapes.arc(1, 180), shapes.straight(5), shapes.arc(1, 180)],
                (0, 2),
            ),
            "parallel",
        ),
        (
            lambda: shapes.close_path(
                [shapes.straight(5), shapes.arc(1, 180), shapes.straight(5), shapes.arc(1, 180)],
                (0, 1),
            ),
            "piece 1 is not a straight",
        ),
        (lambda: shapes.rounded_polygon([(0, 0), (1, 0), (0, 1)], [2.0, 2.0, 2.0]), "do not fit"),
        (lambda: shapes.rounded_polygon([(0, 0), (1, 0)], [1.0, 1.0]), "three or more vertices"),
        (lambda: shapes.arc(0.0, 90), "radius must be positive"),
    ],
)
def test_paths_that_cannot_close_are_refused_naming_why(build, message):
    with pytest.raises(ValueError, match=message):
        build()


def test_a_rounded_polygon_closes_by_construction():
    pieces = shapes.rounded_polygon([(0, 0), (10, 0), (10, 6), (0, 6)], [1.0, 2.0, 0.7, 1.5])
    x, y, heading = shapes._end_point(pieces)
    assert (x, y) == pytest.approx((0.0, 0.0), abs=1e-9)
    assert heading == pytest.approx(2.0 * math.pi)
