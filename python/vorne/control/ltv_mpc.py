"""Linear time-varying MPC along the raceline on OSQP, warm-started.

The model: the Jacobians of ``steps`` simulation steps (one MPC step,
``dt * steps``) at the trims along the line, in the reference's error
coordinates, taken at the raceline points the reference speed reaches over
the horizon. The plan: ``horizon`` input corrections from the trims (the
prediction condensed into them), minimising the weighted errors (the LQR's
``Q``, the terminal error weighted by the Riccati solution there), the
corrections (``R``) and the change of the command from step to step
(``rate``), subject to the command bounds and, softly (a slack with weights
``slack``), to the room the car's footprint has between the line and the
track's edges. One QP of ``3 * horizon`` variables per call, re-solved every
simulation step from the previous solution shifted by one step.

Fallback: when OSQP does not report the problem solved (or the command is
not finite), the call counts a failed solve and returns the LQR law of the
MPC's model at the car's place, the trim less the Riccati gain times the
error. A problem whose data are not finite, or so large that the condensed
prediction has blown up (a model unstable over the horizon, as at a point
where the line bends past the steering lock), is never handed to OSQP, which
would refuse it with a message on stderr: it counts as a failed solve too.
"""

from __future__ import annotations

import math
from typing import Any, Dict, Optional, Tuple

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.control.extras import require
from vorne.control.lqr import DEFAULT_R
from vorne.control.mpc_follower import MpcFollower

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.intp]

#: The largest magnitude of a QP's data that OSQP is given; the problems of a car on a drivable
#: line stay below 1e7, and a blown-up prediction is many orders beyond.
DATA_LIMIT = 1e12


def sound_problem(
    P: FloatArray, q: FloatArray, cons: FloatArray, lower: FloatArray, upper: FloatArray
) -> bool:
    """Whether a QP's data are finite (the bounds may be infinite) and below ``DATA_LIMIT``."""
    for values in (P, q, cons):
        if not np.all(np.abs(values) <= DATA_LIMIT):  # NaN fails the comparison too
            return False
    for bound in (lower, upper):
        if np.isnan(bound).any() or not np.all(np.abs(bound[np.isfinite(bound)]) <= DATA_LIMIT):
            return False
    return bool(np.all(lower <= upper))


class _Pattern:
    """A fixed sparsity pattern in CSC order: OSQP updates a matrix's values in that order."""

    def __init__(self, mask: npt.NDArray[np.bool_]) -> None:
        rows, cols = np.nonzero(mask)
        order = np.lexsort((rows, cols))
        self.rows: IntArray = rows[order]
        self.cols: IntArray = cols[order]
        self.shape = mask.shape

    def values(self, dense: FloatArray) -> FloatArray:
        return np.ascontiguousarray(dense[self.rows, self.cols])

    def matrix(self, dense: FloatArray) -> Any:
        sparse = require("scipy.sparse", "vorne.control.LTVMPC")
        return sparse.csc_matrix((self.values(dense), (self.rows, self.cols)), shape=self.shape)


