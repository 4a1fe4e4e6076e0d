"""Independent reference steps of the bicycle (L1) tier, in plain Python.

Python floats are IEEE doubles and Python never fuses a multiply-add, so as long
as every expression keeps the grouping and order of the tier's formulas and
every transcendental goes through the same C maths library, the results agree
bit for bit with the native build, which is compiled without contraction.

Rules kept throughout: atan2, tanh, sin, cos, fmax and fmin are the C
library's (libm.py; fmax/fmin for their NaN handling); products and sums carry
explicit parentheses in the order of the formulas. The cases and the tables the
native test includes are in l1_reference_cases.py.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from libm import c_atan2, c_cos, c_fmax, c_fmin, c_sin, c_tanh  # noqa: E402
from numerics import clamp, integrate, wrap_to_pi  # noqa: E402
from records import DEFAULT_PARAMS, K_GRAVITY, VehicleState  # noqa: E402

# The parameters L1 reads, at their defaults.
P = {
    name: DEFAULT_PARAMS[name]
    for name in (
        "mass",
        "izz",
        "lf",
        "lr",
        "c_alpha_f",
        "c_alpha_r",
        "mu_clip",
        "accel_max",
        "decel_max",
        "v_max",
        "steer_max",
        "drag_coeff",
        "roll_resist",
        "v_eps",
    )
}

VX, VY, R, X, Y, YAW = range(6)
N_VEL = 3


def step_constants(p, steer_cmd, accel_cmd, vx_in):
    delta = clamp(steer_cmd, -p["steer_max"], p["steer_max"])
    accel = clamp(accel_cmd, -p["decel_max"], p["accel_max"])
    if vx_in >= p["v_max"] and accel > 0.0:
        accel = 0.0
    w = p["lf"] + p["lr"]
    fz_front = ((p["mass"] * K_GRAVITY) * p["lr"]) / w
    fz_rear = ((p["mass"] * K_GRAVITY) * p["lf"]) / w
    return dict(
        delta=delta,
        cos_delta=c_cos(delta),
        sin_delta=c_sin(delta),
        fx_drive=p["mass"] * accel,
        fz_front=fz_front,
        fz_rear=fz_rear,
        fy_front_max=fz_front * p["mu_clip"],
        fy_rear_max=fz_rear * p["mu_clip"],
    )


def derivative(p, q, c):
    vx, vy, r = q[VX], q[VY], q[R]
    if vx >= 0.0:
        vx_safe = c_fmax(vx, p["v_eps"])
    else:
        vx_safe = c_fmin(vx, -p["v_eps"])
    alpha_f = c_atan2(vy + (p["lf"] * r), vx_safe) - c["delta"]
    alpha_r = c_atan2(vy - (p["lr"] * r), vx_safe)
    fy_f_lin = (-p["c_alpha_f"]) * alpha_f
    fy_r_lin = (-p["c_alpha_r"]) * alpha_r
    fy_f = clamp(fy_f_lin, -c["fy_front_max"], c["fy_front_max"])
    fy_r = clamp(fy_r_lin, -c["fy_rear_max"], c["fy_rear_max"])
    f_drag = (p["drag_coeff"] * vx) * abs(vx)
    f_roll = ((p["roll_resist"] * p["mass"]) * K_GRAVITY) * c_tanh(vx / p["v_eps"])
    f_resist = f_drag + f_roll
    cy, sy = c_cos(q[YAW]), c_sin(q[YAW])
    d = [
        (((c["fx_drive"] - (fy_f * c["sin_delta"])) - f_resist) / p["mass"]) + (vy * r),
        (((fy_f * c["cos_delta"]) + fy_r) / p["mass"]) - (vx * r),
        (((p["lf"] * fy_f) * c["cos_delta"]) - (p["lr"] * fy_r)) / p["izz"],
        (vx * cy) - (vy * sy),
        (vx * sy) + (vy * cy),
        r,
    ]
    forces = dict(
        alpha_f=alpha_f,
        alpha_r=alpha_r,
        fy_f=fy_f,
        fy_r=fy_r,
        front_sat=fy_f != fy_f_lin,
        rear_sat=fy_r != fy_r_lin,
    )
    return d, forces


def advance(p, scheme, y, dt, c):
    """The state vector after one step of `scheme` (records.RK4 or
    records.SEMI_IMPLICIT_EULER); `y` is left as it was."""
    y = list(y)
    integrate(scheme, y, dt, N_VEL, lambda q: derivative(p, q, c)[0])
    return y


def run(p, scheme, start, u, dt, steps):
    """start: (vx, vy, r, x, y, yaw). Returns the state after `steps` steps and
    the diagnostics of the last one."""
    s = list(start)
    for _ in range(steps):
        c = step_constants(p, u[0], u[1], s[VX])
        y = advance(p, scheme, s, dt, c)
        d, f = derivative(p, y, c)
        diag = dict(
            alpha_front=f["alpha_f"],
            alpha_rear=f["alpha_r"],
            fy_front=f["fy_f"],
            fy_rear=f["fy_r"],
            fz_front=c["fz_front"],
            fz_rear=c["fz_rear"],
            ax=d[VX] - (y[VY] * y[R]),
            ay=d[VY] + (y[VX] * y[R]),
            front_sat=f["front_sat"],
            rear_sat=f["rear_sat"],
        )
        s = y[:5] + [wrap_to_pi(y[YAW])]
    return s, diag


def step_record(
    s: VehicleState, steer_cmd: float, accel_cmd: float, dt: float, scheme: int
) -> VehicleState:
    """The conformance run's step over the 28-double record, default
    parameters; updates and returns `s`."""
    c = step_constants(P, steer_cmd, accel_cmd, s.vel_x)
    y = advance(P, scheme, [s.vel_x, s.vel_y, s.rate_z, s.pos_x, s.pos_y, s.yaw], dt, c)
    s.vel_x, s.vel_y, s.vel_z = y[VX], y[VY], 0.0
    s.rate_x, s.rate_y, s.rate_z = 0.0, 0.0, y[R]
    s.pos_x, s.pos_y = y[X], y[Y]
    s.yaw = wrap_to_pi(y[YAW])
    s.steer = c["delta"]
    s.steer_rate = 0.0
    return s
