"""L2's step for the CasADi twin: the double track, as the native tier computes it.

State ``(vx, vy, yaw_rate, alpha_lag[0..3], steer_rate, soc, pos.x, pos.y, yaw,
steer)``; beside it the four wheel speeds the previous step reported, which
the ESC's torque-speed line reads. Four contact patches with MF-lite tyres
and slip relaxation, quasi-static load transfer (predicted from a pass at
static loads), the differential, the ESC with its current limits and a
sagging pack, and the second-order steering servo. Every expression keeps
the native operands, order and grouping.
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any, List, Tuple

import casadi as ca

import _vorne

from vorne.control.twin_ops import ExactOps
from vorne.control.twin_params import TwinParams

Expr = Any
N = 13
N_VEL = 9
GRAVITY = 9.80665
FL, FR, RL, RR = 0, 1, 2, 3
VX, VY, R, LAG0, STEER_RATE, SOC, X, Y, YAW, STEER = 0, 1, 2, 3, 7, 8, 9, 10, 11, 12


def _model_constants(p: TwinParams) -> SimpleNamespace:
    """What the native model forms once when it is built."""
    m = SimpleNamespace()
    # Load transfer geometry and the static loads.
    m.mass = p.mass
    m.weight = p.mass * GRAVITY
    m.inv_wheelbase = 1.0 / p.wheelbase()
    m.static_front = (m.weight * p.lr) * m.inv_wheelbase
    m.static_rear = (m.weight * p.lf) * m.inv_wheelbase
    m.mass_front = (p.mass * p.lr) * m.inv_wheelbase
    m.mass_rear = (p.mass * p.lf) * m.inv_wheelbase
    static_fz = [
        0.5 * m.static_front,
        0.5 * m.static_front,
        0.5 * m.static_rear,
        0.5 * m.static_rear,
    ]
    m.static_fz = static_fz
    m.x, m.y, m.relax, m.b, m.c, m.e = [], [], [], [], [], []
    m.mu_x_nominal, m.mu_y_nominal, m.exponent, m.fz_nom = [], [], [], []
    for i in range(4):
        front = i < 2
        left = i in (FL, RL)
        tyre = p.tyre_front if front else p.tyre_rear
        c_alpha = 0.5 * (p.c_alpha_f if front else p.c_alpha_r)
        fz_nom = static_fz[FL] if front else static_fz[RL]
        m.b.append(c_alpha / ((tyre.shape_c * tyre.mu_y0) * fz_nom))
        m.c.append(tyre.shape_c)
        m.e.append(tyre.curvature_e)
        nominal_part = _pow(fz_nom, tyre.k_mu)
        m.mu_x_nominal.append(tyre.mu_x0 * nominal_part)
        m.mu_y_nominal.append(tyre.mu_y0 * nominal_part)
        m.exponent.append(1.0 - tyre.k_mu)
        m.fz_nom.append(fz_nom)
        m.x.append(p.lf if front else -p.lr)
        track = p.track_front if front else p.track_rear
        m.y.append(0.5 * track if left else -0.5 * track)
        m.relax.append(tyre.relax_length)
    m.roll_force = (p.roll_resist * p.mass) * GRAVITY
    m.c_kappa_nom = p.c_kappa
    m.static_limits = _tyre_limits(m, static_fz, True)
    return m


def _pow(a: Expr, b: Expr) -> Expr:
    if isinstance(a, float) and isinstance(b, float):
        return a**b  # the C library's pow, as the native code
    return ca.power(a, b)


def _tyre_limits(m: SimpleNamespace, fz: List[Expr], with_stiffness: bool) -> SimpleNamespace:
    """Peak forces at the loads (zero at a load that is not positive) and the load-scaled
    longitudinal stiffness."""
    fx_max, fy_max, c_kappa = [], [], []
    for i in range(4):
        load_part = _pow(fz[i], m.exponent[i])
        positive = fz[i] > 0.0
        if isinstance(positive, bool):
            fx_max.append(m.mu_x_nominal[i] * load_part if positive else 0.0)
            fy_max.append(m.mu_y_nominal[i] * load_part if positive else 0.0)
        else:
            fx_max.append(ca.if_else(positive, m.mu_x_nominal[i] * load_part, 0.0))
            fy_max.append(ca.if_else(positive, m.mu_y_nominal[i] * load_part, 0.0))
        c_kappa.append(
            _pow(fz[i] / m.fz_nom[i], m.exponent[i]) * m.c_kappa_nom if with_stiffness else None
        )
    return SimpleNamespace(fx_max=fx_max, fy_max=fy_max, c_kappa=c_kappa)


def constants(
    ops: ExactOps, p: TwinParams, x: List[Expr], u: List[Expr], w: List[Expr]
) -> SimpleNamespace:
    """The per-step constants: the clamped commands, the ESC's torque and the pack."""
    c = SimpleNamespace(m=_model_constants(p))
    c.delta_cmd = ops.clamp(u[0], -p.steer_max, p.steer_max, 0.01)
    accel = ops.clamp(u[1], -p.decel_max, p.accel_max, 0.1)
    accel = ca.if_else(ca.logic_and(x[VX] >= p.v_max, accel > 0.0), 0.0, accel)
    c.front_share, c.rear_share = 0.0, 0.0
    if p.layout == _vorne.DriveLayout.RearWheelDrive:
        c.rear_share = 1.0
        omega_mean = (w[RL] + w[RR]) * 0.5
    elif p.layout == _vorne.DriveLayout.FrontWheelDrive:
        c.front_share = 1.0
        omega_mean = (w[FL] + w[FR]) * 0.5
    else:
        c.front_share, c.rear_share = 0.5, 0.5
        omega_mean = ((w[FL] + w[FR]) * 0.5 + (w[RL] + w[RR]) * 0.5) * 0.5

    t_cmd = (p.mass * accel) * p.wheel_radius
    soc_entry = ops.clamp(x[SOC], 0.0, 1.0, 0.001)
    ocv = (p.pack_v_full - p.pack_v_empty) * soc_entry + p.pack_v_empty
    torque_scale = 0.01 * (p.torque_per_amp * p.current_max)

    def esc_budget(v_pack: Expr) -> Expr:
        scale = v_pack / p.pack_nominal_v
        curve = (scale * p.torque_stall) * (1.0 - omega_mean / (scale * p.omega_free))
        curve = (
            ops.fmax(curve, 0.0, torque_scale)
            if ops.smooth
            else ca.if_else(curve < 0.0, 0.0, curve)
        )
        drive_cap = p.torque_per_amp * p.current_max
        regen_cap = p.regen_current_max * p.torque_per_amp
        return ops.clamp(t_cmd, -regen_cap, ops.fmin(drive_cap, curve, torque_scale), torque_scale)

    def electrical_power(torque: Expr) -> Expr:
        p_mech = torque * omega_mean
        return ca.if_else(p_mech >= 0.0, p_mech / p.drive_efficiency, p_mech * p.drive_efficiency)

    p1 = electrical_power(esc_budget(ocv))
    rp = p1 * p.pack_internal_resistance
    disc = ocv * ocv - rp * 4.0
    loaded = ca.if_else(disc >= 0.0, (ocv + ca.sqrt(ca.fmax(disc, 0.0))) * 0.5, ocv * 0.5)
    v_pack = ca.if_else(rp != 0.0, loaded, ocv)
    t_budget = esc_budget(v_pack)
    p2 = electrical_power(t_budget)
    pack_current = p2 / v_pack
    c.fx_demand = t_budget / p.wheel_radius
    c.soc_rate = (-pack_current) / (p.pack_capacity_ah * 3600.0)
    c.f_axle_front = c.front_share * c.fx_demand
    c.f_axle_rear = c.rear_share * c.fx_demand
    c.v_pack = v_pack
    c.soc_entry = soc_entry
    return c


