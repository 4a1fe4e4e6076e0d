"""The track files users have (either separator, any header style, racelines of other tools), edges
that fold, and the spline tools that mend a centreline."""

import math
import warnings

import numpy as np
import pytest

from vorne.control.raceline import load_raceline
from vorne.race import Track
from vorne.race.track_mending import EdgeFoldWarning

ROWS = [(0.0, 0.0, 1.0, 1.5), (8.0, 0.0, 1.0, 1.5), (8.0, 8.0, 1.25, 1.0), (0.0, 8.0, 1.0, 1.0)]


@pytest.mark.parametrize("separator", [",", ";", ", ", " ; "])
@pytest.mark.parametrize(
    "header",
    [
        "# x_m, y_m, w_tr_right_m, w_tr_left_m\n",
        "x_m{sep}y_m{sep}w_tr_right_m{sep}w_tr_left_m\n",
        "",
    ],
)
def test_centrelines_read_alike_with_either_separator_and_any_header(tmp_path, separator, header):
    text = header.format(sep=separator) + "".join(
        separator.join(repr(v) for v in row) + "\n" for row in ROWS
    )
    path = tmp_path / "t.csv"
    path.write_text(text, encoding="utf-8")
    track = Track.from_csv(path)
    assert track.points.tolist() == [[r[0], r[1]] for r in ROWS]
    assert track.widths.tolist() == [[r[2], r[3]] for r in ROWS]


def circle_line(count=200, radius=6.0, from_north=False, separator=";", closed=False):
    """A counter-clockwise circle as a seven-column raceline, heading from east or north."""
    angle = np.arange(count + (1 if closed else 0)) * 2 * math.pi / count
    s = radius * angle
    x, y = radius * np.cos(angle), radius * np.sin(angle)
    heading = angle + math.pi / 2
    psi = heading - math.pi / 2 if from_north else heading
    if from_north:
        psi = (psi + math.pi) % (2 * math.pi) - math.pi  # wrapped, as such tools write it
    rows = np.stack(
        [s, x, y, psi, np.full_like(s, 1 / radius), np.full_like(s, 3.0), np.zeros_like(s)], axis=1
    )
    if closed:
        rows[-1, 1:3] = rows[0, 1:3]
    body = "".join(separator.join(repr(float(v)) for v in row) + "\n" for row in rows)
    return (
        f"# s_m{separator} x_m{separator} y_m{separator} psi_rad{separator} "
        f"kappa_radpm{separator} vx_mps{separator} ax_mps2\n" + body
    )


@pytest.mark.parametrize(
    "from_north, separator, closed", [(False, ",", False), (True, ";", True), (True, ",", False)]
)
def test_racelines_of_other_tools_load_with_this_packages_conventions(
    tmp_path, from_north, separator, closed
):
    path = tmp_path / "line.csv"
    path.write_text(
        circle_line(from_north=from_north, separator=separator, closed=closed), encoding="utf-8"
    )
    line = load_raceline(path)
    assert len(line) == 200 and line.length == pytest.approx(2 * math.pi * 6.0, rel=1e-3)
    expected = np.arange(200) * 2 * math.pi / 200 + math.pi / 2
    np.testing.assert_allclose(line.psi, expected, atol=1e-12)  # from east and continuous
    assert line.lap_time == pytest.approx(line.length / 3.0, rel=1e-9)


def test_a_raceline_of_another_tool_is_followed_round_its_track(tmp_path):
    import vorne
    from vorne.control import RacelinePursuit

    path = tmp_path / "line.csv"
    path.write_text(circle_line(from_north=True, separator=";", closed=True), encoding="utf-8")
    track = Track.circle(6.0, 2.0)
    race = vorne.Race(track, dt=0.01, seed=1)
    race.add_agent("p", controller=RacelinePursuit(track, line=load_raceline(path)))
    race.reset()
    race.step({}, steps=1500)
    (car,) = race.standings()
    # The profile's 3 m/s make a 12.6 s lap; the pursuit holds the line, a little slower.
    assert car.laps == 1 and not car.off_track and abs(car.d) < 0.2 and car.lap_times[0] < 15.0


