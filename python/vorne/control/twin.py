"""The CasADi twin: each tier's step as CasADi Functions an optimiser can differentiate.

``casadi_model(tier, params, integrator, dt)`` gives the continuous dynamics
``f(x, u)`` and the discrete step ``F(x, u)`` over the tier's integrated state
(``linear_state_fields(tier)``), the input ``(steer_cmd, accel_cmd)``, and for
L2 the four wheel speeds the previous step reported as a third argument
``w`` (the ESC reads them), with ``W(x, u, w)`` the wheel speeds the step
reports. ``F`` is the native step with the same integrator: the same
operations in the same order, the clamps, the speed floor and the limits
reproduced with CasADi's conditionals, so the two agree to a few units in
the last place (the parity test holds them to 1e-12 relative). The heading
is not wrapped into (-pi, pi], which the native step does to the value it
stores; an optimiser wants it continuous.

``smooth=True`` gives the variant for optimisers: every branch a race car
meets (clamps, the tyres' friction limits, the ESC's limits, the speed
floor, the differential's choice) is blended over ``smoothing`` times a
scale of its own; its distance from the exact model is measured in
``docs/control.md``. Needs the ``control`` extra (CasADi).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from types import ModuleType, SimpleNamespace
from typing import Any, List, Optional, Tuple

import numpy as np

import _vorne

from vorne.control.extras import require
from vorne.control.linearize import linear_state_fields


@dataclass
class TwinModel:
    """One tier's step as CasADi Functions (see the module's note). ``f`` and ``F`` take
    ``(x, u)``, at L2 ``(x, u, w)``; ``W`` (L2 only) gives the wheel speeds the step reports."""

    tier: _vorne.Tier
    params: _vorne.VehicleParams
    integrator: _vorne.Integrator
    dt: float
    smooth: bool
    state_fields: Tuple[str, ...]
    f: Any  #: casadi.Function, continuous dynamics dx/dt
    F: Any  #: casadi.Function, one step of dt
    W: Optional[Any] = field(default=None)  #: casadi.Function, L2's reported wheel speeds

    @property
    def nx(self) -> int:
        return len(self.state_fields)

    @property
    def nu(self) -> int:
        return 2

    @property
    def needs_wheel_speeds(self) -> bool:
        return self.W is not None


def tier_module(tier: _vorne.Tier) -> ModuleType:
    """The twin's source of one tier."""
    from vorne.control import twin_l0, twin_l1, twin_l2

    modules = {
        _vorne.Tier.L0_Kinematic: twin_l0,
        _vorne.Tier.L1_Bicycle: twin_l1,
        _vorne.Tier.L2_DoubleTrack: twin_l2,
    }
    if tier not in modules:
        raise ValueError(f"casadi_model: no twin of tier {tier.name} (L0, L1 and L2 have one)")
    return modules[tier]


def step_expressions(
    tier: _vorne.Tier,
    p: Any,
    integrator: _vorne.Integrator,
    dt: Any,
    x: List[Any],
    u: List[Any],
    w: List[Any],
    ops: Any,
) -> Tuple[List[Any], List[Any], Optional[List[Any]]]:
    """The expressions of ``f(x, u, w)``, ``F(x, u, w)`` and (L2) ``W(x, u, w)``."""
    from vorne.control.twin_integrators import integrate

    model = tier_module(tier)
    c: SimpleNamespace = model.constants(ops, p, x, u, w)
    f_expr = model.derivative(ops, p, c, x)
    y = integrate(
        integrator,
        model.start(ops, p, c, x),
        dt,
        model.N_VEL,
        lambda q: model.derivative(ops, p, c, q),
        lambda q: model.position_rates(ops, p, c, q),
    )
    y = model.finish(ops, p, y)
    w_expr = model.wheel_speeds(ops, p, c, y) if tier == _vorne.Tier.L2_DoubleTrack else None
    return f_expr, y, w_expr


def casadi_model(
    tier: _vorne.Tier,
    params: _vorne.VehicleParams,
    integrator: _vorne.Integrator = _vorne.Integrator.RK4,
    dt: float = 0.01,
    *,
    smooth: bool = False,
    smoothing: float = 1.0,
) -> TwinModel:
    """The tier's step as CasADi Functions for this parameter set, integrator and step
    (see the module's note). Refuses parameters the native factory refuses, with its reason."""
    ca = require("casadi", "vorne.casadi_model")
    from vorne.control import twin_ops, twin_params

    _vorne.VehicleModel.create(tier, params, integrator)  # the factory's refusal, word for word
    if not isinstance(smooth, (bool, np.bool_)):
        raise TypeError(f"casadi_model: smooth must be True or False, got {smooth!r}")
    if not (dt > 0 and dt < float("inf")):
        raise ValueError(f"casadi_model: dt must be positive and finite [s], got {dt}")
    module = tier_module(tier)
    ops = twin_ops.SmoothOps(smoothing) if smooth else twin_ops.ExactOps()
    p = twin_params.numeric(params)
    x = ca.SX.sym("x", module.N)
    u = ca.SX.sym("u", 2)
    w = ca.SX.sym("w", 4)
    xs = [x[i] for i in range(module.N)]
    us = [u[0], u[1]]
    ws = [w[i] for i in range(4)]
    f_expr, F_expr, W_expr = step_expressions(tier, p, integrator, float(dt), xs, us, ws, ops)
    l2 = tier == _vorne.Tier.L2_DoubleTrack
    args = [x, u, w] if l2 else [x, u]
    names = ["x", "u", "w"] if l2 else ["x", "u"]
    f = ca.Function("f", args, [ca.vertcat(*f_expr)], names, ["xdot"])
    F = ca.Function("F", args, [ca.vertcat(*F_expr)], names, ["x_next"])
    W = (
        ca.Function("W", args, [ca.vertcat(*W_expr)], names, ["w_next"])
        if W_expr is not None
        else None
    )
    return TwinModel(
        tier, params, integrator, float(dt), smooth, linear_state_fields(tier), f, F, W
    )


def parametric_step(
    tier: _vorne.Tier,
    integrator: _vorne.Integrator,
    layout: _vorne.DriveLayout,
    differential: _vorne.Differential,
    *,
    smooth: bool = False,
    smoothing: float = 1.0,
) -> Any:
    """``F(x, u, w, p, dt)`` with the parameter set as a vector (``twin_params.PARAM_FIELDS``):
    one Function for every parameter set of a layout and differential (the parity test's)."""
    ca = require("casadi", "vorne.control.twin.parametric_step")
    from vorne.control import twin_ops, twin_params

    module = tier_module(tier)
    ops = twin_ops.SmoothOps(smoothing) if smooth else twin_ops.ExactOps()
    p, p_vec = twin_params.symbolic(layout, differential)
    x = ca.SX.sym("x", module.N)
    u = ca.SX.sym("u", 2)
    w = ca.SX.sym("w", 4)
    dt = ca.SX.sym("dt")
    _, F_expr, W_expr = step_expressions(
        tier,
        p,
        integrator,
        dt,
        [x[i] for i in range(module.N)],
        [u[0], u[1]],
        [w[i] for i in range(4)],
        ops,
    )
    outputs = [ca.vertcat(*F_expr)] + (
        [ca.vertcat(*W_expr)] if W_expr is not None else [ca.DM.zeros(4)]
    )
    return ca.Function(
        "F_p", [x, u, w, p_vec, dt], outputs, ["x", "u", "w", "p", "dt"], ["x_next", "w_next"]
    )
