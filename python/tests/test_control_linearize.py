"""vorne.linearize: the tier's own state, the native step's result, Jacobians that match the
CasADi twin's exact ones at smooth points, and bad points refused by name."""

import math

import numpy as np
import pytest

import vorne
from control_samples import random_input, random_params, random_state, smooth_point

casadi = pytest.importorskip("casadi")

TIERS = [vorne.Tier.L0_Kinematic, vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack]
INTEGRATORS = [vorne.Integrator.RK4, vorne.Integrator.SemiImplicitEuler]


def test_each_tier_lists_the_state_it_integrates():
    assert vorne.linear_state_fields(vorne.Tier.L0_Kinematic) == ("speed", "pos.x", "pos.y", "yaw")
    assert vorne.linear_state_fields(vorne.Tier.L1_Bicycle) == (
        "vel_body.x",
        "vel_body.y",
        "rates.z",
        "pos.x",
        "pos.y",
        "yaw",
    )
    assert vorne.linear_state_fields(vorne.Tier.L2_DoubleTrack) == (
        "vel_body.x",
        "vel_body.y",
        "rates.z",
        "alpha_lag[0]",
        "alpha_lag[1]",
        "alpha_lag[2]",
        "alpha_lag[3]",
        "steer_rate",
        "soc",
        "pos.x",
        "pos.y",
        "yaw",
        "steer",
    )
    # Every name but L0's signed speed is a state field.
    for tier in TIERS:
        assert set(vorne.linear_state_fields(tier)) - {"speed"} <= set(vorne.STATE_FIELDS)
    with pytest.raises(ValueError, match="L3_Extended"):
        vorne.linear_state_fields(vorne.Tier.L3_Extended)


@pytest.mark.parametrize("tier", TIERS)
def test_x_next_is_the_step_of_the_state_the_vector_maps_to(tier):
    rng = np.random.default_rng(3)
    yaw_index = vorne.linear_state_fields(tier).index("yaw")
    for _ in range(20):
        params = random_params(rng)
        state, command = random_state(rng), random_input(rng)
        lin = vorne.Linearizer(tier, params, vorne.Integrator.RK4, 0.01).at_states(state, command)
        model = vorne.VehicleModel.create(tier, params, vorne.Integrator.RK4)
        stepped = vorne.linear_to_state(vorne.state_to_linear(state, tier), tier, state)
        model.step(stepped, command, 0.01)
        want = vorne.state_to_linear(stepped, tier)
        got = lin.x_next.copy()
        # The heading is continued rather than wrapped; equal up to whole turns.
        assert abs(math.remainder(got[yaw_index] - want[yaw_index], 2 * math.pi)) < 1e-12
        got[yaw_index] = want[yaw_index]
        assert got.tobytes() == want.tobytes()


def exact_jacobians(model):
    x = casadi.SX.sym("x", model.nx)
    u = casadi.SX.sym("u", 2)
    w = casadi.SX.sym("w", 4)
    args = [x, u, w] if model.needs_wheel_speeds else [x, u]
    y = model.F(*args)
    return casadi.Function("J", args, [casadi.jacobian(y, x), casadi.jacobian(y, u)])


@pytest.mark.parametrize("integrator", INTEGRATORS)
@pytest.mark.parametrize("tier", TIERS)
def test_jacobians_match_the_twins_exact_ones_at_smooth_points(tier, integrator):
    """Each entry against the largest of its row (the scale the next state is made of), and
    at L1 each entry of at least 1e-4 against itself, as the figures in docs/control.md."""
    rng = np.random.default_rng(17)
    params = vorne.VehicleParams()
    points = [smooth_point(rng, tier, params) for _ in range(200)]
    x = np.array([p[0] for p in points])
    u = np.array([p[1] for p in points])
    w = np.array([p[2] for p in points])
    lin = vorne.linearize(tier, params, integrator, 0.01, x, u, wheel_speeds=w)
    jac = exact_jacobians(vorne.casadi_model(tier, params, integrator, 0.01))
    row_relative, entry_relative = 0.0, 0.0
    for k in range(len(points)):
        args = [x[k], u[k]] + ([w[k]] if tier == vorne.Tier.L2_DoubleTrack else [])
        want = np.hstack([np.array(m) for m in jac(*args)])
        got = np.hstack([lin.A[k], lin.B[k]])
        error = np.abs(got - want)
        row_relative = max(row_relative, (error / np.abs(want).max(axis=1, keepdims=True)).max())
        large = np.abs(want) >= 1e-4
        entry_relative = max(entry_relative, (error[large] / np.abs(want[large])).max())
    assert row_relative < (1e-9 if tier != vorne.Tier.L2_DoubleTrack else 1e-7)
    if tier == vorne.Tier.L1_Bicycle:
        assert entry_relative < 1e-6