def start(ops: ExactOps, p: TwinParams, c: SimpleNamespace, x: List[Expr]) -> List[Expr]:
    """The integrated vector starts from the clamped charge."""
    y = list(x)
    y[SOC] = c.soc_entry
    return y


def _kinematics(ops: ExactOps, p: TwinParams, m: SimpleNamespace, q: List[Expr]) -> SimpleNamespace:
    vx, vy, r, delta = q[VX], q[VY], q[R], q[STEER]
    k = SimpleNamespace(
        cos_delta=ca.cos(delta),
        sin_delta=ca.sin(delta),
        alpha=[],
        vx_wheel=[],
        vx_safe=[],
        shape=[],
    )
    for i in range(4):
        bx = m.b[i] * q[LAG0 + i]  # the tyre force follows the lagged slip angle
        atan_bx = ca.atan(bx)
        vxw = vx - r * m.y[i]
        vyw = vy + r * m.x[i]
        vx_safe = ca.if_else(
            vxw >= 0.0, ops.fmax(vxw, p.v_eps, 0.05), ops.fmin(vxw, -p.v_eps, 0.05)
        )
        steer_i = delta if i < 2 else 0.0
        k.alpha.append(ca.atan2(vyw, vx_safe) - steer_i)
        k.vx_wheel.append(vxw)
        k.vx_safe.append(vx_safe)
        inner = ca.atan(bx - (bx - atan_bx) * m.e[i])
        k.shape.append(ca.sin(inner * m.c[i]))
    f_drag = (p.drag_coeff * vx) * ops.fabs(vx, 0.05)
    f_roll = m.roll_force * ca.tanh(vx / p.v_eps)
    k.resistance = f_drag + f_roll
    return k


