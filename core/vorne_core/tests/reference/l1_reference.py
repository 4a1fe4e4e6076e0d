"""Independent reference steps of the bicycle (L1) tier, in plain Python.

Prints the rows of the reference table in l1_bicycle_test.cpp. Python floats
are IEEE doubles and Python never fuses a multiply-add, so as long as every
expression keeps the grouping and order of the tier's formulas and every
transcendental goes through the same C maths library, the results agree bit
for bit with the native build, which is compiled without contraction.

Rules kept throughout: atan2, tanh, sin, cos, fmax and fmin are the C
library's, called through ctypes (fmax/fmin for their NaN handling); products
and sums carry explicit parentheses in the order of the formulas.

Run: python3 l1_reference.py  (then paste the printed rows into the test).
"""

import ctypes

_libm = ctypes.CDLL("libm.so.6")


def _bind(name, nargs):
    fn = getattr(_libm, name)
    fn.restype = ctypes.c_double
    fn.argtypes = [ctypes.c_double] * nargs
    return fn


c_sin = _bind("sin", 1)
c_cos = _bind("cos", 1)
c_atan2 = _bind("atan2", 2)
c_tanh = _bind("tanh", 1)
c_fmin = _bind("fmin", 2)
c_fmax = _bind("fmax", 2)

K_GRAVITY = 9.80665

# Default vehicle parameters, the ones L1 reads.
P = dict(
    mass=3.5, izz=0.05, lf=0.16, lr=0.16, c_alpha_f=420.0, c_alpha_r=455.0,
    mu_clip=1.1, accel_max=8.0, decel_max=12.0, v_max=20.0, steer_max=0.4,
    drag_coeff=0.015, roll_resist=0.015, v_eps=0.5,
)

# A second set in which no ratio is a power of two and the speed limit is
# reached, so regroupings that the defaults happen to round alike still show.
# Mirrored by alternative_params() in l1_bicycle_test.cpp.
P_ALT = dict(
    mass=2.9, izz=0.043, lf=0.13, lr=0.18, c_alpha_f=390.0, c_alpha_r=470.0,
    mu_clip=0.95, accel_max=7.0, decel_max=10.0, v_max=2.0, steer_max=0.35,
    drag_coeff=0.017, roll_resist=0.027, v_eps=0.45,
)

VX, VY, R, X, Y, YAW = range(6)
N_VEL = 3


def clamp(v, lo, hi):
    if v < lo:
        return lo
    if hi < v:
        return hi
    return v


def wrap_to_pi(a):
    return c_atan2(c_sin(a), c_cos(a))


