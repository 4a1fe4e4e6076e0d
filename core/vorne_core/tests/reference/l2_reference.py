"""Independent reference model of the double-track (L2) tier, in plain Python.

Its only job is to produce bit patterns that the native tier must reproduce.
Python floats are IEEE doubles and Python never fuses a multiply-add, so as long
as every expression keeps the grouping and order of the native formula, and
every transcendental goes through the same C maths library, the results agree
bit for bit with a native build compiled without floating-point contraction.

Rules kept throughout:
  * every transcendental (sin, cos, sincos, atan, atan2, tanh, hypot, pow) is
    the C library's (libm.py); sqrt is math.sqrt (correctly rounded, like C's);
  * fmin/fmax are the C library's, so their NaN handling is C's;
  * no `**`, no math.hypot, no reassociation: products and sums are spelled
    with explicit parentheses in the order the native code evaluates them.

The records, defaults and integrators are the shared ones (records.py,
numerics.py); the tyre, loads and the tier's step are modelled here.
"""

import math
import os
import sys
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from libm import c_atan, c_atan2, c_fmax, c_fmin, c_hypot, c_pow, c_sin, c_sincos, c_tanh  # noqa: E402
from numerics import clamp, integrate, wrap_to_pi  # noqa: E402
from records import (  # noqa: E402,F401  (re-exported for the cases and the conformance run)
    ALL_WHEEL_DRIVE,
    FRONT_LEFT,
    FRONT_RIGHT,
    FRONT_WHEEL_DRIVE,
    K_GRAVITY,
    LSD,
    OPEN,
    REAR_LEFT,
    REAR_RIGHT,
    REAR_WHEEL_DRIVE,
    RK4,
    SEMI_IMPLICIT_EULER,
    SPOOL,
    TIER_L2_DOUBLE_TRACK,
    DriveInput,
    StepDiagnostics,
    TyreCoefficients,
    VehicleParams,
    VehicleState,
    reset_diagnostics,
)

# L2 state-vector indices.
K_VX, K_VY, K_R, K_LAG0, K_STEER_RATE, K_SOC, K_X, K_Y, K_YAW, K_STEER = (
    0,
    1,
    2,
    3,
    7,
    8,
    9,
    10,
    11,
    12,
)
K_N = 13
K_NVEL = 9


# ---------------------------------------------------------------------------
# MF-lite tyre and friction ellipse
# ---------------------------------------------------------------------------


@dataclass
class MfLite:
    b: float = 0.0
    c: float = 1.68
    e: float = 0.42
    mu_y0: float = 1.1
    mu_x0: float = 1.2
    k_mu: float = 0.15
    fz_nom: float = 1.0


@dataclass
class CombinedForce:
    fx: float = 0.0
    fy: float = 0.0
    saturated: bool = False


def make_mf_lite(t: TyreCoefficients, c_alpha: float, fz_nom: float) -> MfLite:
    b = c_alpha / ((t.shape_c * t.mu_y0) * fz_nom)
    return MfLite(
        b=b, c=t.shape_c, e=t.curvature_e, mu_y0=t.mu_y0, mu_x0=t.mu_x0, k_mu=t.k_mu, fz_nom=fz_nom
    )


def mf_shape(b: float, c: float, e: float, slip: float) -> float:
    bx = b * slip
    atan_bx = c_atan(bx)
    return c_sin(c_atan(bx - (bx - atan_bx) * e) * c)


def peak_lateral_force(t: MfLite, fz: float) -> float:
    if fz <= 0:
        return 0.0
    a = c_pow(t.fz_nom, t.k_mu)
    b = c_pow(fz, 1.0 - t.k_mu)
    return (t.mu_y0 * a) * b


def peak_longitudinal_force(t: MfLite, fz: float) -> float:
    if fz <= 0:
        return 0.0
    a = c_pow(t.fz_nom, t.k_mu)
    b = c_pow(fz, 1.0 - t.k_mu)
    return (t.mu_x0 * a) * b


def mf_lite_fy(t: MfLite, alpha: float, fz: float) -> float:
    return (-peak_lateral_force(t, fz)) * mf_shape(t.b, t.c, t.e, alpha)


def cornering_stiffness_at_load(t: MfLite, fz: float) -> float:
    return (t.b * t.c) * peak_lateral_force(t, fz)


