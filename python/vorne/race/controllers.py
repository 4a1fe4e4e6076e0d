"""A simple controller for races: follow a line beside the centreline at a set speed (or a
speed that depends on the place, such as a raceline's profile).

Every controller here and in ``vorne.control`` meets a state it cannot act on
(a value not finite, a car lost far from the track or moving impossibly fast:
a diverged simulation, or a sensor gone wrong) the same way: straight ahead,
no throttle, counted in its ``failed_solves``. ``StateCheck`` is that test.
"""

from __future__ import annotations

import math
from typing import Callable, List, Optional, Union

import numpy as np

import _vorne

from vorne.arrays import STATE_FIELDS, state_to_array
from vorne.race.track import Track

#: A car moving faster than this [m/s] has diverged, whatever the car (these top out near 20 m/s).
ABSURD_SPEED = 1e3
#: A car farther than this from the box around its track [m], or than the box's diagonal where
#: that is longer, is lost: no line to follow leads back from there.
LOST_DISTANCE = 1e3
#: A state whose values' magnitudes add up to more than this is taken as diverged.
ABSURD_VALUE = 1e12


_PLACE_AND_SPEED = [STATE_FIELDS.index(f) for f in ("pos.x", "pos.y", "vel_body.x", "vel_body.y")]


class StateCheck:
    """Whether a car's state is one a controller on ``track`` can act on (see the module's note)."""

    def __init__(self, track: Track) -> None:
        points = np.asarray(track.points, dtype=np.float64)
        low, high = points.min(axis=0), points.max(axis=0)
        margin = max(LOST_DISTANCE, float(np.hypot(*(high - low))))
        self.low: List[float] = (low - margin).tolist()
        self.high: List[float] = (high + margin).tolist()

    def hopeless(self, state: _vorne.VehicleState) -> bool:
        values = state_to_array(state).tolist()
        # One comparison tests every value: a NaN or an infinity makes the sum of magnitudes one,
        # which fails it (and plain Python is the cheapest way over 28 numbers).
        if not sum(map(abs, values)) <= ABSURD_VALUE:
            return True
        x, y, vx, vy = (values[k] for k in _PLACE_AND_SPEED)
        if not (self.low[0] <= x <= self.high[0] and self.low[1] <= y <= self.high[1]):
            return True
        return bool(vx * vx + vy * vy > ABSURD_SPEED * ABSURD_SPEED)


class PurePursuit:
    """Steers toward the point ``lookahead`` metres ahead along a line ``offset`` to the left of
    the centreline and holds ``speed`` with a proportional throttle; ``speed`` is a number
    [m/s] or a function of the car's arc length ``s`` along the track. A Simulation policy:
    ``controller(state, time, rng) -> DriveInput``; it draws nothing from the stream."""

    def __init__(
        self,
        track: Track,
        speed: Union[float, Callable[[float], float]],
        *,
        lookahead: float = 1.5,
        offset: float = 0.0,
        wheelbase: float = 0.32,
        speed_gain: float = 4.0,
    ) -> None:
        self.track = track
        self.speed: Union[float, Callable[[float], float]] = (
            speed if callable(speed) else float(speed)
        )
        self.lookahead = float(lookahead)
        self.offset = float(offset)
        self.wheelbase = float(wheelbase)
        self.speed_gain = float(speed_gain)
        self.failed_solves = (
            0  #: calls given a state it cannot act on (answered straight ahead, no throttle)
        )
        self._check: Optional[StateCheck] = None  # made on the first call, for the track then
        self._check_track: Optional[Track] = None

    def __call__(
        self, state: _vorne.VehicleState, time: float, rng: _vorne.Rng
    ) -> _vorne.DriveInput:
        if self._check is None or self._check_track is not self.track:
            self._check, self._check_track = StateCheck(self.track), self.track
        if self._check.hopeless(state):
            self.failed_solves += 1
            return _vorne.DriveInput(0.0, 0.0)
        s, _ = self.track.frenet(state.pos.x, state.pos.y)
        target = float(s) + self.lookahead
        tx, ty, _ = self.track.pose_at(target)
        nx, ny = self.track.normal_at(target)
        dx = float(tx) + self.offset * nx - state.pos.x
        dy = float(ty) + self.offset * ny - state.pos.y
        cos_yaw, sin_yaw = math.cos(state.yaw), math.sin(state.yaw)
        ahead = dx * cos_yaw + dy * sin_yaw
        left = -dx * sin_yaw + dy * cos_yaw
        distance2 = ahead * ahead + left * left
        steer = math.atan(2.0 * self.wheelbase * left / distance2) if distance2 > 0 else 0.0
        speed = self.speed(float(s)) if callable(self.speed) else self.speed
        accel = self.speed_gain * (speed - state.vel_body.x)
        return _vorne.DriveInput(steer, accel)