def step_constants(p, steer_cmd, accel_cmd, vx_in):
    delta = clamp(steer_cmd, -p["steer_max"], p["steer_max"])
    accel = clamp(accel_cmd, -p["decel_max"], p["accel_max"])
    if vx_in >= p["v_max"] and accel > 0.0:
        accel = 0.0
    w = p["lf"] + p["lr"]
    fz_front = ((p["mass"] * K_GRAVITY) * p["lr"]) / w
    fz_rear = ((p["mass"] * K_GRAVITY) * p["lf"]) / w
    return dict(
        delta=delta, cos_delta=c_cos(delta), sin_delta=c_sin(delta),
        fx_drive=p["mass"] * accel, fz_front=fz_front, fz_rear=fz_rear,
        fy_front_max=fz_front * p["mu_clip"], fy_rear_max=fz_rear * p["mu_clip"],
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
    forces = dict(alpha_f=alpha_f, alpha_r=alpha_r, fy_f=fy_f, fy_r=fy_r,
                  front_sat=fy_f != fy_f_lin, rear_sat=fy_r != fy_r_lin)
    return d, forces


def rk4(p, y, dt, c):
    k1, _ = derivative(p, y, c)
    h = 0.5 * dt
    k2, _ = derivative(p, [y[i] + (h * k1[i]) for i in range(6)], c)
    k3, _ = derivative(p, [y[i] + (h * k2[i]) for i in range(6)], c)
    k4, _ = derivative(p, [y[i] + (dt * k3[i]) for i in range(6)], c)
    w = dt / 6.0
    return [y[i] + (w * (((k1[i] + (2.0 * k2[i])) + (2.0 * k3[i])) + k4[i])) for i in range(6)]


def semi_implicit(p, y, dt, c):
    y = list(y)
    k, _ = derivative(p, y, c)
    for i in range(N_VEL):
        y[i] = y[i] + (dt * k[i])
    k2, _ = derivative(p, y, c)
    for i in range(N_VEL, 6):
        y[i] = y[i] + (dt * k2[i])
    return y


def run(p, integrator, start, u, dt, steps):
    """start: (vx, vy, r, x, y, yaw). Returns the state after `steps` steps and
    the diagnostics of the last one."""
    s = list(start)
    for _ in range(steps):
        c = step_constants(p, u[0], u[1], s[VX])
        y = (rk4 if integrator == "kRK4" else semi_implicit)(p, s, dt, c)
        d, f = derivative(p, y, c)
        diag = dict(
            alpha_front=f["alpha_f"], alpha_rear=f["alpha_r"],
            fy_front=f["fy_f"], fy_rear=f["fy_r"],
            fz_front=c["fz_front"], fz_rear=c["fz_rear"],
            ax=d[VX] - (y[VY] * y[R]), ay=d[VY] + (y[VX] * y[R]),
            front_sat=f["front_sat"], rear_sat=f["rear_sat"],
        )
        s = y[:5] + [wrap_to_pi(y[YAW])]
    return s, diag


# name, integrator, start (vx, vy, r, x, y, yaw), (steer_cmd, accel_cmd), dt, steps
CASES = [
    ("moving_steering_rk4", "kRK4", (3.0, 0.2, 0.5, 1.0, -2.0, 3.1), (0.15, 2.0), 0.01, 4),
    ("moving_steering_euler", "kSemiImplicitEuler", (3.0, 0.2, 0.5, 1.0, -2.0, 3.1), (0.15, 2.0), 0.01, 4),
    ("braking_countersteer_rk4", "kRK4", (6.5, -0.4, -1.2, -3.0, 4.0, -1.0), (-0.3, -5.0), 0.005, 3),
    ("friction_clip_rk4", "kRK4", (5.0, 0.0, 0.0, 0.0, 0.0, 0.0), (0.4, 0.0), 0.01, 1),
    ("friction_clip_euler", "kSemiImplicitEuler", (5.0, 0.0, 0.0, 0.0, 0.0, 0.0), (0.4, 0.0), 0.01, 1),
    ("reversing_rk4", "kRK4", (-2.0, 0.0, 0.0, 0.0, 0.0, 0.0), (0.0, -1.0), 0.01, 1),
    ("reversing_euler", "kSemiImplicitEuler", (-2.0, 0.0, 0.0, 0.0, 0.0, 0.0), (0.0, -1.0), 0.01, 1),
]


# A longer drive through a schedule of commands, so that a regrouped formula,
# off by one rounding somewhere, has time to show in the final bits.
# name, integrator, dt, [(steps, steer_cmd, accel_cmd), ...]
SCHEDULE = [(80, 0.25, 6.0), (80, -0.4, 2.0), (80, 0.05, -12.0), (120, 0.4, -3.0), (40, -0.2, 20.0)]
LONG_CASES = [
    ("schedule_rk4", "kRK4", 0.005, "defaults"),
    ("schedule_euler", "kSemiImplicitEuler", 0.005, "defaults"),
    ("schedule_alternative_rk4", "kRK4", 0.005, "alternative"),
    ("schedule_alternative_euler", "kSemiImplicitEuler", 0.005, "alternative"),
]
PARAMS = {"defaults": P, "alternative": P_ALT}

# Straight-line speeds probed with a step of length zero, which leaves the state
# as it is: the reported ax is then -f_resist / mass at that speed, so the
# resistance formulas are seen at full precision rather than inside a drive.
RESISTANCE_PROBES = [0.07, 0.22, 0.46, 1.42, 2.52, 4.7, 11.9, -0.23, -2.91]


def run_schedule(p, integrator, dt):
    s = [0.0] * 6
    diag = None
    for steps, steer, accel in SCHEDULE:
        s, diag = run(p, integrator, s, (steer, accel), dt, steps)
    return s, diag


def h(v):
    return v.hex()


def main():
    for name, integ, start, u, dt, steps in CASES:
        s, d = run(P, integ, start, u, dt, steps)
        print("    {\"%s\", Integrator::%s, {%s}, {%s, %s}, %s, %d," % (
            name, integ, ", ".join(h(float(v)) for v in start), h(u[0]), h(u[1]), h(dt), steps))
        print("     {%s}," % ", ".join(h(v) for v in s))
        print("     {%s}," % ", ".join(h(d[k]) for k in (
            "alpha_front", "alpha_rear", "fy_front", "fy_rear", "fz_front", "fz_rear", "ax", "ay")))
        print("     %s, %s}," % (str(d["front_sat"]).lower(), str(d["rear_sat"]).lower()))

    print()
    print("    // schedule: " + ", ".join("{%d, %s, %s}" % (n, h(a), h(b)) for n, a, b in SCHEDULE))
    for name, integ, dt, params in LONG_CASES:
        s, d = run_schedule(PARAMS[params], integ, dt)
        print("    {\"%s\", Integrator::%s, %s, %s," % (
            name, integ, "true" if params == "alternative" else "false", h(dt)))
        print("     {%s}," % ", ".join(h(v) for v in s))
        print("     {%s}," % ", ".join(h(d[k]) for k in (
            "alpha_front", "alpha_rear", "fy_front", "fy_rear", "fz_front", "fz_rear", "ax", "ay")))
        print("     %s, %s}," % (str(d["front_sat"]).lower(), str(d["rear_sat"]).lower()))

    print()
    print("    // resistance probes, alternative parameters: {vx, ax}")
    for vx in RESISTANCE_PROBES:
        _, d = run(P_ALT, "kRK4", (vx, 0.0, 0.0, 0.0, 0.0, 0.0), (0.0, 0.0), 0.0, 1)
        print("    {%s, %s}," % (h(vx), h(d["ax"])))


if __name__ == "__main__":
    main()
