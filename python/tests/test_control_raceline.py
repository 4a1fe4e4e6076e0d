"""vorne.raceline: inside the track less the margin, straighter than the centreline, a speed
profile within the car's limits, the closed form on a circle, CSV both ways, and refusals;
drivable where corners are tighter than the half-width; inexact solves checked or refused."""

import importlib
import math
import types

import numpy as np
import pytest

import vorne
from vorne.control.limits import CarLimits

pytest.importorskip("clarabel")

L1 = vorne.Tier.L1_Bicycle
L2 = vorne.Tier.L2_DoubleTrack


@pytest.mark.parametrize("tier", [L1, L2])
@pytest.mark.parametrize("name", vorne.bundled_tracks())
def test_the_line_keeps_the_margin_bends_less_and_asks_no_more_than_the_car_has(name, tier):
    track = vorne.load_track(name)
    params = vorne.VehicleParams()
    line = vorne.raceline(track, params, tier=tier)
    margin = vorne.control.default_margin(params)
    # Inside: every point at least the margin from each edge (5 mm for the spline between points).
    assert line.as_track(track).widths.min() >= margin - 5e-3
    # Straighter than the centreline it started from: less summed squared curvature.
    cx, cy = track.points.T
    heading = np.unwrap(np.arctan2(np.roll(cy, -1) - cy, np.roll(cx, -1) - cx))
    turn = np.diff(np.append(heading, heading[0] + 2 * np.pi * np.sign(heading[-1] - heading[0])))
    centre_bending = np.sum(turn**2) / (track.length / len(cx))
    assert np.sum(line.kappa**2) * (line.length / len(line)) < centre_bending
    # The profile: never above the cornering limit, accelerating and braking within the car's
    # limits.
    limits = CarLimits.of(params, tier)
    assert (
        line.vx <= np.sqrt(0.9 * limits.lateral / np.maximum(np.abs(line.kappa), 1e-9)) + 1e-9
    ).all()
    assert (line.vx <= 0.97 * params.v_max + 1e-9).all()
    assert (line.ax <= 0.9 * limits.drive(line.vx) + 1e-6).all()
    assert (-line.ax <= 0.9 * limits.brake(np.roll(line.vx, -1)) + 1e-6).all()
    # The lap time is the time the profile takes.
    assert line.lap_time == pytest.approx(np.sum((line.length / len(line)) / line.vx), rel=0.02)


def test_on_a_circle_the_line_is_the_inner_edge_at_the_steady_cornering_speed():
    # At the cornering limit all the way round, a lap of radius R takes 2 pi sqrt(R / a): the
    # fastest line is the tightest one the margin allows, though it bends the most.
    track = vorne.Track.circle(10.0, 3.0, points=512)
    params = vorne.VehicleParams()
    line = vorne.raceline(track, params, margin=0.4)
    radius = np.hypot(line.x, line.y)
    np.testing.assert_allclose(radius, 10.0 - 1.5 + 0.4, atol=2e-3)
    np.testing.assert_allclose(line.kappa, 1.0 / 8.9, rtol=2e-3)
    np.testing.assert_allclose(line.vx, math.sqrt(0.9 * params.mu_clip * 9.80665 * 8.9), rtol=2e-3)
    assert line.lap_time == pytest.approx(line.length / line.vx.mean(), rel=1e-6)


def test_the_csv_gives_back_every_value(tmp_path):
    line = vorne.raceline("oval")
    path = line.to_csv(tmp_path / "oval_line.csv")
    header = path.read_text().splitlines()[1]
    assert header == "# s_m, x_m, y_m, psi_rad, kappa_radpm, vx_mps, ax_mps2"
    again = vorne.load_raceline(path)
    assert again.name == "oval" and again.length == line.length and again.lap_time == line.lap_time
    for column in ("s", "x", "y", "psi", "kappa", "vx", "ax"):
        assert getattr(again, column).tobytes() == getattr(line, column).tobytes()


