"""Controllers that hold on tracks whose corners are tighter than the half-width: trims the car
can follow one step at a time, counts of what went wrong (failed solves, stalls, excursions)
in the lap report and the environment's info, and no solver printing anything."""

import ctypes
import math

import numpy as np
import pytest

import vorne
from vorne import control
from vorne.control.evaluation import start_state
from vorne.control.watch import STALL_SHARE, STALL_TIME, Watch
from vorne.race import track_shapes

pytest.importorskip("osqp")

L1, L2 = vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack


@pytest.fixture(scope="module")
def tight():
    """A rounded rectangle with one 90-degree corner of radius 0.8 m, 1.1 m either side of the
    centreline (the inside edge folds there), about 72 m; its L1 and L2 racelines."""
    track = track_shapes.tight_corner(0.8)
    return track, {tier: vorne.raceline(track, tier=tier) for tier in (L1, L2)}


def line_past_the_lock():
    """A line no car can follow: round a 0.6 m ring (1.67 1/m against the default car's lock of
    1.32 1/m) at 2 m/s, its first quarter tightened to 0.5 m."""
    s = np.arange(200) * (2 * math.pi * 0.6) / 200
    kappa = np.where(s < 0.25 * s[-1], 2.0, 1 / 0.6)
    psi = np.cumsum(np.append(0.0, kappa[:-1] * np.diff(s))) + math.pi / 2
    x = 0.6 + np.cumsum(np.append(0.0, np.cos(psi[:-1]) * np.diff(s)))
    y = np.cumsum(np.append(0.0, np.sin(psi[:-1]) * np.diff(s)))
    return control.Raceline(
        "ring", s, x, y, psi, kappa, np.full(200, 2.0), np.zeros(200), float(s[-1] + s[1])
    )


@pytest.mark.parametrize("track_name", ["oval", "chicane", "tight", "past the lock"])
@pytest.mark.parametrize("tier", [L1, L2])
def test_one_step_from_a_trim_meets_the_profile(tight, track_name, tier):
    """At L2 the profile brakes at the ESC's regen cap less the drag; a trim whose command sat
    past that cap, where the step no longer moves with it, missed the profile by 0.7 m/s^2 on
    the oval. A trim is missing only where the line bends past the steering lock, and the
    first guess stands there, finite."""
    params = vorne.VehicleParams()
    if track_name == "tight":
        line = tight[1][tier]
    elif track_name == "past the lock":
        line = line_past_the_lock()
    else:
        track = track_shapes.chicane(0.9) if track_name == "chicane" else track_name
        line = vorne.raceline(track, tier=tier)
    ref = control.Reference(line, params, tier, 0.01)
    step = ref.lin(ref.states, ref.inputs)
    achieved = (step.x_next[:, 0] - ref.states[:, 0]) / 0.01
    lock = control.steering_curvature(params)
    assert (ref.unsolved == (np.abs(line.kappa) > lock)).all()
    solved = ~ref.unsolved
    if solved.any():
        assert np.abs(achieved - line.ax)[solved].max() < 1e-6
    assert np.isfinite(ref.states).all() and np.isfinite(ref.inputs).all()
    assert (np.abs(ref.inputs[:, 0]) <= params.steer_max).all()


@pytest.mark.parametrize(
    "name, tier, within",
    [
        ("stanley", L1, 0.05),
        ("lqr", L1, 0.05),
        ("ltv_mpc", L1, 0.05),
        ("stanley", L2, 0.10),
        ("lqr", L2, 0.10),
        ("ltv_mpc", L2, 0.10),
    ],
)
def test_controllers_lap_a_tight_track_cleanly(tight, name, tier, within):
    track, lines = tight
    controller = control.CONTROLLERS[name](track, tier=tier, line=lines[tier])
    report = control.drive_laps(controller, laps=1)
    assert report.stayed_on_track and len(report.lap_times) == 1
    assert (report.failed_solves, report.stalls, report.excursions) == (0, 0, 0)
    assert abs(report.gap) < within


def test_the_nmpc_laps_a_tight_track_cleanly(tight):
    track, lines = tight
    report = control.drive_laps(control.NMPC(track, tier=L1, line=lines[L1]), laps=1)
    assert report.stayed_on_track and len(report.lap_times) == 1
    assert (report.failed_solves, report.stalls, report.excursions) == (0, 0, 0)
    assert abs(report.gap) < 0.05


def blown_up(controller):
    """The LTV-MPC's model made unstable over the horizon (as at a point where the line bends
    past the steering lock): its condensed prediction overflows to inf and NaN."""
    controller.reference.error_A = controller.reference.error_A * 1e100
    return controller


def printed(capfd):
    """Everything written since the last look: to file descriptors 1 and 2 (a C library's
    printf, flushed from its buffer first) and to Python's sys.stdout and sys.stderr (where
    OSQP's messages go)."""
    ctypes.CDLL(None).fflush(None)
    out, err = capfd.readouterr()
    return out + err


