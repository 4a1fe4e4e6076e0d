"""The raceline as a controller follows it: at every point the state and input of the car
cornering steadily there, and the car's place relative to the line.

``Reference(raceline, params, tier, dt)`` solves, at every raceline point at
once, for the trim: the car at the line's speed ``vx`` and yaw rate ``vx *
kappa``, accelerating at the profile's ``ax``, with every other rate of its
integrated state zero (at L2 the lagged slip angles at their kinematic values
and the servo at rest). The unknowns are the lateral velocity, the steer and
the acceleration command (and at L2 the four lagged slip angles); Newton's
method on the native step, its Jacobians from ``Linearizer`` for all points in
one batched call per iteration. The heading of the trim is the line's heading
less the body slip angle.

``Reference.locate(x, y, hint)`` finds the nearest point of the line (a
window around ``hint`` when given), and ``errors`` gives the car's state
relative to the trim there in the error coordinates the controllers use: the
integrated state with the two positions replaced by one lateral offset from
the line, positive to its left (L2's charge, which no controller steers, is
left out).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.control.limits import CarLimits
from vorne.control.linearize import Linearizer, linear_state_fields
from vorne.control.raceline import Raceline

FloatArray = npt.NDArray[np.float64]

#: Fields of the integrated state the trim leaves free, per tier (besides the commands).
_FREE = {
    _vorne.Tier.L0_Kinematic: (),
    _vorne.Tier.L1_Bicycle: ("vel_body.y",),
    _vorne.Tier.L2_DoubleTrack: (
        "vel_body.y",
        "alpha_lag[0]",
        "alpha_lag[1]",
        "alpha_lag[2]",
        "alpha_lag[3]",
    ),
}
#: Fields whose one-step change the trim fixes.
_HELD = {
    _vorne.Tier.L0_Kinematic: ("speed", "yaw"),
    _vorne.Tier.L1_Bicycle: ("vel_body.x", "vel_body.y", "rates.z"),
    _vorne.Tier.L2_DoubleTrack: (
        "vel_body.x",
        "vel_body.y",
        "rates.z",
        "alpha_lag[0]",
        "alpha_lag[1]",
        "alpha_lag[2]",
        "alpha_lag[3]",
    ),
}


@dataclass
class Place:
    """Where the car is relative to the line."""

    index: int  #: the line point at or before the car's projection
    fraction: float  #: how far along the segment to the next point, in [0, 1]
    s: float  #: arc length of the projection [m]
    lateral: float  #: offset from the line, positive left [m]


class Reference:
    """Trim states and inputs along a raceline, for one car, tier and step (see the module's
    note). ``states`` (M, n) and ``inputs`` (M, 2) are the trims; ``A`` (M, n, n) and ``B``
    (M, n, 2) the Jacobians of one step of ``dt * steps`` there; ``residual`` the largest miss
    of a trim's one-step change, ``unsolved`` (M,) the points where no trim was found (the
    first guess stands there)."""

    def __init__(
        self,
        line: Raceline,
        params: _vorne.VehicleParams,
        tier: _vorne.Tier,
        dt: float,
        *,
        integrator: _vorne.Integrator = _vorne.Integrator.RK4,
        steps: int = 1,
        iterations: int = 12,
    ) -> None:
        self.line = line
        self.params = params
        self.tier = tier
        self.dt = float(dt)
        self.steps = int(steps)
        self.fields = linear_state_fields(tier)
        self.lin = Linearizer(tier, params, integrator, dt, steps=steps)
        self.states, self.inputs, self.residual = self._trim(iterations)
        result = self.lin(self.states, self.inputs)
        self.A, self.B = result.A, result.B
        self._pos = (self.fields.index("pos.x"), self.fields.index("pos.y"))
        self._yaw = self.fields.index("yaw")
        # The error coordinates: every entry but the positions and the charge (which no
        # controller steers), then the lateral offset.
        dropped = ("pos.x", "pos.y", "soc")
        self.error_fields: Tuple[str, ...] = tuple(f for f in self.fields if f not in dropped) + (
            "lateral",
        )
        self._keep = [i for i, f in enumerate(self.fields) if f not in dropped]
        self.error_A, self.error_B = self.reduce(self.A, self.B)

    # -- the trim --------------------------------------------------------------

    def _trim(self, iterations: int) -> Tuple[FloatArray, FloatArray, float]:
        line, p, tier = self.line, self.params, self.tier
        fields = self.fields
        m = len(line)
        n = len(fields)
        total_dt = self.dt * self.steps
        vx = line.vx
        x = np.zeros((m, n))
        x[:, fields.index("pos.x")] = line.x
        x[:, fields.index("pos.y")] = line.y
        x[:, 0] = vx  # vel_body.x, or L0's speed
        if "rates.z" in fields:
            x[:, fields.index("rates.z")] = vx * line.kappa
        if "soc" in fields:
            x[:, fields.index("soc")] = 0.9
        # The linear single track's steady state as the first guess: each axle's slip angle
        # makes its share of the cornering force.
        wheelbase = p.lf + p.lr
        r = vx * line.kappa
        ay = vx * r
        v_safe = np.maximum(vx, p.v_eps)
        alpha_front = -(p.mass * ay * p.lr / wheelbase) / p.c_alpha_f
        alpha_rear = -(p.mass * ay * p.lf / wheelbase) / p.c_alpha_r
        steer = np.arctan(wheelbase * line.kappa)
        vy = np.zeros(m)
        if tier != _vorne.Tier.L0_Kinematic:
            vy = v_safe * alpha_rear + p.lr * r
            steer = (vy + p.lf * r) / v_safe - alpha_front
            x[:, fields.index("vel_body.y")] = vy
        if tier == _vorne.Tier.L2_DoubleTrack:
            for i, name in enumerate(
                ("alpha_lag[0]", "alpha_lag[1]", "alpha_lag[2]", "alpha_lag[3]")
            ):
                x[:, fields.index(name)] = alpha_front if i < 2 else alpha_rear
        # The acceleration command that gives the profile's ax once the resistances are paid,
        # kept where the command still acts: past the ESC's regen or drive cap (or the command
        # bounds) the step does not move with it, and Newton's method could not bring it back.
        accel_low, accel_high = command_range(p, tier, vx)
        accel = line.ax + (
            CarLimits.of(p, tier).resistance(vx) if tier != _vorne.Tier.L0_Kinematic else 0.0
        )
        u = np.stack(
            [np.clip(steer, -p.steer_max, p.steer_max), np.clip(accel, accel_low, accel_high)],
            axis=1,
        )
        if "steer" in fields:
            x[:, fields.index("steer")] = u[:, 0]
        free = [fields.index(f) for f in _FREE[tier]]
        held = [fields.index(f) for f in _HELD[tier]]
        # The targets: the speed grows by ax, the heading (L0) turns with the line, the rest holds.
        target = np.zeros((m, len(held)))
        target[:, 0] = line.ax * total_dt
        if tier == _vorne.Tier.L0_Kinematic:
            target[:, 1] = vx * line.kappa * total_dt
        guess_x, guess_u = x.copy(), u.copy()
        residual = math.inf
        for _ in range(iterations):
            x[:, self._heading_index()] = line.psi - self._slip(x)
            if "steer" in fields:
                x[:, fields.index("steer")] = u[:, 0]
            result = self.lin(x, u)
            change = result.x_next - x
            g = change[:, held] - target
            residual = float(np.abs(g).max())
            # d g / d (free states, steer, accel); at L2 the steer moves the servo's angle too.
            jac_x = result.A[:, held, :] - np.eye(n)[held][None, :, :]
            columns = [jac_x[:, :, i] for i in free]
            steer_col = result.B[:, held, 0]
            if "steer" in fields:
                steer_col = steer_col + jac_x[:, :, fields.index("steer")]
            columns += [steer_col, result.B[:, held, 1]]
            jac = np.stack(columns, axis=2)
            # Damped (Levenberg-Marquardt): a point whose tyre sits at its limit has a singular
            # Jacobian, and a small damping keeps its step finite.
            jt = np.transpose(jac, (0, 2, 1))
            normal = jt @ jac + 1e-9 * np.eye(jac.shape[2])[None, :, :]
            step = np.linalg.solve(normal, jt @ g[:, :, None])[:, :, 0]
            for k, i in enumerate(free):
                x[:, i] -= step[:, k]
            u[:, 0] -= step[:, len(free)]
            u[:, 1] -= step[:, len(free) + 1]
            u[:, 0] = np.clip(u[:, 0], -p.steer_max, p.steer_max)
            u[:, 1] = np.clip(u[:, 1], accel_low, accel_high)
            if residual < 1e-12:
                break
        x[:, self._heading_index()] = line.psi - self._slip(x)
        if "steer" in fields:
            x[:, fields.index("steer")] = u[:, 0]
        # Where no trim exists (the line bends past the steering lock, or asks for more grip
        # than there is) Newton's method wanders off; the linear tyres' guess is a saner trim
        # there, and the points are kept in ``unsolved``.
        change = self.lin(x, u).x_next - x
        miss = np.abs(change[:, held] - target).max(axis=1)
        self.unsolved = ~(miss <= 1e-6)
        if self.unsolved.any():
            x[self.unsolved], u[self.unsolved] = guess_x[self.unsolved], guess_u[self.unsolved]
            x[:, self._heading_index()] = line.psi - self._slip(x)
            if "steer" in fields:
                x[:, fields.index("steer")] = u[:, 0]
        return x, u, float(miss.max())

    def _heading_index(self) -> int:
        return self.fields.index("yaw")

    def _slip(self, x: FloatArray) -> FloatArray:
        """The body slip angle of each trim: the heading lies this far right of the line's."""
        if self.tier == _vorne.Tier.L0_Kinematic:
            # The kinematic slip of the CoG follows from the steer alone.
            return np.zeros(len(x))
        return np.arctan2(x[:, self.fields.index("vel_body.y")], x[:, 0])

    # -- where the car is ------------------------------------------------------

    def locate(self, x: float, y: float, hint: Optional[int] = None, window: int = 40) -> Place:
        """The nearest point of the line; with ``hint``, among the ``window`` segments either
        side."""
        line = self.line
        m = len(line)
        if hint is None:
            idx = np.arange(m)
        else:
            idx = (np.arange(hint - window, hint + window + 1)) % m
        ax_, ay_ = line.x[idx], line.y[idx]
        nxt = (idx + 1) % m
        ex, ey = line.x[nxt] - ax_, line.y[nxt] - ay_
        len2 = ex * ex + ey * ey
        t = np.clip(((x - ax_) * ex + (y - ay_) * ey) / len2, 0.0, 1.0)
        qx, qy = x - (ax_ + t * ex), y - (ay_ + t * ey)
        best = int(np.argmin(qx * qx + qy * qy))
        k, frac = int(idx[best]), float(t[best])
        seg = math.sqrt(float(len2[best]))
        # Positive to the left of the segment's direction.
        lateral = float((ex[best] * (y - ay_[best]) - ey[best] * (x - ax_[best])) / seg)
        s = float(line.s[k]) + frac * seg
        return Place(k, frac, s % line.length, lateral)

    def trim_at(self, place: Place) -> Tuple[FloatArray, FloatArray]:
        """The trim state and input at the car's place, interpolated between the two points."""
        k, f = place.index, place.fraction
        k2 = (k + 1) % len(self.line)
        xs = self.states[k] + f * (self.states[k2] - self.states[k])
        yaw0, yaw1 = self.states[k, self._yaw], self.states[k2, self._yaw]
        xs[self._yaw] = yaw0 + f * _angle(yaw1 - yaw0)
        us = self.inputs[k] + f * (self.inputs[k2] - self.inputs[k])
        return xs, us

    def errors(self, x: FloatArray, place: Place) -> FloatArray:
        """The car's state less the trim at its place, in error coordinates (``error_fields``)."""
        trim, _ = self.trim_at(place)
        diff = x - trim
        diff[self._yaw] = _angle(diff[self._yaw])
        return np.append(diff[self._keep], place.lateral)

    def reduce(self, A: FloatArray, B: FloatArray) -> Tuple[FloatArray, FloatArray]:
        """Jacobians in error coordinates: the position rows become the lateral offset along
        each trim's left normal (positions enter no other row)."""
        ix, iy = self._pos
        psi = self.line.psi
        nx, ny = -np.sin(psi), np.cos(psi)
        keep = self._keep
        m = A.shape[0]
        r = len(keep) + 1
        Ar = np.zeros((m, r, r))
        Br = np.zeros((m, r, B.shape[2]))
        Ar[:, :-1, :-1] = A[:, keep][:, :, keep]
        Br[:, :-1, :] = B[:, keep, :]
        Ar[:, -1, :-1] = nx[:, None] * A[:, ix, keep] + ny[:, None] * A[:, iy, keep]
        Ar[:, -1, -1] = 1.0
        Br[:, -1, :] = nx[:, None] * B[:, ix, :] + ny[:, None] * B[:, iy, :]
        return Ar, Br


def command_range(
    params: _vorne.VehicleParams, tier: _vorne.Tier, vx: FloatArray
) -> Tuple[FloatArray, FloatArray]:
    """Where the acceleration command moves the car at each speed ``vx``, a hair inside the
    limits: the command bounds and, at L2, the ESC's regen cap and its torque line at the
    nominal pack voltage (which a fuller pack only raises)."""
    v = np.asarray(vx, dtype=np.float64)
    inset = 1e-6 * max(params.accel_max, params.decel_max)
    low = np.full_like(v, -params.decel_max + inset)
    high = np.full_like(v, params.accel_max - inset)
    if tier == _vorne.Tier.L2_DoubleTrack:
        per_torque = 1.0 / (params.mass * params.wheel_radius)
        regen = params.regen_current_max * params.torque_per_amp * per_torque
        curve = params.torque_stall * (1.0 - v / params.wheel_radius / params.omega_free)
        drive = np.minimum(params.torque_per_amp * params.current_max, curve) * per_torque
        low = np.maximum(low, -regen + inset)
        high = np.minimum(high, np.maximum(drive - inset, low))
    return low, high


def _angle(a: float) -> float:
    return (a + math.pi) % (2.0 * math.pi) - math.pi
