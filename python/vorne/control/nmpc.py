"""Nonlinear MPC on the CasADi twin, solved with IPOPT, warm-started.

The model: the twin's step (smoothed, ``smooth=True``, by default: IPOPT
wants derivatives that do not jump) applied ``steps`` times with the input
held, one MPC step. At L2 the ESC reads the free-rolling wheel speeds of the
predicted state. Multiple shooting over ``horizon`` steps: the predicted
states and the inputs are the unknowns, the first state is the car's. The
cost is the LTV-MPC's, on the same error coordinates (the lateral offset is
measured along the normal of the raceline point each step is meant to reach),
with the same soft room constraint and command bounds. Solved every
``steps`` simulation steps; the first input is held in between, as the model
holds it.

Fallback: when IPOPT does not report success (or the command is not finite),
the call counts a failed solve and returns the LQR law of the MPC's model at
the car's place.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.control.extras import require
from vorne.control.lqr import DEFAULT_R
from vorne.control.mpc_follower import MpcFollower
from vorne.control.twin import casadi_model

FloatArray = npt.NDArray[np.float64]

#: IPOPT's settings: quiet (CasADi's warnings of a NaN met while evaluating included: the
#: failed solve is counted instead), a bounded number of iterations, warm starts.
IPOPT_OPTIONS: Dict[str, Any] = {
    "ipopt.print_level": 0,
    "print_time": False,
    "ipopt.sb": "yes",
    "show_eval_warnings": False,
    "ipopt.max_iter": 150,
    "ipopt.tol": 1e-4,
    "ipopt.acceptable_tol": 1e-3,
    "ipopt.acceptable_iter": 3,
    "ipopt.warm_start_init_point": "yes",
    "ipopt.mu_init": 1e-3,
    "expand": True,
}


class NMPC(MpcFollower):
    """Nonlinear MPC on the CasADi twin with IPOPT (see the module's note); built like every
    ``RacelineFollower``, with ``horizon`` (at least 20), ``steps`` per MPC step, ``smooth``
    and the weights. ``solve_times`` holds each IPOPT solve's wall time."""

    name = "nmpc"

    def __init__(
        self,
        *args: Any,
        horizon: int = 20,
        steps: int = 5,
        smooth: bool = True,
        Q: Optional[Dict[str, float]] = None,
        R: Any = DEFAULT_R,
        rate: Tuple[float, float] = (50.0, 0.05),
        slack: Tuple[float, float] = (1e4, 1e3),
        ipopt: Optional[Dict[str, Any]] = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(*args, steps=steps, **kwargs)
        self.ca = require("casadi", "vorne.control.NMPC")
        self._set_up_horizon(horizon, steps, Q, R, slack)
        self.rate = np.asarray(rate, dtype=np.float64)
        self.model = casadi_model(self.tier, self.params, self.integrator, self.dt, smooth=smooth)
        self._solver, self._bounds = self._build(dict(IPOPT_OPTIONS, **(ipopt or {})))
        self._guess: Optional[FloatArray] = None
        self._duals: Optional[Tuple[FloatArray, FloatArray]] = None
        self._held: Optional[_vorne.DriveInput] = None
        self._calls = 0

    def reset(self) -> None:
        super().reset()
        self._guess = None
        self._duals = None
        self._held = None
        self._calls = 0

    # -- the problem -------------------------------------------------------------

    def _stage(self) -> Any:
        """One MPC step: the twin's step ``steps`` times with the input held."""
        ca = self.ca
        model = self.model
        x = ca.SX.sym("x", model.nx)
        u = ca.SX.sym("u", 2)
        y = x
        for _ in range(self.steps):
            if model.needs_wheel_speeds:
                half = 0.5 * self.params.track_front, 0.5 * self.params.track_rear
                w = ca.vertcat(
                    *[
                        (y[0] - y[2] * side * h) / self.params.wheel_radius
                        for h, side in ((half[0], 1), (half[0], -1), (half[1], 1), (half[1], -1))
                    ]
                )
                y = model.F(y, u, w)
            else:
                y = model.F(y, u)
        return ca.Function("stage", [x, u], [y])

    def _build(self, options: Dict[str, Any]) -> Tuple[Any, Dict[str, FloatArray]]:
        ca = self.ca
        ref = self.reference
        n, nx = self.horizon, self.model.nx
        fields = ref.fields
        keep = [i for i, f in enumerate(fields) if f not in ("pos.x", "pos.y", "soc")]
        ix, iy = fields.index("pos.x"), fields.index("pos.y")
        stage = self._stage()
        X = ca.SX.sym("X", nx, n + 1)
        U = ca.SX.sym("U", 2, n)
        E = ca.SX.sym("E", n)
        # Parameters: the car's state, the trims and normals of the stages, the room, the last
        # command.
        x0 = ca.SX.sym("x0", nx)
        x_ref = ca.SX.sym("x_ref", nx, n + 1)
        u_ref = ca.SX.sym("u_ref", 2, n)
        normal = ca.SX.sym("normal", 2, n + 1)
        terminal = ca.SX.sym("terminal", len(keep) + 1, len(keep) + 1)
        u_last = ca.SX.sym("u_last", 2)
        Q, R = ca.DM(self.Q), ca.DM(self.R)
        cost = 0
        constraints: List[Any] = [X[:, 0] - x0]
        lateral: List[Any] = []
        for i in range(n):
            constraints.append(X[:, i + 1] - stage(X[:, i], U[:, i]))
            d = X[:, i + 1] - x_ref[:, i + 1]
            lat = normal[0, i + 1] * d[ix] + normal[1, i + 1] * d[iy]
            e = ca.vertcat(*[d[k] for k in keep], lat)
            cost += ca.mtimes([e.T, terminal if i == n - 1 else Q, e])
            du = U[:, i] - u_ref[:, i]
            cost += ca.mtimes([du.T, R, du])
            step = U[:, i] - (U[:, i - 1] if i > 0 else u_last)
            cost += self.rate[0] * step[0] ** 2 + self.rate[1] * step[1] ** 2
            cost += self.slack[0] * E[i] ** 2 + self.slack[1] * E[i]
            lateral.append(ca.vertcat(lat - E[i], lat + E[i]))
        unknowns = ca.vertcat(ca.vec(X), ca.vec(U), E)
        params = ca.vertcat(
            x0, ca.vec(x_ref), ca.vec(u_ref), ca.vec(normal), ca.vec(terminal), u_last
        )
        g = ca.vertcat(*constraints, *lateral)
        solver = ca.nlpsol(
            "nmpc", "ipopt", {"x": unknowns, "p": params, "f": cost, "g": g}, options
        )
        p = self.params
        lo_x = np.concatenate(
            [np.full(nx * (n + 1), -np.inf), np.tile([-p.steer_max, -p.decel_max], n), np.zeros(n)]
        )
        hi_x = np.concatenate(
            [
                np.full(nx * (n + 1), np.inf),
                np.tile([p.steer_max, p.accel_max], n),
                np.full(n, np.inf),
            ]
        )
        return solver, {"lbx": lo_x, "ubx": hi_x, "n_dyn": np.array([nx * (n + 1)])}

    def _solve(
        self, x: FloatArray, stages: npt.NDArray[np.intp], z_u: FloatArray
    ) -> Optional[FloatArray]:
        ref = self.reference
        n, nx = self.horizon, self.model.nx
        x_ref = ref.states[stages].T.copy()
        yaw = ref.fields.index("yaw")
        # The car's heading within half a turn of the first trim's, the trims' continuous.
        x = x.copy()
        x[yaw] = x_ref[yaw, 0] + math.remainder(x[yaw] - x_ref[yaw, 0], 2 * math.pi)
        x_ref[yaw] = x_ref[yaw, 0] + np.unwrap(x_ref[yaw] - x_ref[yaw, 0])
        u_ref = ref.inputs[stages[:-1]].T
        psi = self.line.psi[stages]
        normal = np.stack([-np.sin(psi), np.cos(psi)])
        k_room = stages[1:]
        n_dyn = int(self._bounds["n_dyn"][0])
        lbg = np.concatenate(
            [
                np.zeros(n_dyn),
                np.ravel(np.stack([np.full(n, -np.inf), -self.room_right[k_room]]), "F"),
            ]
        )
        ubg = np.concatenate(
            [np.zeros(n_dyn), np.ravel(np.stack([self.room_left[k_room], np.full(n, np.inf)]), "F")]
        )
        last = z_u if self._held is None else np.array([self._held.steer_cmd, self._held.accel_cmd])
        p = np.concatenate(
            [
                x,
                x_ref.ravel("F"),
                u_ref.ravel("F"),
                normal.ravel("F"),
                self.terminal[stages[-1]].ravel("F"),
                last,
            ]
        )
        if self._guess is None:
            guess = np.concatenate([x_ref.ravel("F"), u_ref.ravel("F"), np.zeros(n)])
            guess[:nx] = x
        else:
            # The previous plan's headings moved by the whole turns the reference's start made.
            guess = self._guess.copy()
            turns = 2 * math.pi * round((x[yaw] - guess[yaw]) / (2 * math.pi))
            guess[yaw : nx * (n + 1) : nx] += turns
        args: Dict[str, Any] = dict(
            x0=guess, p=p, lbg=lbg, ubg=ubg, **{k: self._bounds[k] for k in ("lbx", "ubx")}
        )
        if self._duals is not None:
            args["lam_x0"], args["lam_g0"] = self._duals
        result = self._solver(**args)
        stats = self._solver.stats()
        if not stats.get("success", False):
            return None
        solution = np.asarray(result["x"], dtype=np.float64).ravel()
        # The next guess: every stage moved one step on, the last one repeated.
        shifted = solution.copy()
        shifted[: nx * n] = solution[nx : nx * (n + 1)]
        u0 = nx * (n + 1)
        shifted[u0 : u0 + 2 * (n - 1)] = solution[u0 + 2 : u0 + 2 * n]
        self._guess = shifted
        self._duals = (np.asarray(result["lam_x"]).ravel(), np.asarray(result["lam_g"]).ravel())
        return solution[u0 : u0 + 2]

    def __call__(
        self, state: _vorne.VehicleState, time: float, rng: _vorne.Rng
    ) -> _vorne.DriveInput:
        calls = self._calls
        self._calls += 1
        if self._held is not None and calls % self.steps != 0:
            return self._held
        x, place = self.place(state, time)
        _, u_ref0 = self.reference.trim_at(place)
        z0 = self.reference.errors(x, place)
        if not np.isfinite(z0).all():
            return self.command(math.nan, math.nan)  # counted; straight ahead, no throttle
        fallback = u_ref0 - self.fallback_gains[place.index] @ z0
        stages = self.stage_points(place, self.horizon)
        with self.timed():
            u = self._solve(x, stages, u_ref0)
        if u is None:
            self.failed_solves += 1
            self._guess = None
            self._duals = None
            u = fallback
        self._held = self.command(
            float(u[0]), float(u[1]), (float(fallback[0]), float(fallback[1]))
        )
        return self._held