@pytest.mark.parametrize(
    "text, message",
    [
        ("0, 0, 0, 0, 0, 1\n", r"line 1: expected 7 values"),
        ("0, 0, 0, 0, 0, 1, x\n", r"line 1: not a number"),
        ("0, 0, 0, 0, 0, 1, 0\n1, 1, 0, 0, 0, nan, 0\n", r"line 2: non-finite value"),
        ("1, 0, 0, 0, 0, 1, 0\n0.5, 1, 0, 0, 0, 1, 0\n", r"line 2: s_m must increase"),
        ("0, 0, 0, 0, 0, 1, 0\n", r"at least 3 points, got 1"),
    ],
)
def test_a_bad_csv_is_refused_naming_the_file_and_line(tmp_path, text, message):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(ValueError, match=message) as caught:
        vorne.load_raceline(path)
    assert str(path) in str(caught.value)


def test_a_track_too_narrow_for_the_margin_and_bad_settings_are_refused():
    narrow = vorne.Track.circle(10.0, 0.6, name="narrow")
    with pytest.raises(
        ValueError,
        match=r"track 'narrow' is too narrow for the margin at s = 0.00 m .*width 0.600 m "
        r"is less than twice the margin 0.500 m",
    ):
        vorne.raceline(narrow, margin=0.5)
    for kwargs, message in [
        ({"margin": -1.0}, "margin must be finite"),
        ({"grip": 0.0}, "grip must be in"),
        ({"grip": 1.5}, "grip must be in"),
        ({"spacing": 0.0}, "spacing must be positive"),
    ]:
        with pytest.raises(ValueError, match=message):
            vorne.raceline("oval", **kwargs)
    bad = vorne.VehicleParams()
    bad.mu_clip = -1.0
    with pytest.raises(ValueError, match="mu_clip must be positive"):
        vorne.raceline("oval", bad)


# -- tracks whose corners are tighter than the half-width ------------------------------------

from vorne.race.track_shapes import hairpins, spielberg_like, tight_tracks  # noqa: E402

raceline_module = importlib.import_module("vorne.control.raceline")
qp_module = importlib.import_module("vorne.control.raceline_qp")


def _room_and_progress(line, track):
    """The least room to the edges, and the steps of the line's projection on the track's s."""
    room = line.as_track(track).widths.min()
    s, _ = track.frenet(line.x, line.y)
    steps = np.diff(np.append(s, s[0] + track.length)) % track.length
    return room, steps


@pytest.mark.parametrize(
    "name, tier", [(name, L1) for name in tight_tracks(0)] + [("spielberg_like", L2)]
)
def test_where_the_inside_edge_folds_the_line_stays_drivable(name, tier):
    track = tight_tracks(0)[name]
    params = vorne.VehicleParams()
    line = vorne.raceline(track, params, tier=tier)
    steering = vorne.control.steering_curvature(params)
    # Never beyond the bound (the steering limit less what the controller keeps), nor crawling.
    assert np.abs(line.kappa).max() <= 1.02 * raceline_module.CURVATURE_SHARE * steering
    assert line.vx.min() >= raceline_module.MIN_SPEED
    # Inside the widths less the margin, and always moving on along the track: no fold, no jump.
    room, steps = _room_and_progress(line, track)
    assert room >= vorne.control.default_margin(params) - 5e-3
    assert steps.min() > 0.0 and steps.max() < 4 * (line.length / len(line))
    # The same line, bit for bit, each time.
    again = vorne.raceline(track, params, tier=tier)
    assert again.x.tobytes() == line.x.tobytes() and again.vx.tobytes() == line.vx.tobytes()


