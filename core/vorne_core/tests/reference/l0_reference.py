"""Independent reference step of the kinematic (L0) tier, in plain Python.

Same rules as the other tiers' references: the C library's transcendentals
(libm.py), the native grouping and order in every expression, so the results
agree bit for bit with a native build compiled without contraction. The tier
has no table of its own; the conformance run (conformance_reference.py)
checks it through the trajectory hash.
"""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from libm import c_atan2, c_cos, c_hypot, c_sin, c_tan  # noqa: E402
from numerics import clamp, integrate, wrap_to_pi  # noqa: E402
from records import DEFAULT_PARAMS, VehicleState  # noqa: E402


def step_record(
    s: VehicleState, steer_cmd: float, accel_cmd: float, dt: float, scheme: int, p=DEFAULT_PARAMS
) -> VehicleState:
    """Kinematic single-track step over the 28-double record; updates and
    returns `s`."""
    delta = clamp(steer_cmd, -p["steer_max"], p["steer_max"])
    v_in = math.copysign(c_hypot(s.vel_x, s.vel_y), s.vel_x)
    accel = clamp(accel_cmd, -p["decel_max"], p["accel_max"])
    if v_in >= p["v_max"] and accel > 0:
        accel = 0.0
    elif v_in <= -p["v_max"] and accel < 0:
        accel = 0.0
    wheelbase = p["lf"] + p["lr"]
    tan_delta = c_tan(delta)
    beta = c_atan2(p["lr"] * tan_delta, wheelbase)
    cos_beta = c_cos(beta)
    sin_beta = c_sin(beta)
    inv_wheelbase = 1.0 / wheelbase

    def deriv(q):
        return [
            accel,
            q[0] * c_cos(q[3] + beta),
            q[0] * c_sin(q[3] + beta),
            ((q[0] * cos_beta) * tan_delta) * inv_wheelbase,
        ]

    y = [v_in, s.pos_x, s.pos_y, s.yaw]
    integrate(scheme, y, dt, 1, deriv)
    v = y[0]
    yaw_rate = ((v * cos_beta) * tan_delta) * inv_wheelbase
    s.pos_x, s.pos_y = y[1], y[2]
    s.yaw = wrap_to_pi(y[3])
    s.vel_x, s.vel_y, s.vel_z = v * cos_beta, v * sin_beta, 0.0
    s.rate_x, s.rate_y, s.rate_z = 0.0, 0.0, yaw_rate
    s.steer = delta
    s.steer_rate = 0.0
    return s