class LTVMPC(MpcFollower):
    """Linear time-varying MPC on OSQP (see the module's note); built like every
    ``RacelineFollower``, with ``horizon`` (at least 20), ``steps`` per MPC step, and the
    weights. ``solve_times`` holds each OSQP solve's wall time, set-up included."""

    name = "ltv_mpc"

    def __init__(
        self,
        *args: Any,
        horizon: int = 20,
        steps: int = 5,
        Q: Optional[Dict[str, float]] = None,
        R: Any = DEFAULT_R,
        rate: Tuple[float, float] = (50.0, 0.05),
        slack: Tuple[float, float] = (1e4, 1e3),
        **kwargs: Any,
    ) -> None:
        super().__init__(*args, steps=steps, **kwargs)
        self.osqp = require("osqp", "vorne.control.LTVMPC")
        self._set_up_horizon(horizon, steps, Q, R, slack)
        self.nz = len(self.reference.error_fields)
        self.rate = np.diag(np.asarray(rate, dtype=np.float64))
        n, nu = self.horizon, 2
        self.n_u = n * nu
        size = self.n_u + n
        p_mask = np.zeros((size, size), dtype=bool)
        p_mask[: self.n_u, : self.n_u] = np.triu(np.ones((self.n_u, self.n_u), dtype=bool))
        p_mask[np.arange(self.n_u, size), np.arange(self.n_u, size)] = True
        a_mask = np.zeros((self.n_u + 3 * n, size), dtype=bool)
        a_mask[np.arange(self.n_u), np.arange(self.n_u)] = True
        for block in (1, 2):
            rows = self.n_u + (block - 1) * n + np.arange(n)
            for i in range(n):
                a_mask[rows[i], : (i + 1) * nu] = True
            a_mask[rows, self.n_u + np.arange(n)] = True
        a_mask[self.n_u + 2 * n + np.arange(n), self.n_u + np.arange(n)] = True
        self._p_pattern, self._a_pattern = _Pattern(p_mask), _Pattern(a_mask)
        self._solver: Any = None
        self._previous: Optional[FloatArray] = None
        self._previous_duals: Optional[FloatArray] = None
        self._last_command: Optional[FloatArray] = None

    def reset(self) -> None:
        super().reset()
        self._previous = None
        self._previous_duals = None
        self._last_command = None

    # -- the plan --------------------------------------------------------------

    def _problem(
        self, z0: FloatArray, u_ref0: FloatArray, stages: IntArray
    ) -> Tuple[FloatArray, ...]:
        ref = self.reference
        n, nz, nu = self.horizon, self.nz, 2
        A, B = ref.error_A[stages[:-1]], ref.error_B[stages[:-1]]
        phi = np.empty((n, nz, nz))
        gamma = np.zeros((n, nz, n * nu))
        state_map = np.eye(nz)
        input_map = np.zeros((nz, n * nu))
        for i in range(n):
            state_map = A[i] @ state_map
            input_map = A[i] @ input_map
            input_map[:, i * nu : (i + 1) * nu] += B[i]
            phi[i] = state_map
            gamma[i] = input_map
        weights = np.broadcast_to(self.Q, (n, nz, nz)).copy()
        weights[-1] = self.terminal[stages[-1]]
        free = phi @ z0  # (n, nz), the errors without corrections
        wg = weights @ gamma
        hessian = 2.0 * np.einsum("iab,iac->bc", gamma, wg)
        gradient = 2.0 * np.einsum("ia,iac->c", free, wg)
        hessian += 2.0 * np.kron(np.eye(n), self.R)
        # The change of the command from step to step, the first from the last applied one.
        u_ref = np.vstack([u_ref0[None, :], ref.inputs[stages[1:-1]]])
        diff = np.eye(n * nu) - np.eye(n * nu, k=-nu)
        offset = np.zeros(n * nu)
        offset[nu:] = (u_ref[1:] - u_ref[:-1]).reshape(-1)
        last = self._last_command if self._last_command is not None else u_ref0
        offset[:nu] = u_ref0 - last
        rate = np.kron(np.eye(n), self.rate)
        hessian += 2.0 * diff.T @ rate @ diff
        gradient += 2.0 * diff.T @ rate @ offset
        size = n * nu + n
        P = np.zeros((size, size))
        P[: n * nu, : n * nu] = hessian
        P[n * nu :, n * nu :] = 2.0 * self.slack[0] * np.eye(n)
        q = np.concatenate([gradient, np.full(n, self.slack[1])])
        # Constraints: command bounds, the room on either side (softened), slacks not negative.
        p = self.params
        lo_u = np.tile([-p.steer_max, -p.decel_max], n) - u_ref.reshape(-1)
        hi_u = np.tile([p.steer_max, p.accel_max], n) - u_ref.reshape(-1)
        lateral_free = free[:, -1]
        lateral_gain = gamma[:, -1, :]
        k_room = stages[1:]
        cons = np.zeros((n * nu + 3 * n, size))
        cons[np.arange(n * nu), np.arange(n * nu)] = 1.0
        cons[n * nu : n * nu + n, : n * nu] = lateral_gain
        cons[n * nu : n * nu + n, n * nu :] = -np.eye(n)
        cons[n * nu + n : n * nu + 2 * n, : n * nu] = lateral_gain
        cons[n * nu + n : n * nu + 2 * n, n * nu :] = np.eye(n)
        cons[n * nu + 2 * n :, n * nu :] = np.eye(n)
        inf = np.full(n, np.inf)
        lower = np.concatenate([lo_u, -inf, -self.room_right[k_room] - lateral_free, np.zeros(n)])
        upper = np.concatenate([hi_u, self.room_left[k_room] - lateral_free, inf, inf])
        return P, q, cons, lower, upper, u_ref

    def _solve(
        self, P: FloatArray, q: FloatArray, cons: FloatArray, lower: FloatArray, upper: FloatArray
    ) -> Optional[FloatArray]:
        if self._solver is None:
            sparse = require("scipy.sparse", "vorne.control.LTVMPC")
            self._solver = self.osqp.OSQP()
            self._solver.setup(
                P=sparse.triu(self._p_pattern.matrix(P), format="csc"),
                q=q,
                A=self._a_pattern.matrix(cons),
                l=lower,
                u=upper,
                verbose=False,
                eps_abs=1e-5,
                eps_rel=1e-5,
                max_iter=4000,
                polishing=False,
                warm_starting=True,
            )
        else:
            self._solver.update(
                Px=self._p_pattern.values(P), q=q, Ax=self._a_pattern.values(cons), l=lower, u=upper
            )
        if self._previous is not None:
            self._solver.warm_start(x=self._previous, y=self._previous_duals)
        result = self._solver.solve(raise_error=False)
        status = str(result.info.status)
        if status != "solved":
            return None
        self._previous_duals = np.asarray(result.y, dtype=np.float64)
        solution: FloatArray = np.asarray(result.x, dtype=np.float64)
        return solution

    def __call__(
        self, state: _vorne.VehicleState, time: float, rng: _vorne.Rng
    ) -> _vorne.DriveInput:
        x, place = self.place(state, time)
        _, u_ref0 = self.reference.trim_at(place)
        z0 = self.reference.errors(x, place)
        if not np.isfinite(z0).all():
            return self.command(math.nan, math.nan)  # counted; straight ahead, no throttle
        stages = self.stage_points(place, self.horizon)
        with self.timed():
            with np.errstate(over="ignore", invalid="ignore"):  # judged below, not warned of
                P, q, cons, lower, upper, u_ref = self._problem(z0, u_ref0, stages)
            sound = sound_problem(P, q, cons, lower, upper)
            solution = self._solve(P, q, cons, lower, upper) if sound else None
        k = place.index
        fallback = u_ref0 - self.fallback_gains[k] @ z0
        if solution is None:
            self.failed_solves += 1
            self._previous = None
            u = fallback
        else:
            u = u_ref0 + solution[:2]
            # Warm start of the next call: the plan shifted by one step.
            shifted = solution.copy()
            n_u = self.n_u
            shifted[: n_u - 2] = solution[2:n_u]
            self._previous = shifted
        command = self.command(float(u[0]), float(u[1]), (float(fallback[0]), float(fallback[1])))
        self._last_command = np.array([command.steer_cmd, command.accel_cmd])
        return command
