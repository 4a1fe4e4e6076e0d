"""The native integrators, written out for the CasADi twin in their own order of operations."""

from __future__ import annotations

from typing import Any, Callable, List

import _vorne

Expr = Any
Derivative = Callable[[List[Expr]], List[Expr]]


def rk4(y: List[Expr], dt: Expr, f: Derivative) -> List[Expr]:
    """Classic RK4: stages from the unchanged start, the weighted sum in one fixed order."""
    n = len(y)
    k1 = f(y)
    h = 0.5 * dt
    k2 = f([y[i] + h * k1[i] for i in range(n)])
    k3 = f([y[i] + h * k2[i] for i in range(n)])
    k4 = f([y[i] + dt * k3[i] for i in range(n)])
    w = dt / 6.0
    return [y[i] + w * (((k1[i] + 2.0 * k2[i]) + 2.0 * k3[i]) + k4[i]) for i in range(n)]


def semi_implicit(
    y: List[Expr], dt: Expr, n_vel: int, f: Derivative, f_pos: Derivative
) -> List[Expr]:
    """Symplectic Euler: the first ``n_vel`` entries advance, then the rest with the rates
    ``f_pos`` gives at the new velocities (only its position entries are read)."""
    n = len(y)
    k = f(y)
    y1 = [y[i] + dt * k[i] if i < n_vel else y[i] for i in range(n)]
    k2 = f_pos(y1)
    return [y1[i] if i < n_vel else y1[i] + dt * k2[i] for i in range(n)]


def integrate(
    integrator: _vorne.Integrator,
    y: List[Expr],
    dt: Expr,
    n_vel: int,
    f: Derivative,
    f_pos: Derivative,
) -> List[Expr]:
    """Every integrator but semi-implicit Euler steps with RK4, as the native factory does."""
    if integrator == _vorne.Integrator.SemiImplicitEuler:
        return semi_implicit(y, dt, n_vel, f, f_pos)
    return rk4(y, dt, f)
