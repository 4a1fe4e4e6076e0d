"""The controllers of vorne.control: each drives a stretch of a bundled track in a vorne.Race
near its raceline, drives an environment through its actions, and never returns a command
that is not finite: a failed solve is counted and replaced by the documented fallback."""

import math

import numpy as np
import pytest

import vorne
from vorne import control

pytest.importorskip("casadi")
pytest.importorskip("osqp")

L1, L2 = vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack


@pytest.fixture(scope="module")
def oval_lines():
    return {tier: vorne.raceline("oval", tier=tier) for tier in (L1, L2)}


@pytest.mark.parametrize(
    "name, tier",
    [
        ("pure_pursuit", L1),
        ("stanley", L1),
        ("lqr", L1),
        ("ltv_mpc", L1),
        ("nmpc", L1),
        ("stanley", L2),
        ("lqr", L2),
        ("ltv_mpc", L2),
    ],
)
def test_each_controller_drives_a_stretch_near_the_raceline_at_its_speed(oval_lines, name, tier):
    controller = control.CONTROLLERS[name]("oval", "default", tier=tier, line=oval_lines[tier])
    report = control.drive_laps(controller, progress=25.0)
    assert report.stayed_on_track
    assert report.max_deviation < 0.3
    assert report.failed_solves == 0
    if name in ("ltv_mpc", "nmpc"):
        assert len(report.solve_times) > 0 and all(t > 0 for t in report.solve_times)


def test_a_controller_is_a_policy_of_the_race_and_of_the_environments(oval_lines):
    gymnasium = pytest.importorskip("gymnasium")
    controller = control.Stanley("oval", tier=L1, line=oval_lines[L1])
    env = gymnasium.make(
        "vorne/Race-v0",
        track="oval",
        tier="L1_Bicycle",
        start="grid",
        start_speed=5.0,
        time_limit=5.0,
    )
    env.reset(seed=1)
    progress, done = 0.0, False
    while not done:
        action = control.env_action(controller, env)
        assert env.action_space.contains(action.astype(np.float64))
        _, reward, terminated, truncated, _ = env.step(action)
        progress += reward
        done = terminated or truncated
    assert not terminated and progress > 30.0
    params = vorne.VehicleParams()
    for command, normalized, mapping, action in [
        ((0.2, 4.0), True, "symmetric", (0.5, 0.5)),
        ((-0.4, -6.0), True, "symmetric", (-1.0, -0.75)),
        ((-0.4, -6.0), True, "split", (-1.0, -0.5)),
        ((0.1, -3.0), False, "symmetric", (0.1, -3.0)),
        ((0.9, 20.0), True, "symmetric", (1.0, 1.0)),
    ]:
        got = control.to_action(vorne.DriveInput(*command), params, normalized, mapping)
        np.testing.assert_allclose(got, action)


@pytest.mark.parametrize("name", ["ltv_mpc", "nmpc"])
def test_a_failed_solve_is_counted_and_replaced_by_the_fallback(oval_lines, name):
    """OSQP or IPOPT allowed a single iteration fails; the command is then the LQR law of the
    MPC's model at the car's place, finite and within the bounds."""
    kwargs = {"ipopt": {"ipopt.max_iter": 1}} if name == "nmpc" else {}
    controller = control.CONTROLLERS[name]("oval", tier=L1, line=oval_lines[L1], **kwargs)
    state = control.evaluation.start_state(controller)
    if name == "ltv_mpc":
        controller(state, 0.0, vorne.Rng(0))  # sets the solver up; then starve it
        controller._solver.update_settings(max_iter=1, warm_starting=False)
        controller.reset()
    x, place = controller.place(state)
    controller.reset()
    command = controller(state, 0.0, vorne.Rng(0))
    assert controller.failed_solves == 1
    z0 = controller.reference.errors(x, place)
    _, trim = controller.reference.trim_at(place)
    want = trim - controller.fallback_gains[place.index] @ z0
    assert (command.steer_cmd, command.accel_cmd) == pytest.approx(tuple(want), abs=1e-9)


@pytest.mark.parametrize("name", ["stanley", "lqr", "ltv_mpc"])
def test_a_state_that_is_not_finite_gets_a_finite_command_and_a_count(oval_lines, name):
    controller = control.CONTROLLERS[name]("oval", tier=L1, line=oval_lines[L1])
    state = control.evaluation.start_state(controller)
    state.vel_body = vorne.Vec3(math.nan, 0.0, 0.0)
    command = controller(state, 0.0, vorne.Rng(0))
    assert (command.steer_cmd, command.accel_cmd) == (0.0, 0.0)
    assert controller.failed_solves == 1


def test_mpc_settings_are_checked(oval_lines):
    with pytest.raises(ValueError, match="horizon must be at least 20"):
        control.LTVMPC("oval", line=oval_lines[L1], horizon=10)
    with pytest.raises(ValueError, match="horizon must be at least 20"):
        control.NMPC("oval", line=oval_lines[L1], horizon=19)
    with pytest.raises(ValueError, match="unknown tier 'L9'"):
        control.Stanley("oval", tier="L9")
