"""Helpers with the native semantics and the two integrators, shared by every
tier's reference.

Products and sums carry explicit parentheses in the order the native code
evaluates them; Python never fuses a multiply-add, so each line rounds as the
native build compiled without contraction does.
"""

from typing import Callable, List

from libm import c_atan2, c_cos, c_sin
from records import SEMI_IMPLICIT_EULER

Derivative = Callable[[List[float]], List[float]]


def clamp(v: float, lo: float, hi: float) -> float:
    # lo when v < lo, else hi when hi < v, else v: a NaN passes through.
    if v < lo:
        return lo
    if hi < v:
        return hi
    return v


def wrap_to_pi(angle: float) -> float:
    return c_atan2(c_sin(angle), c_cos(angle))


def integrate_rk4(y: List[float], dt: float, f: Derivative) -> None:
    """Classical fourth-order Runge-Kutta over the whole vector, in place."""
    n = len(y)
    k1 = f(y)
    h = 0.5 * dt
    k2 = f([y[i] + (h * k1[i]) for i in range(n)])
    k3 = f([y[i] + (h * k2[i]) for i in range(n)])
    k4 = f([y[i] + (dt * k3[i]) for i in range(n)])
    w = dt / 6.0
    for i in range(n):
        y[i] = y[i] + (w * (((k1[i] + (2.0 * k2[i])) + (2.0 * k3[i])) + k4[i]))


def integrate_semi_implicit(y: List[float], dt: float, n_vel: int, f: Derivative) -> None:
    """Semi-implicit Euler, in place: the first n_vel entries (velocities) from
    the start derivative, the rest from the derivative at the new velocities."""
    k = f(y)
    for i in range(n_vel):
        y[i] = y[i] + (dt * k[i])
    k2 = f(y)
    for i in range(n_vel, len(y)):
        y[i] = y[i] + (dt * k2[i])


def integrate(scheme: int, y: List[float], dt: float, n_vel: int, f: Derivative) -> None:
    """One step of `scheme` (records.RK4 or records.SEMI_IMPLICIT_EULER)."""
    if scheme == SEMI_IMPLICIT_EULER:
        integrate_semi_implicit(y, dt, n_vel, f)
    else:
        integrate_rk4(y, dt, f)