def friction_ellipse(fx: float, fy: float, fx_max: float, fy_max: float) -> CombinedForce:
    out = CombinedForce(0.0, 0.0, False)
    if fx_max <= 0 or fy_max <= 0:
        # NaN != 0 is true, so a NaN demand counts as non-zero.
        out.saturated = fx != 0 or fy != 0
        return out
    nx = fx / fx_max
    ny = fy / fy_max
    demand = c_hypot(nx, ny)
    if demand <= 1:
        return CombinedForce(fx, fy, False)
    scale = 1.0 / demand
    return CombinedForce(fx * scale, fy * scale, True)


# ---------------------------------------------------------------------------
# Loads and relaxation
# ---------------------------------------------------------------------------


@dataclass
class WheelLoads:
    fz: List[float] = field(default_factory=lambda: [0.0] * 4)
    fz_front: float = 0.0
    fz_rear: float = 0.0
    transfer_long: float = 0.0
    transfer_lat: float = 0.0
    wheel_lifted: bool = False


def static_loads(p: VehicleParams) -> WheelLoads:
    weight = p.mass * K_GRAVITY
    inv_wheelbase = 1.0 / p.wheelbase()
    fz_front = (weight * p.lr) * inv_wheelbase
    fz_rear = (weight * p.lf) * inv_wheelbase
    half_front = 0.5 * fz_front
    half_rear = 0.5 * fz_rear
    return WheelLoads(
        fz=[half_front, half_front, half_rear, half_rear],
        fz_front=fz_front,
        fz_rear=fz_rear,
        transfer_long=0.0,
        transfer_lat=0.0,
        wheel_lifted=False,
    )


def quasi_static_loads(p: VehicleParams, ax: float, ay: float) -> WheelLoads:
    lifted = False
    weight = p.mass * K_GRAVITY
    inv_wheelbase = 1.0 / p.wheelbase()
    static_front = (weight * p.lr) * inv_wheelbase
    static_rear = (weight * p.lf) * inv_wheelbase
    dfz_long = ((p.mass * ax) * p.h_cog) * inv_wheelbase
    fz_front = static_front - dfz_long
    fz_rear = static_rear + dfz_long
    if fz_front < 0:
        fz_front = 0.0
        fz_rear = weight
        lifted = True
    elif fz_rear < 0:
        fz_rear = 0.0
        fz_front = weight
        lifted = True
    mass_front = (p.mass * p.lr) * inv_wheelbase
    mass_rear = (p.mass * p.lf) * inv_wheelbase
    dfz_lat_front = ((mass_front * ay) * p.h_cog) / p.track_front
    dfz_lat_rear = ((mass_rear * ay) * p.h_cog) / p.track_rear
    fz_fl = 0.5 * fz_front - dfz_lat_front
    fz_fr = 0.5 * fz_front + dfz_lat_front
    fz_rl = 0.5 * fz_rear - dfz_lat_rear
    fz_rr = 0.5 * fz_rear + dfz_lat_rear
    if fz_fl < 0:
        fz_fl = 0.0
        fz_fr = fz_front
        lifted = True
    elif fz_fr < 0:
        fz_fr = 0.0
        fz_fl = fz_front
        lifted = True
    if fz_rl < 0:
        fz_rl = 0.0
        fz_rr = fz_rear
        lifted = True
    elif fz_rr < 0:
        fz_rr = 0.0
        fz_rl = fz_rear
        lifted = True
    return WheelLoads(
        fz=[fz_fl, fz_fr, fz_rl, fz_rr],
        fz_front=fz_front,
        fz_rear=fz_rear,
        transfer_long=static_front - fz_front,
        transfer_lat=0.5 * ((fz_fr - fz_fl) + (fz_rr - fz_rl)),
        wheel_lifted=lifted,
    )


def relaxation_rate(alpha: float, alpha_lag: float, vx: float, sigma: float) -> float:
    return (math.fabs(vx) / sigma) * (alpha - alpha_lag)


# ---------------------------------------------------------------------------
# Double-track tier
# ---------------------------------------------------------------------------


