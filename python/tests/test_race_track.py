"""Tracks: files, validation, Frenet coordinates and the inside test."""

import math

import numpy as np
import pytest

import vorne
from vorne.race import Track, bundled_tracks, load_track


def square(side=10.0, width=1.0):
    # Counter-clockwise square, start line at the origin heading +x.
    x = [0, side, side, 0]
    y = [0, 0, side, side]
    return Track(x, y, [width] * 4, [width] * 4, name="square")


def test_bundled_tracks_load_and_close_without_crossing():
    names = bundled_tracks()
    assert {"oval", "hairpins", "speedway"} <= set(names)
    lengths = {name: vorne.load_track(name).length for name in names}
    assert lengths["speedway"] > lengths["hairpins"] > 100 and lengths["oval"] > 90


def test_csv_round_trip_is_exact_and_a_closing_point_is_dropped(tmp_path):
    track = load_track("hairpins")
    path = track.to_csv(tmp_path / "copy.csv")
    again = Track.from_csv(path)
    assert again.points.tobytes() == track.points.tobytes()
    assert again.widths.tobytes() == track.widths.tobytes()
    assert again.length == track.length
    text = (
        "# x_m, y_m, w_tr_right_m, w_tr_left_m\n0,0,1,1\n4,0,1,1\n4,4,1,1\n0,4,1,1\n"
        "0,0,1,1  # closes\n"
    )
    assert len(Track.from_text(text).points) == 4
    bare_header = "x_m,y_m,w_tr_right_m,w_tr_left_m\n0,0,1,1\n4,0,1,1\n4,4,1,1\n"
    assert len(Track.from_text(bare_header).points) == 3


@pytest.mark.parametrize(
    "text, line, words",
    [
        ("0,0,1,1\n1,0,1,1\n", None, "too few points"),
        ("0,0,1,1\n4,0,1,1\n4,4,nan,1\n0,4,1,1\n", 3, "non-finite"),
        ("0,0,1,1\n4,0,1,1\n# comment\n4,4,1,-0.5\n0,4,1,1\n", 4, "negative width"),
        ("0,0,1,1\n4,0,1,1\n4,0,1,1\n0,4,1,1\n", 3, "repeats"),
        ("0,0,1,1\n4,0,1\n", 2, "expected 4 values"),
        ("0,0,1,1\n4,zero,1,1\n", 2, "not a number"),
        # A bow tie: the segment from (4,0) to (0,4) crosses the one from (4,4) back to (0,0).
        ("0,0,1,1\n4,0,1,1\n0,4,1,1\n4,4,1,1\n", 4, "meets the one from line 2"),
        ("", None, "no points"),
        # Degenerate or overflowing centrelines: formerly NaN edges and an infinite length.
        ("0,0,1,1\n1,0,1,1\n2,0,1,1\n", 1, "turns back on itself"),
        ("0,0,1,1\n1e200,0,1,1\n1e200,1e200,1,1\n0,1e200,1,1\n", 2, "beyond 1e9 m"),
        ("0,0,1,1\n4,0,1,1\n4,4,1e300,1\n0,4,1,1\n", 3, "beyond 1e9 m"),
        ("0,0,1,1\n1e-200,0,1,1\n4,4,1,1\n0,4,1,1\n", 2, "too close to the point before it"),
    ],
)
def test_malformed_files_name_the_line(tmp_path, text, line, words):
    path = tmp_path / "bad.csv"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as caught:
        Track.from_csv(path)
    message = str(caught.value)
    assert str(path) in message and words in message
    if line is not None:
        assert f"line {line}:" in message


def test_frenet_of_known_points_on_a_square():
    track = square()
    x = np.array([5.0, 10.5, 5.0, -0.2, 0.0, 9.9])
    y = np.array([0.3, 5.0, 10.0, 5.0, 0.0, -0.4])
    s, d = track.frenet(x, y)
    np.testing.assert_allclose(s, [5.0, 15.0, 25.0, 35.0, 0.0, 9.9], atol=1e-12)
    np.testing.assert_allclose(d, [0.3, -0.5, 0.0, -0.2, 0.0, -0.4], atol=1e-12)
    assert track.inside(x, y).tolist() == [True, True, True, True, True, True]
    # Outside a corner the offset is the distance to it, signed by the corner's bisector.
    s, d = track.frenet(11.0, -1.0)
    assert s == pytest.approx(10.0) and d == pytest.approx(-math.sqrt(2.0))
    assert not track.inside(11.0, -1.0) and track.inside(10.5, -0.5)
    # Widths interpolate between points.
    ramp = Track([0, 10, 10, 0], [0, 0, 10, 10], [1, 3, 1, 1], [1, 1, 1, 1])
    assert ramp.inside(5.0, -1.9) and not ramp.inside(5.0, -2.1)


def test_frenet_is_vectorised_over_shapes_and_continuous_but_at_the_line():
    track = load_track("hairpins")
    pts = track.points
    # Points just left of the centreline, densely along it.
    t = np.linspace(0.0, 1.0, 2001)[:-1]
    seg = np.floor(t * len(pts)).astype(int)
    frac = t * len(pts) - seg
    nxt = (seg + 1) % len(pts)
    x = pts[seg, 0] + frac * (pts[nxt, 0] - pts[seg, 0])
    y = pts[seg, 1] + frac * (pts[nxt, 1] - pts[seg, 1])
    s, d = track.frenet(x.reshape(40, 50), y.reshape(40, 50))
    assert s.shape == (40, 50)
    steps = np.diff(s.reshape(-1))
    assert np.all(steps > 0) and steps.max() < 1.0
    assert np.all((s >= 0) & (s < track.length))
    np.testing.assert_allclose(d, 0.0, atol=1e-9)
    # One point at a time gives the same bits as all at once.
    s1, d1 = track.frenet(x[123], y[123])
    assert s1 == s.reshape(-1)[123] and d1 == d.reshape(-1)[123]


def test_circle_geometry_and_arguments():
    track = Track.circle(5.0, 1.0, points=512)
    assert track.length == pytest.approx(2 * math.pi * 5.0, rel=1e-5)
    s, d = track.frenet(0.0, 5.4)
    assert s == pytest.approx(track.length / 4, rel=1e-6) and d == pytest.approx(-0.4, abs=1e-4)
    assert track.inside(0.0, 5.45) and not track.inside(0.0, 5.55)
    for bad in [
        dict(radius=-1, width=1),
        dict(radius=5, width=11),
        dict(radius=5, width=1, points=3),
    ]:
        with pytest.raises(ValueError):
            Track.circle(**bad)


def test_load_track_unknown_name_lists_the_bundled_ones():
    with pytest.raises(FileNotFoundError, match="oval"):
        load_track("no_such_track")


def test_frenet_of_a_non_finite_point_names_it():
    track = square()
    with pytest.raises(ValueError, match=r"square: frenet: the point is not finite: \(nan, 0.0\)"):
        track.frenet(math.nan, 0.0)
    with pytest.raises(
        ValueError, match=r"inside: the point at index \(1, 0\) is not finite: \(inf, 1.0\)"
    ):
        track.inside(np.array([[0.0], [math.inf]]), 1.0)
    with pytest.raises(ValueError, match="heading_at"):
        track.heading_at([0.0, 1.0], [math.nan, 0.0])