@pytest.mark.parametrize(
    "content, words",
    [
        (
            circle_line(),
            "7 values, a raceline file (s_m, x_m, y_m, psi_rad, kappa_radpm, vx_mps, ax_mps2): "
            "read it with vorne.control.load_raceline",
        ),
        (
            "s_m;x_m;y_m;psi_rad;kappa_radpm;vx_mps;ax_mps2\n0;0;0;0;0;1;0\n",
            "line 1: 7 values, a raceline file",
        ),
        (
            "image: m.png\nresolution: 0.05\n",
            "a map YAML, not a track CSV: pass it to vorne.load_track",
        ),
        (
            b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\xff\xfe",
            "a PNG image, not a track CSV (a map's image: pass its YAML",
        ),
        (b"\xff\xd8\xff\xe0\x00\x10JFIF", "a JPEG image, not a track CSV"),
        (b"0,0,1,1\n\xff\xfe,1,1\n", "not a track CSV (not UTF-8 text: byte 8)"),
    ],
)
def test_other_files_given_as_a_centreline_get_one_line_naming_the_format(tmp_path, content, words):
    path = tmp_path / "t.csv"
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(ValueError) as error:
        Track.from_csv(path)
    message = str(error.value)
    assert message.startswith(str(path)) and words in message and "\n" not in message, message


def hairpin(radius=0.7, half_width=1.1, straight=10.0, points_per_turn=40):
    """A stadium whose turns' centreline radius is ``radius``: each turn folds its inside edge when
    the radius is below the half-width."""
    a = np.linspace(-math.pi / 2, math.pi / 2, points_per_turn, endpoint=False)
    right = np.stack([straight + radius * np.cos(a), radius * np.sin(a)], axis=1)
    left = np.stack([-radius * np.cos(a), -radius * np.sin(a)], axis=1)
    bottom = np.stack([np.linspace(0, straight, 20, endpoint=False), np.full(20, -radius)], axis=1)
    top = np.stack([np.linspace(straight, 0, 20, endpoint=False), np.full(20, radius)], axis=1)
    pts = np.vstack([bottom, right, top, left])
    w = np.full(len(pts), half_width)
    return pts[:, 0], pts[:, 1], w, w


def test_a_folding_edge_warns_naming_s_or_is_refused():
    x, y, wr, wl = hairpin()
    with pytest.warns(EdgeFoldWarning) as caught:
        track = Track(x, y, wr, wl, name="tight")
    message = str(caught[0].message)
    # The first fold is the first turn's, which begins after the 10 m straight.
    s_named = float(message.split("s = ")[1].split(" m")[0])
    assert 10.0 <= s_named < 10.0 + math.pi * 0.7
    assert (
        "the left edge folds" in message
        and "radius 0.70" in message
        and "left width 1.100 m" in message
    )
    with pytest.raises(ValueError, match="tight: the left edge folds at s = "):
        Track(x, y, wr, wl, name="tight", folds="refuse")
    # Wide enough turns, or narrower widths, say nothing.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Track(*hairpin(radius=1.3))
        Track(*hairpin(half_width=0.6))
        Track(x, y, wr, wl, folds="ignore")
    with pytest.raises(ValueError, match="folds must be one of warn, refuse, ignore"):
        Track(x, y, wr, wl, folds="maybe")
    assert track.length > 20.0


def test_resampled_spaces_points_evenly_on_the_same_loop():
    x, y, wr, wl = hairpin(radius=2.0)
    track = Track(x, y, wr * np.linspace(1.0, 0.5, len(x)), wl)
    again = track.resampled(0.25)
    steps = np.hypot(*np.diff(np.vstack([again.points, again.points[:1]]), axis=0).T)
    assert steps.max() / steps.min() < 1.001 and steps.mean() == pytest.approx(0.25, rel=0.01)
    assert again.length == pytest.approx(track.length, rel=2e-3)
    # On the loop and with the widths carried along (the right width falls from 1.1 to 0.55).
    _, d = track.frenet(*again.points.T)
    assert np.abs(d).max() < 0.02
    assert again.widths[:, 0].max() <= 1.1 + 1e-9 and again.widths[:, 0].min() >= 0.55 - 0.02
    with pytest.raises(ValueError, match="spacing must be a positive distance"):
        track.resampled(0.0)


def test_smoothed_takes_out_jitter_and_mends_the_folds_it_made():
    rng = np.random.default_rng(4)
    angle = np.arange(400) * 2 * math.pi / 400
    x = 8.0 * np.cos(angle) + rng.normal(0, 0.03, 400)
    y = 8.0 * np.sin(angle) + rng.normal(0, 0.03, 400)
    w = np.full(400, 1.0)
    with pytest.warns(EdgeFoldWarning):
        jittery = Track(x, y, w, w)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        smooth = jittery.smoothed(0.03)
    radius = np.hypot(*smooth.points.T)
    assert np.abs(radius - 8.0).max() < 0.03 < np.abs(np.hypot(x, y) - 8.0).max()
    with pytest.raises(ValueError, match="smoothing must be a non-negative distance"):
        jittery.smoothed(-1.0)
