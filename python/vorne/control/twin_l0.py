"""L0's step for the CasADi twin: the kinematic single track, as the native tier computes it.

State ``(speed, pos.x, pos.y, yaw)``, the speed signed. Every expression keeps
the native operands, order and grouping, so the twin agrees with the step to
the last few bits.
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any, List

import casadi as ca

from vorne.control.twin_ops import ExactOps
from vorne.control.twin_params import TwinParams

Expr = Any
N = 4
N_VEL = 1


def constants(
    ops: ExactOps, p: TwinParams, x: List[Expr], u: List[Expr], w: List[Expr]
) -> SimpleNamespace:
    """What the step fixes before integrating: the clamped commands and the slip geometry."""
    delta = ops.clamp(u[0], -p.steer_max, p.steer_max, 0.01)
    v_in = x[0]
    accel = ops.clamp(u[1], -p.decel_max, p.accel_max, 0.1)
    # The limit acts on the acceleration only, in both directions.
    accel = ca.if_else(
        ca.logic_and(v_in >= p.v_max, accel > 0.0),
        0.0,
        ca.if_else(ca.logic_and(v_in <= -p.v_max, accel < 0.0), 0.0, accel),
    )
    wheelbase = p.wheelbase()
    tan_delta = ca.tan(delta)
    beta = ca.atan2(p.lr * tan_delta, wheelbase)
    return SimpleNamespace(
        accel=accel,
        tan_delta=tan_delta,
        beta=beta,
        cos_beta=ca.cos(beta),
        inv_wheelbase=1.0 / wheelbase,
    )


def start(ops: ExactOps, p: TwinParams, c: SimpleNamespace, x: List[Expr]) -> List[Expr]:
    return list(x)


def derivative(ops: ExactOps, p: TwinParams, c: SimpleNamespace, q: List[Expr]) -> List[Expr]:
    return [
        c.accel,
        q[0] * ca.cos(q[3] + c.beta),
        q[0] * ca.sin(q[3] + c.beta),
        ((q[0] * c.cos_beta) * c.tan_delta) * c.inv_wheelbase,
    ]


def position_rates(ops: ExactOps, p: TwinParams, c: SimpleNamespace, q: List[Expr]) -> List[Expr]:
    return derivative(ops, p, c, q)


def finish(ops: ExactOps, p: TwinParams, y: List[Expr]) -> List[Expr]:
    return y