@dataclass
class StepConstants:
    delta_cmd: float = 0.0
    fx_demand: float = 0.0
    front_share: float = 0.0
    rear_share: float = 0.0
    soc_rate: float = 0.0
    tyre_front: MfLite = field(default_factory=MfLite)
    tyre_rear: MfLite = field(default_factory=MfLite)
    c_kappa_front: float = 0.0
    c_kappa_rear: float = 0.0
    fz_nom_front: float = 0.0
    fz_nom_rear: float = 0.0


@dataclass
class WheelPre:
    fy_pure: float = 0.0
    fx_max: float = 0.0
    fy_max: float = 0.0
    c_kappa: float = 0.0
    vx_safe: float = 0.0


@dataclass
class Forces:
    alpha: List[float] = field(default_factory=lambda: [0.0] * 4)
    kappa: List[float] = field(default_factory=lambda: [0.0] * 4)
    fx: List[float] = field(default_factory=lambda: [0.0] * 4)
    fy: List[float] = field(default_factory=lambda: [0.0] * 4)
    fz: List[float] = field(default_factory=lambda: [0.0] * 4)
    vx_wheel: List[float] = field(default_factory=lambda: [0.0] * 4)
    saturated: List[bool] = field(default_factory=lambda: [False] * 4)
    ax: float = 0.0
    ay: float = 0.0
    mz: float = 0.0
    transfer_long: float = 0.0
    transfer_lat: float = 0.0


def wheel_offset(p: VehicleParams, i: int) -> Tuple[float, float]:
    front = i < 2
    left = i == FRONT_LEFT or i == REAR_LEFT
    x = p.lf if front else -p.lr
    track = p.track_front if front else p.track_rear
    y = 0.5 * track if left else -0.5 * track
    return x, y


def split_axle(
    p: VehicleParams,
    left: int,
    right: int,
    f_axle: float,
    pre: List[WheelPre],
    delivered: List[CombinedForce],
) -> None:
    def ellipse(fx: float, i: int) -> CombinedForce:
        return friction_ellipse(fx, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max)

    def spool_forces() -> Tuple[float, float]:
        al = pre[left].c_kappa / pre[left].vx_safe
        ar = pre[right].c_kappa / pre[right].vx_safe
        denom = al + ar
        if denom <= 0:
            return 0.0, 0.0
        omega_r = ((pre[left].c_kappa + pre[right].c_kappa) + f_axle) / denom
        return al * omega_r - pre[left].c_kappa, ar * omega_r - pre[right].c_kappa

    if p.differential == OPEN:
        half = 0.5 * f_axle
        dl = ellipse(half, left)
        dr = ellipse(half, right)
        mag_l = math.fabs(dl.fx)
        mag_r = math.fabs(dr.fx)
        if mag_r > mag_l:
            dr = ellipse(dl.fx, right)
        elif mag_l > mag_r:
            dl = ellipse(dr.fx, left)
        delivered[left] = dl
        delivered[right] = dr
    elif p.differential == SPOOL:
        fl, fr = spool_forces()
        delivered[left] = ellipse(fl, left)
        delivered[right] = ellipse(fr, right)
    elif p.differential == LSD:
        fl, fr = spool_forces()
        if math.fabs(fl - fr) * p.wheel_radius <= p.lsd_preload:
            delivered[left] = ellipse(fl, left)
            delivered[right] = ellipse(fr, right)
        else:
            half = 0.5 * f_axle
            bias = (0.5 * p.lsd_preload) / p.wheel_radius
            if pre[left].vx_safe < pre[right].vx_safe:
                fl = half + bias
                fr = half - bias
            elif pre[left].vx_safe > pre[right].vx_safe:
                fl = half - bias
                fr = half + bias
            else:
                fl = half
                fr = half
            delivered[left] = ellipse(fl, left)
            delivered[right] = ellipse(fr, right)
    # Any other value: nothing written, both wheels keep a zero force.


