"""A simple controller for races: follow a line beside the centreline at a set speed (or a
speed that depends on the place, such as a raceline's profile). Like every controller in
``vorne.control`` it meets a state it cannot act on with straight ahead, no throttle, counted
in its ``failed_solves`` (``vorne.control.state_check``).
"""

from __future__ import annotations

import math
from typing import Callable, Optional, Union

import _vorne

from vorne.control.state_check import StateCheck
from vorne.race.track import Track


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
