"""The fit: bounded least squares over the multiple-shooting residuals.

Parameters are fitted as factors of their starting values (so every unknown
is near 1 whatever its unit) with SciPy's trust-region-reflective solver. The
Jacobian is by forward differences, every perturbed car and every window in
one rollout (a run of windows at a time), and is kept by blocks: parameters
beside each window's own start offsets (``vorne.identification.jacobian``),
so memory grows linearly with the log; the solver's steps are solved by LSMR
on those blocks. The statistical 1-sigma is sqrt(diag((J^T J)^-1) * s^2), with s^2
the weighted residual sum of squares over its degrees of freedom; residuals
within a window are correlated (an error carries on), so ``identify`` widens it
for their autocorrelation and adds the model step's own error. A parameter the
log cannot pin down is refused before the fit, by name.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

import _vorne

from vorne.arrays import FloatArray
from vorne.identification.jacobian import BlockJacobian, parameter_sigma
from vorne.identification.parameters import Bounds, get_value, with_values
from vorne.identification.shooting import Problem

#: Relative forward-difference step on the scaled unknowns.
DIFF_STEP = 1e-6
#: LSMR's stopping tolerances for each trust-region step.
LSMR_TOLERANCE = 1e-12


class NotIdentifiable(ValueError):
    """The logs cannot determine these parameters; ``names`` lists them, the message says why."""

    def __init__(self, message: str, names: Sequence[str]) -> None:
        super().__init__(message)
        self.names = list(names)


@dataclass
class Scaling:
    names: List[str]
    start: FloatArray  # starting values, the unit of the scaled unknowns
    low: FloatArray  # bounds, scaled
    high: FloatArray

    def values(self, x: FloatArray) -> FloatArray:
        return x * self.start


def make_scaling(
    params: _vorne.VehicleParams, names: Sequence[str], bounds: Sequence[Bounds]
) -> Scaling:
    start = np.array([get_value(params, name) for name in names])
    unit = np.where(start != 0.0, np.abs(start), np.array([hi - lo for lo, hi in bounds]))
    low = np.array([lo for lo, _ in bounds]) / unit
    high = np.array([hi for _, hi in bounds]) / unit
    return Scaling(list(names), unit, low, high)


#: Bound on a fitted start offset, in sigmas of its column.
OFFSET_LIMIT = 50.0


class Objective:
    """Residuals and Jacobian in scaled unknowns, remembering the last residual evaluated.

    The unknowns are the parameters as factors of their starting values, then
    each window's start offsets (window-major) in sigmas of their column.
    """

    def __init__(self, problem: Problem, params: _vorne.VehicleParams, scaling: Scaling) -> None:
        self.problem = problem
        self.params = params
        self.scaling = scaling
        self.n = len(scaling.names)
        self.evaluations = 0
        self._last: Optional[Tuple[bytes, FloatArray]] = None
        self._last_jacobian: Optional[Tuple[bytes, BlockJacobian]] = None

    @property
    def low(self) -> FloatArray:
        return np.concatenate([self.scaling.low, np.full(self.problem.offset_count, -OFFSET_LIMIT)])

    @property
    def high(self) -> FloatArray:
        return np.concatenate([self.scaling.high, np.full(self.problem.offset_count, OFFSET_LIMIT)])

    def start(self) -> FloatArray:
        return np.concatenate(
            [
                np.clip(np.ones(self.n), self.scaling.low, self.scaling.high),
                np.zeros(self.problem.offset_count),
            ]
        )

    def car(self, x: FloatArray) -> _vorne.VehicleParams:
        values = self.scaling.values(x[: self.n])
        car = with_values(self.params, self.scaling.names, values)
        reason = car.validate()
        if reason is not None:
            listed = ", ".join(f"{n}={v!r}" for n, v in zip(self.scaling.names, values))
            raise ValueError(
                f"the fit reached a parameter set the model refuses ({listed}): {reason}; "
                "narrow the bounds"
            )
        return car

    def offsets(self, x: FloatArray) -> FloatArray:
        """Start offsets in column units, ``(windows, free columns)``."""
        problem = self.problem
        offsets: FloatArray = x[self.n :].reshape(len(problem.windows), len(problem.free_start))
        scaled: FloatArray = offsets * problem.free_sigma
        return scaled

    def forget(self) -> None:
        """Drop the remembered residual and Jacobian (the problem changed under them)."""
        self._last = None
        self._last_jacobian = None

    def residuals(self, x: FloatArray) -> FloatArray:
        key = np.asarray(x, dtype=np.float64).tobytes()
        if self._last is not None and self._last[0] == key:
            return self._last[1]
        r = self.problem.residuals([self.car(x)], self.offsets(x)[None]).reshape(-1)
        self.evaluations += 1
        self._last = (key, r)
        return r

    def jacobian(self, x: FloatArray) -> BlockJacobian:
        """The Jacobian at ``x`` by forward differences, by blocks
        (``vorne.identification.jacobian``).

        Every perturbed car and every window go through one rollout, a run of
        windows at a time, so memory stays linear in the log's length.
        """
        key = np.asarray(x, dtype=np.float64).tobytes()
        if self._last_jacobian is not None and self._last_jacobian[0] == key:
            return self._last_jacobian[1]
        self._last_jacobian = None  # not held while the next one is made
        problem = self.problem
        free = len(problem.free_start)
        base = self.residuals(x).reshape(problem.grid_shape)
        steps = DIFF_STEP * np.maximum(np.abs(x[: self.n]), 1.0)
        # Step inwards at an upper bound, so every trial car stays inside the bounds.
        steps = np.where(x[: self.n] + steps > self.scaling.high, -steps, steps)
        cars = []
        for k in range(self.n):
            moved = x.copy()
            moved[k] += steps[k]
            cars.append(self.car(moved))
        offset = self.offsets(x)
        offsets = [offset] * self.n
        # One copy per free column moves that column in every window at once:
        # window w's offset moves window w's rows alone.
        offset_step = 1e-4
        car = self.car(x)
        for c in range(free):
            moved_offset = offset.copy()
            moved_offset[:, c] += offset_step * problem.free_sigma[c]
            cars.append(car)
            offsets.append(moved_offset)
        length, windows, fields = problem.grid_shape
        params = np.empty((length, windows, fields, self.n))
        starts = np.empty((windows, length, fields, free))
        for chosen, perturbed in problem.residual_chunks(cars, np.stack(offsets)):
            moved_by = perturbed - base[None, :, chosen]  # (cars, length, windows, fields)
            params[:, chosen] = np.moveaxis(moved_by[: self.n] / steps[:, None, None, None], 0, -1)
            starts[chosen] = (moved_by[self.n :] / offset_step).transpose(2, 1, 3, 0)
        self.evaluations += len(cars)
        jac = BlockJacobian(params, starts)
        self._last_jacobian = (key, jac)
        return jac


#: A parameter must move some window's compared states by this many sigmas
#: (RMS over the window) when changed by its whole starting value.
MIN_EFFECT = 1.0


def check_identifiable(
    names: Sequence[str],
    jac: Union[BlockJacobian, FloatArray],
    x: FloatArray,
    limit: float,
    shape: Tuple[int, int, int],
    scale2: float = 1.0,
    min_effect: float = MIN_EFFECT,
) -> None:
    """Refuse, naming them, the parameters the logs do not determine.

    Two tests. Excitation: some window must respond to the parameter by at
    least ``min_effect`` sigmas; noise alone can make a parameter look
    determined (a straight run's noisy yaw rate decays at a rate the
    cornering stiffness sets), so a statistical test is not enough. Then
    conditioning: the relative 1-sigma must not exceed ``limit``, which
    catches parameters that trade off against each other.
    """
    n = len(names)
    if not isinstance(jac, BlockJacobian):  # parameters alone, as one matrix
        jac = BlockJacobian.from_dense(jac, shape)
    effects = jac.window_effects().max(axis=0) * np.abs(x[:n])
    flat = [(name, e) for name, e in zip(names, effects) if not e >= min_effect]
    if flat:
        detail = ", ".join(f"{name} (strongest window response {e:.3g} sigma)" for name, e in flat)
        raise NotIdentifiable(
            f"the logs do not excite {detail}: no window responds to it by {min_effect:g} sigma or "
            "more. Drive manoeuvres that load it, or leave it out of the fit",
            [name for name, _ in flat],
        )
    sigma = parameter_sigma(jac, scale2) / np.maximum(np.abs(x[:n]), 1e-300)
    weak = [(name, s) for name, s in zip(names, sigma) if not s <= limit]
    if weak:
        detail = ", ".join(
            f"{name} (relative 1-sigma {s:.3g})"
            if math.isfinite(s)
            else f"{name} (a flat direction, shared with another parameter)"
            for name, s in weak
        )
        raise NotIdentifiable(
            f"the logs cannot determine {detail}; the limit is {limit:g}. Drive manoeuvres that "
            "excite it, or leave it out of the fit",
            [name for name, _ in weak],
        )


def solve(
    objective: Objective,
    limit: float,
    max_evaluations: int,
    verbose: bool = False,
    x0: Optional[FloatArray] = None,
    tolerance: float = 1e-10,
) -> Tuple[FloatArray, BlockJacobian, FloatArray, Dict[str, Any]]:
    """Scaled solution (parameters, then start offsets), its Jacobian, its residuals and solver
    facts.

    Without ``x0`` the fit starts from the starting car and first checks that
    the logs can determine every parameter. The trust-region steps are solved
    by LSMR on the blocked Jacobian (``tr_solver="lsmr"``): the exact solver
    would make the whole matrix dense and take its SVD, quadratic in memory
    and cubic in time in the log's length.
    """
    from scipy.optimize import least_squares

    names = objective.scaling.names
    first = x0 is None
    x0 = objective.start() if x0 is None else np.clip(x0, objective.low, objective.high)
    objective.forget()
    if first:
        check_identifiable(names, objective.jacobian(x0), x0, limit, objective.problem.grid_shape)
    started = time.perf_counter()

    def jac(x: FloatArray) -> Any:
        return objective.jacobian(x).operator()

    solution = least_squares(
        objective.residuals,
        x0,
        jac=jac,
        bounds=(objective.low, objective.high),
        method="trf",
        x_scale=1.0,
        ftol=tolerance,
        xtol=tolerance,
        gtol=tolerance,
        max_nfev=max_evaluations,
        tr_solver="lsmr",
        tr_options={"atol": LSMR_TOLERANCE, "btol": LSMR_TOLERANCE},
        verbose=2 if verbose else 0,
    )
    # The solver's last Jacobian is at its solution, and remembered: no further rollout.
    facts = {
        "status": int(solution.status),
        "message": str(solution.message),
        "nfev": int(solution.nfev),
        "njev": int(solution.njev or 0),
        "solver_seconds": time.perf_counter() - started,
    }
    return solution.x, objective.jacobian(solution.x), objective.residuals(solution.x), facts