def evaluate_forces(
    p: VehicleParams, q: List[float], c: StepConstants, loads: WheelLoads, f: Forces
) -> None:
    vx = q[K_VX]
    vy = q[K_VY]
    r = q[K_R]
    delta = q[K_STEER]
    sin_delta, cos_delta = c_sincos(delta)

    pre = [WheelPre() for _ in range(4)]
    for i in range(4):
        xw, yw = wheel_offset(p, i)
        front = i < 2
        vxw = vx - r * yw
        vyw = vy + r * xw
        if vxw >= 0:
            vx_safe = c_fmax(vxw, p.v_eps)
        else:
            vx_safe = c_fmin(vxw, -p.v_eps)
        steer_i = delta if front else 0.0
        alpha = c_atan2(vyw, vx_safe) - steer_i
        tyre = c.tyre_front if front else c.tyre_rear
        fz = loads.fz[i]
        pre[i].fy_pure = mf_lite_fy(tyre, q[K_LAG0 + i], fz)
        pre[i].fx_max = peak_longitudinal_force(tyre, fz)
        pre[i].fy_max = peak_lateral_force(tyre, fz)
        pre[i].vx_safe = vx_safe
        c_kappa_nom = c.c_kappa_front if front else c.c_kappa_rear
        fz_nom = c.fz_nom_front if front else c.fz_nom_rear
        pre[i].c_kappa = c_pow(fz / fz_nom, 1.0 - tyre.k_mu) * c_kappa_nom
        f.alpha[i] = alpha
        f.fz[i] = fz
        f.vx_wheel[i] = vxw

    delivered = [CombinedForce() for _ in range(4)]
    if c.front_share != 0:
        split_axle(p, FRONT_LEFT, FRONT_RIGHT, c.front_share * c.fx_demand, pre, delivered)
    else:
        for i in (FRONT_LEFT, FRONT_RIGHT):
            delivered[i] = friction_ellipse(0.0, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max)
    if c.rear_share != 0:
        split_axle(p, REAR_LEFT, REAR_RIGHT, c.rear_share * c.fx_demand, pre, delivered)
    else:
        for i in (REAR_LEFT, REAR_RIGHT):
            delivered[i] = friction_ellipse(0.0, pre[i].fy_pure, pre[i].fx_max, pre[i].fy_max)

    fx_b = [0.0] * 4
    fy_b = [0.0] * 4
    mz_w = [0.0] * 4
    for i in range(4):
        xw, yw = wheel_offset(p, i)
        front = i < 2
        cos_i = cos_delta if front else 1.0
        sin_i = sin_delta if front else 0.0
        d = delivered[i]
        fx_b[i] = d.fx * cos_i - d.fy * sin_i
        fy_b[i] = d.fx * sin_i + d.fy * cos_i
        mz_w[i] = xw * fy_b[i] - yw * fx_b[i]
        f.fx[i] = d.fx
        f.fy[i] = d.fy
        f.saturated[i] = d.saturated
        f.kappa[i] = d.fx / pre[i].c_kappa if pre[i].c_kappa > 0 else 0.0

    fx_body = (fx_b[0] + fx_b[1]) + (fx_b[2] + fx_b[3])
    fy_body = (fy_b[0] + fy_b[1]) + (fy_b[2] + fy_b[3])
    mz = (mz_w[0] + mz_w[1]) + (mz_w[2] + mz_w[3])

    f_drag = (p.drag_coeff * vx) * math.fabs(vx)
    f_roll = ((p.roll_resist * p.mass) * K_GRAVITY) * c_tanh(vx / p.v_eps)
    fx_body = fx_body - (f_drag + f_roll)

    f.ax = fx_body / p.mass
    f.ay = fy_body / p.mass
    f.mz = mz
    f.transfer_long = loads.transfer_long
    f.transfer_lat = loads.transfer_lat


def derivative(p: VehicleParams, q: List[float], c: StepConstants, f: Forces) -> List[float]:
    first = Forces()
    evaluate_forces(p, q, c, static_loads(p), first)
    loads = quasi_static_loads(p, first.ax, first.ay)
    evaluate_forces(p, q, c, loads, f)

    d = [0.0] * K_N
    vx = q[K_VX]
    vy = q[K_VY]
    r = q[K_R]
    d[K_VX] = f.ax + vy * r
    d[K_VY] = f.ay - r * vx
    d[K_R] = f.mz / p.izz

    for i in range(4):
        front = i < 2
        sigma = p.tyre_front.relax_length if front else p.tyre_rear.relax_length
        d[K_LAG0 + i] = relaxation_rate(f.alpha[i], q[K_LAG0 + i], f.vx_wheel[i], sigma)

    wn = p.steer_bandwidth
    d[K_STEER] = clamp(q[K_STEER_RATE], -p.steer_rate_max, p.steer_rate_max)
    d[K_STEER_RATE] = (wn * wn) * (c.delta_cmd - q[K_STEER]) - ((2.0 * p.steer_damping) * wn) * q[
        K_STEER_RATE
    ]

    d[K_SOC] = c.soc_rate

    sin_yaw, cos_yaw = c_sincos(q[K_YAW])
    d[K_X] = vx * cos_yaw - vy * sin_yaw
    d[K_Y] = vx * sin_yaw + vy * cos_yaw
    d[K_YAW] = r
    return d


