"""L1's step for the CasADi twin: the dynamic single track, as the native tier computes it.

State ``(vx, vy, yaw_rate, pos.x, pos.y, yaw)``. One linear tyre per axle,
clipped at the friction limit of the static axle load; the drive force along
the body x axis. Every expression keeps the native operands, order and grouping.
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any, List

import casadi as ca

from vorne.control.twin_ops import ExactOps
from vorne.control.twin_params import TwinParams

Expr = Any
N = 6
N_VEL = 3
GRAVITY = 9.80665


def constants(
    ops: ExactOps, p: TwinParams, x: List[Expr], u: List[Expr], w: List[Expr]
) -> SimpleNamespace:
    delta = ops.clamp(u[0], -p.steer_max, p.steer_max, 0.01)
    accel = ops.clamp(u[1], -p.decel_max, p.accel_max, 0.1)
    # Forward only, on the body longitudinal velocity.
    accel = ca.if_else(ca.logic_and(x[0] >= p.v_max, accel > 0.0), 0.0, accel)
    w_base = p.wheelbase()
    fz_front = ((p.mass * GRAVITY) * p.lr) / w_base
    fz_rear = ((p.mass * GRAVITY) * p.lf) / w_base
    return SimpleNamespace(
        delta=delta,
        cos_delta=ca.cos(delta),
        sin_delta=ca.sin(delta),
        fx_drive=p.mass * accel,
        fy_front_max=fz_front * p.mu_clip,
        fy_rear_max=fz_rear * p.mu_clip,
    )


def start(ops: ExactOps, p: TwinParams, c: SimpleNamespace, x: List[Expr]) -> List[Expr]:
    return list(x)


def derivative(ops: ExactOps, p: TwinParams, c: SimpleNamespace, q: List[Expr]) -> List[Expr]:
    vx, vy, r = q[0], q[1], q[2]
    # The speed floor keeps the slip angles defined at standstill.
    vx_safe = ca.if_else(vx >= 0.0, ops.fmax(vx, p.v_eps, 0.05), ops.fmin(vx, -p.v_eps, 0.05))
    alpha_f = ca.atan2(vy + p.lf * r, vx_safe) - c.delta
    alpha_r = ca.atan2(vy - p.lr * r, vx_safe)
    fy_f = ops.clamp(-p.c_alpha_f * alpha_f, -c.fy_front_max, c.fy_front_max, 0.05 * c.fy_front_max)
    fy_r = ops.clamp(-p.c_alpha_r * alpha_r, -c.fy_rear_max, c.fy_rear_max, 0.05 * c.fy_rear_max)
    f_drag = (p.drag_coeff * vx) * ops.fabs(vx, 0.05)
    f_roll = ((p.roll_resist * p.mass) * GRAVITY) * ca.tanh(vx / p.v_eps)
    f_resist = f_drag + f_roll
    cos_yaw = ca.cos(q[5])
    sin_yaw = ca.sin(q[5])
    return [
        ((c.fx_drive - fy_f * c.sin_delta) - f_resist) / p.mass + vy * r,
        (fy_f * c.cos_delta + fy_r) / p.mass - vx * r,
        ((p.lf * fy_f) * c.cos_delta - p.lr * fy_r) / p.izz,
        vx * cos_yaw - vy * sin_yaw,
        vx * sin_yaw + vy * cos_yaw,
        r,
    ]


def position_rates(ops: ExactOps, p: TwinParams, c: SimpleNamespace, q: List[Expr]) -> List[Expr]:
    return derivative(ops, p, c, q)


def finish(ops: ExactOps, p: TwinParams, y: List[Expr]) -> List[Expr]:
    return y