def test_a_blown_up_problem_never_reaches_osqp_and_nothing_is_printed(tight, capfd):
    track, lines = tight
    controller = control.LTVMPC(track, tier=L1, line=lines[L1])
    state = start_state(controller)
    printed(capfd)
    controller(state, 0.0, vorne.Rng(0))  # a sound problem first: the solver is set up
    blown_up(controller)
    commands = [controller(state, 0.01 * k, vorne.Rng(0)) for k in range(1, 4)]
    assert printed(capfd) == ""
    assert controller.failed_solves == 3
    p = controller.params
    for command in commands:  # the fallback drives, finite and within the bounds
        assert (
            abs(command.steer_cmd) <= p.steer_max
            and -p.decel_max <= command.accel_cmd <= p.accel_max
        )


def test_a_blown_up_first_problem_is_refused_before_osqp_is_set_up(tight, capfd):
    track, lines = tight
    controller = blown_up(control.LTVMPC(track, tier=L1, line=lines[L1]))
    printed(capfd)
    command = controller(start_state(controller), 0.0, vorne.Rng(0))
    assert printed(capfd) == "" and controller.failed_solves == 1 and controller._solver is None
    assert math.isfinite(command.steer_cmd) and math.isfinite(command.accel_cmd)


# One look a step of 0.1 s at a car on a line running at 10 m/s, where it has 0.5 m of room
# either side: (speed, lateral) per look, and the counts expected after them.
CRAWL = STALL_SHARE * 10.0 - 0.1


@pytest.mark.parametrize(
    "name, looks, stalls, excursions",
    [
        ("following", [(10.0, 0.0)] * 30, 0, 0),
        # Slower than the stall share for less than STALL_TIME, as a start from rest: no stall.
        ("getting going", [(CRAWL, 0.0)] * int(STALL_TIME / 0.1 - 1) + [(10.0, 0.0)] * 10, 0, 0),
        # Crawling for good: one stall, however long it lasts.
        ("stalled", [(CRAWL, 0.0)] * 40, 1, 0),
        # Backwards is slower than any share; two spells with a recovery between are two stalls.
        ("reversing twice", [(-3.0, 0.0)] * 12 + [(10.0, 0.0)] * 3 + [(-1.0, 0.0)] * 12, 2, 0),
        # Out to the left, back, out to the right: two excursions, however long each lasts.
        ("two excursions", [(10.0, 0.6)] * 5 + [(10.0, 0.0)] + [(10.0, -0.7)] * 5, 0, 2),
        # A state that is not finite is a crawl (and a failed solve elsewhere), not an excursion.
        ("not finite", [(math.nan, math.nan)] * 15, 1, 0),
    ],
)
def test_the_watch_counts_stalls_and_excursions(name, looks, stalls, excursions):
    watch = Watch()
    for k, (speed, lateral) in enumerate(looks):
        watch.see(0.1 * k, speed, 10.0, lateral, 0.5, 0.5)
    assert (watch.stalls, watch.excursions) == (stalls, excursions), name
    watch.forget()  # a new episode: the counts stay, the spell in progress does not
    watch.see(100.0, CRAWL, 10.0, 0.0, 0.5, 0.5)
    assert (watch.stalls, watch.excursions) == (stalls, excursions)


def test_the_environment_info_carries_the_counts_of_the_episode(tight):
    gymnasium = pytest.importorskip("gymnasium")
    track, lines = tight
    controller = control.LTVMPC(track, tier=L1, line=lines[L1])
    env = control.ControllerInfo(
        gymnasium.make(
            "vorne/Race-v0",
            track=track,
            tier="L1_Bicycle",
            start="grid",
            start_speed=5.0,
            time_limit=1.0,
        ),
        controller,
    )
    _, info = env.reset(seed=1)
    assert info["controller"] == {"failed_solves": 0, "stalls": 0, "excursions": 0}
    for _ in range(5):
        _, _, terminated, truncated, info = env.step(control.env_action(controller, env))
    assert info["controller"] == {"failed_solves": 0, "stalls": 0, "excursions": 0}
    assert not terminated and info["laps"] == 0
    blown_up(controller)
    for _ in range(3):
        _, _, _, _, info = env.step(control.env_action(controller, env))
    assert info["controller"]["failed_solves"] == 3
    _, info = env.reset(seed=2)  # a new episode counts afresh
    assert info["controller"]["failed_solves"] == 0 and controller.failed_solves == 3


def test_no_controller_brakes_a_car_at_a_standstill_into_reversing(tight):
    track, lines = tight
    controller = control.LQR(track, tier=L1, line=lines[L1])
    state = start_state(controller)
    for speed, accel in [(5.0, -5.0), (0.4, 0.0), (-2.0, 0.0)]:
        state.vel_body = vorne.Vec3(speed, 0.0, 0.0)
        controller.place(state)
        assert controller.command(0.0, -5.0).accel_cmd == accel
        assert controller.command(0.0, 3.0).accel_cmd == 3.0


def test_an_nmpc_solve_that_meets_nan_prints_nothing_and_is_counted(tight, capfd):
    """A car at 1e155 m/s: finite, but the twin's forces overflow to NaN inside IPOPT's
    iterations, which CasADi used to report with a warning of its own."""
    pytest.importorskip("casadi")
    track, lines = tight
    controller = control.NMPC(track, tier=L1, line=lines[L1])
    state = start_state(controller)
    state.vel_body = vorne.Vec3(1e155, 0.0, 0.0)
    printed(capfd)
    command = controller(state, 0.0, vorne.Rng(0))
    assert printed(capfd) == ""
    assert controller.failed_solves == 1
    assert math.isfinite(command.steer_cmd) and math.isfinite(command.accel_cmd)