def _ellipse(ops: ExactOps, fx: Expr, fy: Expr, fx_max: Expr, fy_max: Expr) -> Tuple[Expr, Expr]:
    """The friction ellipse: unchanged inside, scaled back onto it along the same direction."""
    nx = fx / fx_max
    ny = fy / fy_max
    if ops.smooth:
        # The length lifted off zero, where its slope is undefined.
        demand = ca.sqrt(nx * nx + ny * ny + 1e-12)
        scale = 1.0 / ops.fmax(demand, 1.0, 0.05)
        out_x, out_y = fx * scale, fy * scale
    else:
        demand = ca.hypot(nx, ny)
        scale = 1.0 / demand
        out_x = ca.if_else(demand <= 1.0, fx, fx * scale)
        out_y = ca.if_else(demand <= 1.0, fy, fy * scale)
    no_budget = ca.logic_or(fx_max <= 0.0, fy_max <= 0.0)
    return ca.if_else(no_budget, 0.0, out_x), ca.if_else(no_budget, 0.0, out_y)


def _split_axle(
    ops: ExactOps,
    p: TwinParams,
    left: int,
    right: int,
    f_axle: Expr,
    pre: List[SimpleNamespace],
    fz_scale: Expr,
) -> Tuple[Tuple[Expr, Expr], Tuple[Expr, Expr]]:
    def ellipse(fx: Expr, i: int) -> Tuple[Expr, Expr]:
        return _ellipse(ops, fx, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max)

    def spool_forces() -> Tuple[Expr, Expr]:
        # A locked axle: one surface speed, the two linear slip forces adding up to f_axle.
        al = pre[left].c_kappa / pre[left].vx_safe
        ar = pre[right].c_kappa / pre[right].vx_safe
        denom = al + ar
        omega_r = ((pre[left].c_kappa + pre[right].c_kappa) + f_axle) / denom
        fl = ca.if_else(denom <= 0.0, 0.0, al * omega_r - pre[left].c_kappa)
        fr = ca.if_else(denom <= 0.0, 0.0, ar * omega_r - pre[right].c_kappa)
        return fl, fr

    if p.differential == _vorne.Differential.Open:
        # Equal torque: the wheel that can deliver less caps the other.
        half = 0.5 * f_axle
        dl = ellipse(half, left)
        dr = ellipse(half, right)
        mag_l = ops.fabs(dl[0], fz_scale)
        mag_r = ops.fabs(dr[0], fz_scale)
        dr_capped = ellipse(dl[0], right)
        dl_capped = ellipse(dr[0], left)
        new_r = tuple(ops.less(mag_l, mag_r, dr_capped[k], dr[k], fz_scale) for k in range(2))
        new_l = tuple(ops.less(mag_r, mag_l, dl_capped[k], dl[k], fz_scale) for k in range(2))
        return (new_l[0], new_l[1]), (new_r[0], new_r[1])
    if p.differential == _vorne.Differential.Spool:
        fl, fr = spool_forces()
        return ellipse(fl, left), ellipse(fr, right)
    # Limited slip: locked while the torque across the axle stays under the preload.
    fl, fr = spool_forces()
    half = 0.5 * f_axle
    bias = (0.5 * p.lsd_preload) / p.wheel_radius
    slow_left = ca.if_else(pre[left].vx_safe < pre[right].vx_safe, 1.0, 0.0)
    slow_right = ca.if_else(pre[left].vx_safe > pre[right].vx_safe, 1.0, 0.0)
    slip_l = ca.if_else(
        slow_left == 1.0, half + bias, ca.if_else(slow_right == 1.0, half - bias, half)
    )
    slip_r = ca.if_else(
        slow_left == 1.0, half - bias, ca.if_else(slow_right == 1.0, half + bias, half)
    )
    locked = ca.fabs(fl - fr) * p.wheel_radius <= p.lsd_preload
    return ellipse(ca.if_else(locked, fl, slip_l), left), ellipse(
        ca.if_else(locked, fr, slip_r), right
    )


