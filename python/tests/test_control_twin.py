"""The CasADi twin: its discrete step agrees with the native step on random points of every
tier, layout, differential and integrator; the smoothed variant stays near the exact one;
missing pieces are named."""

import math

import numpy as np
import pytest

import vorne
from control_samples import random_input, random_params, random_state, smooth_point

casadi = pytest.importorskip("casadi")
from vorne.control import twin, twin_params  # noqa: E402

INTEGRATORS = [vorne.Integrator.RK4, vorne.Integrator.SemiImplicitEuler]
POINTS = 10_000


def native_points(rng, tier, integrator, count, layout=None, differential=None):
    """count random (state, input, parameter) points and the native step's result at each."""
    n = len(vorne.linear_state_fields(tier))
    x, u, w = np.empty((n, count)), np.empty((2, count)), np.empty((4, count))
    p, want, want_w = (
        np.empty((len(twin_params.PARAM_FIELDS), count)),
        np.empty((n, count)),
        np.empty((4, count)),
    )
    dt = 0.01
    for k in range(count):
        params = random_params(rng, layout, differential)
        state, command = random_state(rng), random_input(rng)
        x[:, k] = vorne.state_to_linear(state, tier)
        u[:, k] = command.steer_cmd, command.accel_cmd
        w[:, k] = vorne.wheel_speeds_of(state)
        p[:, k] = twin_params.vector(params)
        stepped = vorne.linear_to_state(x[:, k], tier, state)
        vorne.VehicleModel.create(tier, params, integrator).step(stepped, command, dt)
        want[:, k] = vorne.state_to_linear(stepped, tier)
        want_w[:, k] = vorne.wheel_speeds_of(stepped)
    return x, u, w, p, dt, want, want_w


def relative_difference(got, want):
    """Per entry, relative to the entry (absolute below 1)."""
    return np.abs(got - want) / np.maximum(np.abs(want), 1.0)


def structures(tier):
    if tier != vorne.Tier.L2_DoubleTrack:
        return [(vorne.DriveLayout.RearWheelDrive, vorne.Differential.Open)]
    return [
        (lay, diff)
        for lay in vorne.DriveLayout.__members__.values()
        for diff in vorne.Differential.__members__.values()
    ]


@pytest.mark.parametrize("integrator", INTEGRATORS)
@pytest.mark.parametrize(
    "tier", [vorne.Tier.L0_Kinematic, vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack]
)
def test_the_twins_step_is_the_native_step_on_ten_thousand_random_points(tier, integrator):
    rng = np.random.default_rng(2026)
    yaw = vorne.linear_state_fields(tier).index("yaw")
    kinds = structures(tier)
    worst = 0.0
    for k, (layout, differential) in enumerate(kinds):
        count = POINTS // len(kinds) + (1 if k < POINTS % len(kinds) else 0)
        x, u, w, p, dt, want, want_w = native_points(
            rng, tier, integrator, count, layout, differential
        )
        step = twin.parametric_step(tier, integrator, layout, differential).map(count)
        got, got_w = (np.array(v) for v in step(x, u, w, p, dt))
        # The native step stores the heading wrapped; the twin keeps it continuous.
        got[yaw] = np.arctan2(np.sin(got[yaw]), np.cos(got[yaw]))
        worst = max(worst, relative_difference(got, want).max())
        if tier == vorne.Tier.L2_DoubleTrack:
            worst = max(worst, relative_difference(got_w, want_w).max())
    assert worst <= 1e-12


def test_a_models_functions_are_its_parameter_sets_native_step():
    rng = np.random.default_rng(8)
    params = random_params(rng, vorne.DriveLayout.AllWheelDrive, vorne.Differential.Lsd)
    tier = vorne.Tier.L2_DoubleTrack
    model = vorne.casadi_model(tier, params, vorne.Integrator.RK4, 0.005)
    assert model.state_fields == vorne.linear_state_fields(tier)
    native = vorne.VehicleModel.create(tier, params, vorne.Integrator.RK4)
    for _ in range(200):
        state, command = random_state(rng), random_input(rng)
        x = vorne.state_to_linear(state, tier)
        u = [command.steer_cmd, command.accel_cmd]
        got = np.array(model.F(x, u, vorne.wheel_speeds_of(state))).ravel()
        got_w = np.array(model.W(x, u, vorne.wheel_speeds_of(state))).ravel()
        native.step(state, command, 0.005)
        want = vorne.state_to_linear(state, tier)
        got[11] = math.atan2(math.sin(got[11]), math.cos(got[11]))
        assert relative_difference(got, want).max() <= 1e-12
        assert relative_difference(got_w, vorne.wheel_speeds_of(state)).max() <= 1e-12
    # f is the rate the step integrates: one Euler step of it is the semi-implicit step's
    # velocities.
    euler = vorne.casadi_model(
        vorne.Tier.L1_Bicycle, params, vorne.Integrator.SemiImplicitEuler, 0.01
    )
    x, u = np.array([5.0, 0.1, 0.3, 1.0, 2.0, 0.5]), [0.05, 1.0]
    np.testing.assert_allclose(
        np.array(euler.F(x, u))[:3, 0], x[:3] + 0.01 * np.array(euler.f(x, u))[:3, 0], rtol=1e-15
    )


