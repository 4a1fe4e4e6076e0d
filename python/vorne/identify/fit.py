"""The fit: bounded least squares over the multiple-shooting residuals.

Parameters are fitted as factors of their starting values (so every unknown
is near 1 whatever its unit) with SciPy's trust-region-reflective solver. The
Jacobian is by forward differences, every perturbed car and every window in
one rollout. The 1-sigma uncertainty is sqrt(diag((J^T J)^-1) * s^2), with s^2
the weighted residual sum of squares over its degrees of freedom; residuals
within a window are correlated (an error carries on), so read it as a lower
bound. A parameter the log cannot pin down is refused before the fit, by name.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple

import numpy as np

import _vorne

from vorne.arrays import FloatArray
from vorne.identify.parameters import Bounds, get_value, with_values
from vorne.identify.shooting import Problem

#: Relative forward-difference step on the scaled unknowns.
DIFF_STEP = 1e-6


class NotIdentifiable(ValueError):
    """The logs cannot determine these parameters; ``names`` lists them, the message says why."""

    def __init__(self, message: str, names: Sequence[str]) -> None:
        super().__init__(message)
        self.names = list(names)


@dataclass
class Scaling:
    names: List[str]
    start: FloatArray  # starting values, the unit of the scaled unknowns
    low: FloatArray    # bounds, scaled
    high: FloatArray

    def values(self, x: FloatArray) -> FloatArray:
        return x * self.start


def make_scaling(params: _vorne.VehicleParams, names: Sequence[str], bounds: Sequence[Bounds]) -> Scaling:
    start = np.array([get_value(params, name) for name in names])
    unit = np.where(start != 0.0, np.abs(start), np.array([hi - lo for lo, hi in bounds]))
    low = np.array([lo for lo, _ in bounds]) / unit
    high = np.array([hi for _, hi in bounds]) / unit
    return Scaling(list(names), unit, low, high)


class Objective:
    """Residuals and Jacobian in scaled unknowns, remembering the last residual evaluated."""

    def __init__(self, problem: Problem, params: _vorne.VehicleParams, scaling: Scaling) -> None:
        self.problem = problem
        self.params = params
        self.scaling = scaling
        self.evaluations = 0
        self._last: Optional[Tuple[bytes, FloatArray]] = None

    def car(self, x: FloatArray) -> _vorne.VehicleParams:
        car = with_values(self.params, self.scaling.names, self.scaling.values(x))
        reason = car.validate()
        if reason is not None:
            values = ", ".join(f"{n}={v!r}" for n, v in zip(self.scaling.names, self.scaling.values(x)))
            raise ValueError(f"the fit reached a parameter set the model refuses ({values}): {reason}; "
                             "narrow the bounds")
        return car

    def residuals(self, x: FloatArray) -> FloatArray:
        key = np.asarray(x, dtype=np.float64).tobytes()
        if self._last is not None and self._last[0] == key:
            return self._last[1]
        r = self.problem.residuals([self.car(x)])[0]
        self.evaluations += 1
        self._last = (key, r)
        return r

    def jacobian(self, x: FloatArray) -> FloatArray:
        base = self.residuals(x)
        steps = DIFF_STEP * np.maximum(np.abs(x), 1.0)
        # Step inwards at an upper bound, so every trial car stays inside the bounds.
        steps = np.where(x + steps > self.scaling.high, -steps, steps)
        cars = []
        for k in range(x.shape[0]):
            moved = x.copy()
            moved[k] += steps[k]
            cars.append(self.car(moved))
        perturbed = self.problem.residuals(cars)
        self.evaluations += len(cars)
        return ((perturbed - base[None, :]) / steps[:, None]).T


def parameter_sigma(jac: FloatArray, scale2: float) -> FloatArray:
    """sqrt(diag((J^T J)^-1) * s^2) by SVD; a parameter in a flat direction gets infinity."""
    _, singular, vt = np.linalg.svd(jac, full_matrices=False)
    keep = singular > singular.max(initial=0.0) * 1e-12
    variance = ((vt[keep] / singular[keep, None]) ** 2).sum(axis=0) * scale2
    for direction in vt[~keep]:
        variance[np.abs(direction) > 1e-6] = np.inf
    return np.sqrt(variance)


def check_identifiable(names: Sequence[str], jac: FloatArray, x: FloatArray, limit: float,
                       scale2: float = 1.0) -> None:
    """Refuse, naming them, the parameters whose relative 1-sigma exceeds ``limit``."""
    norms = np.linalg.norm(jac, axis=0)
    flat = [name for name, norm in zip(names, norms) if not norm > 0.0]
    if flat:
        raise NotIdentifiable(
            f"the logs do not excite {', '.join(flat)} at all: changing it leaves every compared "
            "state unchanged", flat)
    sigma = parameter_sigma(jac, scale2) / np.maximum(np.abs(x), 1e-300)
    weak = [(name, s) for name, s in zip(names, sigma) if not s <= limit]
    if weak:
        detail = ", ".join(f"{name} (relative 1-sigma {s:.3g})" if math.isfinite(s) else
                           f"{name} (a flat direction, shared with another parameter)" for name, s in weak)
        raise NotIdentifiable(
            f"the logs cannot determine {detail}; the limit is {limit:g}. Drive manoeuvres that "
            "excite it, or leave it out of the fit", [name for name, _ in weak])


def solve(objective: Objective, limit: float, max_evaluations: int, verbose: bool = False
          ) -> Tuple[FloatArray, FloatArray, FloatArray, dict]:
    """Scaled solution, its Jacobian, its residuals and solver facts."""
    from scipy.optimize import least_squares

    scaling = objective.scaling
    x0 = np.ones(len(scaling.names))
    x0 = np.clip(x0, scaling.low, scaling.high)
    jac0 = objective.jacobian(x0)
    check_identifiable(scaling.names, jac0, x0, limit)
    started = time.perf_counter()
    cached = {"x": x0.tobytes(), "jac": jac0}

    def jac(x: FloatArray) -> FloatArray:
        if x.tobytes() == cached["x"]:
            return cached["jac"]  # type: ignore[return-value]
        return objective.jacobian(x)

    solution = least_squares(objective.residuals, x0, jac=jac, bounds=(scaling.low, scaling.high),
                             method="trf", x_scale=1.0, ftol=1e-10, xtol=1e-10, gtol=1e-10,
                             max_nfev=max_evaluations, verbose=2 if verbose else 0)
    jac_final = objective.jacobian(solution.x)
    facts = {"status": int(solution.status), "message": str(solution.message),
             "nfev": int(solution.nfev), "njev": int(solution.njev or 0),
             "solver_seconds": time.perf_counter() - started}
    return solution.x, jac_final, objective.residuals(solution.x), facts
