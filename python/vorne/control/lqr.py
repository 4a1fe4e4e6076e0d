"""LQR along the raceline: a gain per raceline point from the linearisation of the step at
the trim there, applied to the car's error from the trim at its place.

The error coordinates are the reference's (``Reference.error_fields``: the
integrated state without positions and charge, plus the lateral offset from
the line). At every point the gain solves the discrete algebraic Riccati
equation of that point's Jacobians with the weights ``Q`` (per error field)
and ``R`` (steer, acceleration); between points the gains are interpolated.
The command is the trim's less the gain times the error.
"""

from __future__ import annotations

from typing import Any, Dict, Optional

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.control.follower import RacelineFollower

FloatArray = npt.NDArray[np.float64]

#: Weight of each error field, by name; fields not named weigh DEFAULT_WEIGHT.
DEFAULT_Q: Dict[str, float] = {
    "lateral": 20.0,
    "yaw": 20.0,
    "vel_body.x": 1.0,
    "speed": 1.0,
    "vel_body.y": 1.0,
    "rates.z": 0.1,
}
DEFAULT_WEIGHT = 1e-3
DEFAULT_R = (20.0, 0.02)


def error_weights(fields: Any, weights: Optional[Dict[str, float]] = None) -> FloatArray:
    table = dict(DEFAULT_Q, **(weights or {}))
    return np.array([table.get(f, DEFAULT_WEIGHT) for f in fields])


class LQR(RacelineFollower):
    """LQR along the raceline (see the module's note); built like every ``RacelineFollower``,
    with ``Q`` (``{error field: weight}``, merged into ``DEFAULT_Q``) and ``R``. The gains
    are solved once, at construction (``riccati_gains``); a call solves nothing and never fails."""

    name = "lqr"

    def __init__(
        self, *args: Any, Q: Optional[Dict[str, float]] = None, R: Any = DEFAULT_R, **kwargs: Any
    ) -> None:
        super().__init__(*args, **kwargs)
        ref = self.reference
        q = np.diag(error_weights(ref.error_fields, Q))
        r = np.diag(np.asarray(R, dtype=np.float64))
        gains = riccati_gains(ref.error_A, ref.error_B, q, r)
        self.gains = gains

    def __call__(
        self, state: _vorne.VehicleState, time: float, rng: _vorne.Rng
    ) -> _vorne.DriveInput:
        x, place = self.place(state, time)
        _, trim_u = self.reference.trim_at(place)
        error = self.reference.errors(x, place)
        k, f = place.index, place.fraction
        gain = self.gains[k] + f * (self.gains[(k + 1) % len(self.line)] - self.gains[k])
        u = trim_u - gain @ error
        return self.command(float(u[0]), float(u[1]))


def riccati_gains(A: FloatArray, B: FloatArray, Q: FloatArray, R: FloatArray) -> FloatArray:
    """The infinite-horizon LQR gains ``K = (R + B'PB)^-1 B'PA`` of many systems at once
    (batched over the first axis); ``P`` from ``riccati``."""
    h = riccati(A, B, Q, R)
    bt = np.transpose(B, (0, 2, 1))
    gains = np.asarray(np.linalg.solve(R[None, :, :] + bt @ h @ B, bt @ h @ A), dtype=np.float64)
    return gains


def riccati(
    A: FloatArray, B: FloatArray, Q: FloatArray, R: FloatArray, iterations: int = 60
) -> FloatArray:
    """The stabilising solutions ``P`` of many discrete algebraic Riccati equations at once, by
    the structured doubling algorithm (quadratic convergence). Raises ``ValueError`` naming
    the first system that has none."""
    m, n, _ = A.shape
    eye = np.eye(n)[None, :, :]
    a = A.copy()
    g = B @ np.linalg.solve(R, np.transpose(B, (0, 2, 1)))
    h: FloatArray = np.broadcast_to(Q, (m, n, n)).copy()
    for _ in range(iterations):
        w = np.linalg.inv(eye + g @ h)
        a_w = a @ w
        g_next = g + a_w @ g @ np.transpose(a, (0, 2, 1))
        h_next = h + np.transpose(a, (0, 2, 1)) @ h @ w @ a
        a = a_w @ a
        done = np.abs(h_next - h).max(axis=(1, 2)) <= 1e-12 * np.maximum(
            np.abs(h_next).max(axis=(1, 2)), 1.0
        )
        g, h = g_next, h_next
        if done.all():
            break
    bad = ~np.isfinite(h).all(axis=(1, 2))
    if bad.any():
        raise ValueError(
            f"LQR: no stabilising Riccati solution at raceline point {int(np.argmax(bad))}"
        )
    return h