def test_a_corner_no_line_can_take_and_bad_bounds_are_refused_naming_the_place(monkeypatch):
    # A 0.3 m hairpin with 0.1 m of room to each side: no line bends less than 1/0.3 m there.
    with pytest.raises(
        ValueError,
        match=r"raceline: the line of track 'hairpins_r0.3' bends at \d\.\d+ 1/m at "
        r"s = \d+\.\d\d m \(x .*, y .*\), beyond the steering limit 1.321 1/m",
    ):
        vorne.raceline(hairpins(0.3, half_width=0.6))
    for bad in (0.0, -1.0, 2.0, math.nan):
        with pytest.raises(ValueError, match=r"curvature_max must be in \(0, 1.32123\] 1/m"):
            vorne.raceline("oval", curvature_max=bad)
    monkeypatch.setattr(raceline_module, "MIN_SPEED", 50.0)
    with pytest.raises(
        ValueError,
        match=r"the profile of track 'oval' drops to \d+\.\d+ m/s at s = \d+\.\d\d m "
        r"\(x .*\), below the slowest a line may ask, 50.0 m/s",
    ):
        vorne.raceline("oval")


@pytest.mark.slow
def test_a_full_size_track_at_a_fine_spacing_is_solved():
    # 1.4 km in 5700 points: the bending operator's conditioning left Clarabel short of its
    # full tolerance (AlmostSolved), which was refused; the objective is scaled now, and an
    # inexact answer that keeps every constraint is taken.
    shape = spielberg_like().points * 20.0
    width = np.full(len(shape), 3.0)
    track = vorne.Track(shape[:, 0], shape[:, 1], width, width, name="full_size")
    line = vorne.raceline(track)
    room, steps = _room_and_progress(line, track)
    assert room >= vorne.control.default_margin(vorne.VehicleParams()) - 5e-3
    assert steps.min() > 0.0
    assert line.lap_time == pytest.approx(74.4, rel=0.01)


class _FakeResult:
    def __init__(self, status, x):
        self.status, self.x = status, x


def _fake_clarabel(answers):
    """A stand-in for clarabel whose solver gives ``answers`` in turn (status, x)."""
    real = importlib.import_module("clarabel")
    queue = list(answers)

    class Solver:
        def __init__(self, *args):
            pass

        def solve(self):
            return _FakeResult(*queue.pop(0))

    fake = types.SimpleNamespace(
        DefaultSettings=real.DefaultSettings,
        NonnegativeConeT=real.NonnegativeConeT,
        DefaultSolver=Solver,
    )
    return fake, queue


@pytest.mark.parametrize(
    "answers, expected",
    [
        ([("Solved", [0.5])], 0.5),
        # Inexact but within the tolerance of every row: taken, not solved again.
        (
            [("AlmostSolved", [1.0 + 0.5 * qp_module.FEASIBILITY_TOLERANCE])],
            1.0 + 0.5 * qp_module.FEASIBILITY_TOLERANCE,
        ),
        # Inexact and outside: solved once more with the robust settings.
        ([("AlmostSolved", [1.2]), ("Solved", [0.9])], 0.9),
        ([("MaxIterations", [0.3]), ("AlmostSolved", [0.4])], 0.4),
        (
            [("AlmostSolved", [1.2]), ("AlmostSolved", [1.1])],
            r"the QP was not solved: AlmostSolved; the worst constraint, row 0 here, is broken "
            r"by 0.1",
        ),
        (
            [("NumericalError", [math.nan]), ("InsufficientProgress", [math.nan])],
            r"the QP was not solved: InsufficientProgress$",
        ),
    ],
)
def test_an_inexact_answer_is_checked_then_retried_or_refused(monkeypatch, answers, expected):
    sparse = importlib.import_module("scipy.sparse")
    fake, queue = _fake_clarabel(answers)
    real_require = qp_module.require
    monkeypatch.setattr(
        qp_module, "require", lambda m, e: fake if m == "clarabel" else real_require(m, e)
    )
    # min (x - 2)^2 / 2 over x <= 1.
    args = (
        sparse.csc_matrix([[1.0]]),
        np.array([-2.0]),
        sparse.csc_matrix([[1.0]]),
        np.array([1.0]),
        "the QP",
        lambda row: f"row {row} here",
    )
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            qp_module.solve_qp(*args)
    else:
        assert qp_module.solve_qp(*args)[0] == pytest.approx(expected)
    assert not queue