def test_one_point_or_many_and_states_or_arrays_give_the_same_numbers():
    rng = np.random.default_rng(5)
    params = random_params(rng)
    tier = vorne.Tier.L2_DoubleTrack
    lin = vorne.Linearizer(tier, params, vorne.Integrator.RK4, 0.01, steps=2)
    states = [random_state(rng) for _ in range(4)]
    commands = [random_input(rng) for _ in range(4)]
    many = lin.at_states(states, commands)
    assert (
        many.A.shape == (4, 13, 13) and many.B.shape == (4, 13, 2) and many.x_next.shape == (4, 13)
    )
    for k in range(4):
        one = lin(
            vorne.state_to_linear(states[k], tier),
            [commands[k].steer_cmd, commands[k].accel_cmd],
            vorne.wheel_speeds_of(states[k]),
        )
        assert one.A.shape == (13, 13)
        assert one.A.tobytes() == many.A[k].tobytes() and one.B.tobytes() == many.B[k].tobytes()
    assert lin.steps_per_point == 2 * (2 * (13 + 2 - 3) + 1)


@pytest.mark.parametrize(
    "x, u, kind, message",
    [
        (
            np.zeros((3, 5)),
            np.zeros((3, 2)),
            ValueError,
            r"x must have shape \(3, 6\), got \(3, 5\)",
        ),
        (
            np.zeros((3, 6)),
            np.zeros((2, 2)),
            ValueError,
            r"u must have shape \(3, 2\), got \(2, 2\)",
        ),
        (
            np.zeros((2, 3, 6)),
            np.zeros((3, 2)),
            ValueError,
            r"x must have shape \(N, 6\) or \(6,\)",
        ),
        (np.zeros((3, 6), dtype=complex), np.zeros((3, 2)), TypeError, "x must hold real numbers"),
        (np.array([["a"] * 6]), np.zeros((1, 2)), TypeError, "x must hold real numbers"),
        (
            np.array([[1, 0, 0, 0, 0, 0], [1, math.nan, 0, 0, 0, 0]], dtype=float),
            np.zeros((2, 2)),
            ValueError,
            r"x\[1, 1\] \(vel_body.y\) is not finite: nan",
        ),
        (
            np.zeros((2, 6)),
            np.array([[0, 0], [0, math.inf]]),
            ValueError,
            r"u\[1, 1\] \(accel_cmd\) is not finite: inf",
        ),
    ],
)
def test_bad_operating_points_are_refused_by_name(x, u, kind, message):
    with pytest.raises(kind, match=message):
        vorne.linearize(
            vorne.Tier.L1_Bicycle, vorne.VehicleParams(), vorne.Integrator.RK4, 0.01, x, u
        )


def test_bad_models_are_refused_by_name():
    bad = vorne.VehicleParams()
    bad.mass = -1.0
    with pytest.raises(ValueError, match="mass must be positive"):
        vorne.Linearizer(vorne.Tier.L1_Bicycle, bad)
    with pytest.raises(ValueError, match="dt must be positive"):
        vorne.Linearizer(vorne.Tier.L1_Bicycle, vorne.VehicleParams(), dt=0.0)
    with pytest.raises(ValueError, match="steps must be in"):
        vorne.Linearizer(vorne.Tier.L1_Bicycle, vorne.VehicleParams(), steps=0)
    lin = vorne.Linearizer(vorne.Tier.L2_DoubleTrack, vorne.VehicleParams())
    with pytest.raises(ValueError, match=r"wheel_speeds must have shape \(4,\)"):
        lin(np.zeros(13), np.zeros(2), np.zeros(3))
    with pytest.raises(ValueError, match=r"wheel_speeds\[0, 2\] is not finite"):
        lin(np.ones(13), np.zeros(2), np.array([0.0, 0.0, math.nan, 0.0]))