def _body_forces(
    ops: ExactOps,
    p: TwinParams,
    m: SimpleNamespace,
    k: SimpleNamespace,
    limits: SimpleNamespace,
    c: SimpleNamespace,
    with_moment: bool,
) -> SimpleNamespace:
    pre = []
    for i in range(4):
        pre.append(
            SimpleNamespace(
                fy_pure=(-limits.fy_max[i]) * k.shape[i],
                fx_max=limits.fx_max[i],
                fy_max=limits.fy_max[i],
                c_kappa=limits.c_kappa[i],
                vx_safe=k.vx_safe[i],
            )
        )
    fz_scale = 0.01 * m.static_fz[FL]
    delivered: List[Tuple[Expr, Expr]] = [(0.0, 0.0)] * 4
    # An undriven axle carries no longitudinal force at all.
    for left, right, share, f_axle in (
        (FL, FR, c.front_share, c.f_axle_front),
        (RL, RR, c.rear_share, c.f_axle_rear),
    ):
        if share != 0.0:
            delivered[left], delivered[right] = _split_axle(
                ops, p, left, right, f_axle, pre, fz_scale
            )
        else:
            for i in (left, right):
                delivered[i] = _ellipse(ops, 0.0, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max)
    fx_b, fy_b = [], []
    for i in range(4):
        fx, fy = delivered[i]
        if i < 2:
            fx_b.append(fx * k.cos_delta - fy * k.sin_delta)
            fy_b.append(fx * k.sin_delta + fy * k.cos_delta)
        else:
            fx_b.append(fx * 1.0 - fy * 0.0)
            fy_b.append(fx * 0.0 + fy * 1.0)
    fx_body = (fx_b[FL] + fx_b[FR]) + (fx_b[RL] + fx_b[RR])
    fy_body = (fy_b[FL] + fy_b[FR]) + (fy_b[RL] + fy_b[RR])
    fx_body = fx_body - k.resistance
    out = SimpleNamespace(delivered=delivered, ax=fx_body / p.mass, ay=fy_body / p.mass)
    if with_moment:
        mz_w = [m.x[i] * fy_b[i] - m.y[i] * fx_b[i] for i in range(4)]
        out.mz = (mz_w[FL] + mz_w[FR]) + (mz_w[RL] + mz_w[RR])
    return out


def _quasi_static_loads(m: SimpleNamespace, p: TwinParams, ax: Expr, ay: Expr) -> List[Expr]:
    dfz_long = ((m.mass * ax) * p.h_cog) * m.inv_wheelbase
    fz_front0 = m.static_front - dfz_long
    fz_rear0 = m.static_rear + dfz_long
    fz_front = ca.if_else(fz_front0 < 0.0, 0.0, ca.if_else(fz_rear0 < 0.0, m.weight, fz_front0))
    fz_rear = ca.if_else(fz_front0 < 0.0, m.weight, ca.if_else(fz_rear0 < 0.0, 0.0, fz_rear0))
    dfz_lat_front = ((m.mass_front * ay) * p.h_cog) / p.track_front
    dfz_lat_rear = ((m.mass_rear * ay) * p.h_cog) / p.track_rear
    out = []
    for axle, dfz in ((fz_front, dfz_lat_front), (fz_rear, dfz_lat_rear)):
        left0 = 0.5 * axle - dfz
        right0 = 0.5 * axle + dfz
        out.append(ca.if_else(left0 < 0.0, 0.0, ca.if_else(right0 < 0.0, axle, left0)))
        out.append(ca.if_else(left0 < 0.0, axle, ca.if_else(right0 < 0.0, 0.0, right0)))
    return out