@pytest.mark.parametrize("tier", [vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack])
def test_the_smoothed_twin_is_smooth_and_close_to_the_exact_one(tier):
    """Across a limit (L1: the front tyre's friction limit under the steer command; L2: the
    ESC's current limit under the acceleration command) the exact step's Jacobian jumps and
    the smoothed one's does not, and on points away from the limits the two steps stay close."""
    params = vorne.VehicleParams()
    exact = vorne.casadi_model(tier, params, vorne.Integrator.RK4, 0.01)
    smooth = vorne.casadi_model(tier, params, vorne.Integrator.RK4, 0.01, smooth=True)
    n = exact.nx
    x = casadi.SX.sym("x", n)
    u = casadi.SX.sym("u", 2)
    w = casadi.SX.sym("w", 4)
    args = [x, u, w] if exact.needs_wheel_speeds else [x, u]
    jacobians = [
        casadi.Function("J", args, [casadi.jacobian(m.F(*args), u)]) for m in (exact, smooth)
    ]
    state = np.zeros(n)
    state[0] = 6.0
    wheels = [np.full(4, 6.0 / params.wheel_radius)] if exact.needs_wheel_speeds else []
    # Sweep the command through the limit, coarsely and finely:
    # a jump stays as large at the fine sweep, a continuous slope's steps shrink with it.
    column, row, top = (0, 2, 0.12) if tier == vorne.Tier.L1_Bicycle else (1, 0, 10.0)

    def largest_step(jacobian, samples):
        gain = []
        for value in np.linspace(0.0, top, samples):
            command = [0.0, 0.0]
            command[column] = value
            gain.append(np.array(jacobian(state, command, *wheels))[row, column])
        gain = np.array(gain)
        return np.abs(np.diff(gain)).max() / np.abs(gain).max()

    exact_steps = [largest_step(jacobians[0], k) for k in (121, 1201)]
    smooth_steps = [largest_step(jacobians[1], k) for k in (121, 1201)]
    assert exact_steps[1] > 0.5 * exact_steps[0] > 0.05
    assert smooth_steps[1] < 0.2 * smooth_steps[0]
    rng = np.random.default_rng(4)
    distance = 0.0
    for _ in range(200):
        xp, up, wp = smooth_point(rng, tier, params)
        extra = [wp] if exact.needs_wheel_speeds else []
        a, b = (np.array(m.F(xp, up, *extra)).ravel() for m in (exact, smooth))
        distance = max(distance, (np.abs(a - b) / np.maximum(np.abs(a), 1.0)).max())
    assert distance < 1e-3


def test_what_has_no_twin_or_no_extra_is_named():
    with pytest.raises(ValueError, match="L3_Extended"):
        vorne.casadi_model(vorne.Tier.L3_Extended, vorne.VehicleParams())
    bad = vorne.VehicleParams()
    bad.izz = 0.0
    with pytest.raises(ValueError, match="izz must be positive"):
        vorne.casadi_model(vorne.Tier.L1_Bicycle, bad)
    with pytest.raises(ValueError, match="dt must be positive"):
        vorne.casadi_model(vorne.Tier.L1_Bicycle, vorne.VehicleParams(), dt=-1.0)
    from vorne.control.extras import MissingExtra, require

    with pytest.raises(MissingExtra) as missing:
        require("a_module_nobody_installed", "vorne.casadi_model")
    assert str(missing.value) == (
        "vorne.casadi_model needs a_module_nobody_installed, part of the control "
        "extra: pip install 'vorne[control]'"
    )