def step(
    p: VehicleParams,
    integrator: int,
    s: VehicleState,
    u: DriveInput,
    dt: float,
    want_diagnostics: bool = False,
) -> Tuple[VehicleState, Optional[StepDiagnostics]]:
    """One step of the tier. Returns (new state, diagnostics or None).

    The input state is not modified.
    """
    s = s.copy()

    # Command conditioning.
    delta_cmd = clamp(u.steer_cmd, -p.steer_max, p.steer_max)
    steer_sat = u.steer_cmd != delta_cmd
    accel = clamp(u.accel_cmd, -p.decel_max, p.accel_max)
    accel_sat = u.accel_cmd != accel
    speed_sat = False
    if s.vel_x >= p.v_max:
        speed_sat = accel > 0
        if accel > 0:
            accel = 0.0

    # Drive layout.
    c = StepConstants()
    c.delta_cmd = delta_cmd
    w = s.omega_w
    if p.layout == REAR_WHEEL_DRIVE:
        c.rear_share = 1.0
        omega_mean = (w[REAR_LEFT] + w[REAR_RIGHT]) * 0.5
    elif p.layout == FRONT_WHEEL_DRIVE:
        c.front_share = 1.0
        omega_mean = (w[FRONT_LEFT] + w[FRONT_RIGHT]) * 0.5
    elif p.layout == ALL_WHEEL_DRIVE:
        c.front_share = 0.5
        c.rear_share = 0.5
        omega_mean = (
            (w[FRONT_LEFT] + w[FRONT_RIGHT]) * 0.5 + (w[REAR_LEFT] + w[REAR_RIGHT]) * 0.5
        ) * 0.5
    else:
        omega_mean = 0.0

    # Torque and battery.
    t_cmd = (p.mass * accel) * p.wheel_radius
    soc_entry = clamp(s.soc, 0.0, 1.0)
    ocv = (p.pack_v_full - p.pack_v_empty) * soc_entry + p.pack_v_empty

    def esc_budget(v_pack: float) -> float:
        scale = v_pack / p.pack_nominal_v
        curve = (scale * p.torque_stall) * (1.0 - omega_mean / (scale * p.omega_free))
        if curve < 0:
            curve = 0.0
        drive_cap = p.torque_per_amp * p.current_max
        regen_cap = p.regen_current_max * p.torque_per_amp
        return clamp(t_cmd, -regen_cap, c_fmin(drive_cap, curve))

    def electrical_power(torque: float) -> float:
        p_mech = torque * omega_mean
        if p_mech >= 0:
            return p_mech / p.drive_efficiency
        return p_mech * p.drive_efficiency

    p1 = electrical_power(esc_budget(ocv))
    v_pack = ocv
    rp = p1 * p.pack_internal_resistance
    if rp != 0:
        disc = ocv * ocv - rp * 4.0
        if disc >= 0:
            v_pack = (ocv + math.sqrt(disc)) * 0.5
        else:
            v_pack = ocv * 0.5
    t_budget = esc_budget(v_pack)
    p2 = electrical_power(t_budget)
    pack_current = p2 / v_pack
    esc_sat = t_budget != t_cmd

    c.fx_demand = t_budget / p.wheel_radius
    c.soc_rate = (-pack_current) / (p.pack_capacity_ah * 3600.0)

    # Tyres of the step.
    statics = static_loads(p)
    c.fz_nom_front = statics.fz[FRONT_LEFT]
    c.fz_nom_rear = statics.fz[REAR_LEFT]
    c.tyre_front = make_mf_lite(p.tyre_front, 0.5 * p.c_alpha_f, statics.fz[FRONT_LEFT])
    c.tyre_rear = make_mf_lite(p.tyre_rear, 0.5 * p.c_alpha_r, statics.fz[REAR_LEFT])
    c.c_kappa_front = p.c_kappa
    c.c_kappa_rear = p.c_kappa

    # Integration.
    y = [0.0] * K_N
    y[K_VX] = s.vel_x
    y[K_VY] = s.vel_y
    y[K_R] = s.rate_z
    for i in range(4):
        y[K_LAG0 + i] = s.alpha_lag[i]
    y[K_STEER_RATE] = s.steer_rate
    y[K_SOC] = soc_entry
    y[K_X] = s.pos_x
    y[K_Y] = s.pos_y
    y[K_YAW] = s.yaw
    y[K_STEER] = s.steer

    def deriv(q: List[float]) -> List[float]:
        return derivative(p, q, c, Forces())

    integrate(integrator, y, dt, K_NVEL, deriv)

    # Limits and write-back.
    if y[K_STEER] > p.steer_max:
        y[K_STEER] = p.steer_max
        y[K_STEER_RATE] = 0.0
    elif y[K_STEER] < -p.steer_max:
        y[K_STEER] = -p.steer_max
        y[K_STEER_RATE] = 0.0
    y[K_SOC] = clamp(y[K_SOC], 0.0, 1.0)

    s.pos_x = y[K_X]
    s.pos_y = y[K_Y]
    s.vel_x, s.vel_y, s.vel_z = y[K_VX], y[K_VY], 0.0
    s.rate_x, s.rate_y, s.rate_z = 0.0, 0.0, y[K_R]
    for i in range(4):
        s.alpha_lag[i] = y[K_LAG0 + i]
    s.yaw = wrap_to_pi(y[K_YAW])
    s.soc = y[K_SOC]
    s.pack_v = v_pack
    s.steer = y[K_STEER]
    s.steer_rate = y[K_STEER_RATE]

    f = Forces()
    d = derivative(p, y, c, f)
    for i in range(4):
        s.omega_w[i] = ((f.kappa[i] + 1.0) * f.vx_wheel[i]) / p.wheel_radius
        s.Fz[i] = f.fz[i]

    if not want_diagnostics:
        return s, None

    out = StepDiagnostics()
    reset_diagnostics(out, TIER_L2_DOUBLE_TRACK)
    for i in range(4):
        out.alpha[i] = f.alpha[i]
        out.kappa[i] = f.kappa[i]
        out.fx[i] = f.fx[i]
        out.fy[i] = f.fy[i]
        out.fz[i] = f.fz[i]
        out.tyre_saturated[i] = f.saturated[i]
    out.alpha_front = (f.alpha[FRONT_LEFT] + f.alpha[FRONT_RIGHT]) * 0.5
    out.alpha_rear = (f.alpha[REAR_LEFT] + f.alpha[REAR_RIGHT]) * 0.5
    out.fy_front = f.fy[FRONT_LEFT] + f.fy[FRONT_RIGHT]
    out.fy_rear = f.fy[REAR_LEFT] + f.fy[REAR_RIGHT]
    out.fz_front = f.fz[FRONT_LEFT] + f.fz[FRONT_RIGHT]
    out.fz_rear = f.fz[REAR_LEFT] + f.fz[REAR_RIGHT]
    out.ax = d[K_VX] - y[K_VY] * y[K_R]
    out.ay = d[K_VY] + y[K_VX] * y[K_R]
    out.load_transfer_long = f.transfer_long
    out.load_transfer_lat = f.transfer_lat
    out.drive_torque = t_budget
    out.pack_current = pack_current
    out.steer_saturated = steer_sat
    out.accel_saturated = accel_sat
    out.speed_saturated = speed_sat
    out.esc_saturated = esc_sat
    return s, out


_DEFAULTS = VehicleParams()


def step_record(
    s: VehicleState, steer_cmd: float, accel_cmd: float, dt: float, scheme: int
) -> VehicleState:
    """The conformance run's step: default parameters, no diagnostics."""
    new, _ = step(_DEFAULTS, scheme, s, DriveInput(steer_cmd, accel_cmd), dt)
    return new