def _evaluate(
    ops: ExactOps, p: TwinParams, c: SimpleNamespace, q: List[Expr], with_stiffness: bool
) -> SimpleNamespace:
    m = c.m
    k = _kinematics(ops, p, m, q)
    first = _body_forces(ops, p, m, k, m.static_limits, c, False)
    fz = _quasi_static_loads(m, p, first.ax, first.ay)
    limits = _tyre_limits(m, fz, with_stiffness)
    body = _body_forces(ops, p, m, k, limits, c, True)
    return SimpleNamespace(kin=k, fz=fz, limits=limits, body=body)


def position_rates(ops: ExactOps, p: TwinParams, c: SimpleNamespace, q: List[Expr]) -> List[Expr]:
    d: List[Expr] = [0.0] * N
    d[STEER] = ops.clamp(q[STEER_RATE], -p.steer_rate_max, p.steer_rate_max, 0.1)
    cos_yaw = ca.cos(q[YAW])
    sin_yaw = ca.sin(q[YAW])
    d[X] = q[VX] * cos_yaw - q[VY] * sin_yaw
    d[Y] = q[VX] * sin_yaw + q[VY] * cos_yaw
    d[YAW] = q[R]
    return d


def derivative(ops: ExactOps, p: TwinParams, c: SimpleNamespace, q: List[Expr]) -> List[Expr]:
    ev = _evaluate(ops, p, c, q, p.differential != _vorne.Differential.Open)
    vx, vy, r = q[VX], q[VY], q[R]
    d = position_rates(ops, p, c, q)
    d[VX] = ev.body.ax + vy * r
    d[VY] = ev.body.ay - r * vx
    d[R] = ev.body.mz / p.izz
    for i in range(4):
        d[LAG0 + i] = (ops.fabs(ev.kin.vx_wheel[i], 0.05) / c.m.relax[i]) * (
            ev.kin.alpha[i] - q[LAG0 + i]
        )
    wn = p.steer_bandwidth
    d[STEER_RATE] = (wn * wn) * (c.delta_cmd - q[STEER]) - ((2.0 * p.steer_damping) * wn) * q[
        STEER_RATE
    ]
    d[SOC] = c.soc_rate
    return d


def finish(ops: ExactOps, p: TwinParams, y: List[Expr]) -> List[Expr]:
    """The servo stops the angle at steer_max, at rest; the charge stays in [0, 1]."""
    y = list(y)
    steer, rate = y[STEER], y[STEER_RATE]
    y[STEER] = ca.if_else(
        steer > p.steer_max, p.steer_max, ca.if_else(steer < -p.steer_max, -p.steer_max, steer)
    )
    y[STEER_RATE] = ca.if_else(
        steer > p.steer_max, 0.0, ca.if_else(steer < -p.steer_max, 0.0, rate)
    )
    y[SOC] = ops.clamp(y[SOC], 0.0, 1.0, 0.001)
    return y


def wheel_speeds(ops: ExactOps, p: TwinParams, c: SimpleNamespace, y: List[Expr]) -> List[Expr]:
    """The wheel speeds the step reports: the slip the delivered force needs at the end state."""
    ev = _evaluate(ops, p, c, y, True)
    out = []
    for i in range(4):
        c_kappa = ev.limits.c_kappa[i]
        kappa = ca.if_else(c_kappa > 0.0, ev.body.delivered[i][0] / c_kappa, 0.0)
        out.append(((kappa + 1.0) * ev.kin.vx_wheel[i]) / p.wheel_radius)
    return out
