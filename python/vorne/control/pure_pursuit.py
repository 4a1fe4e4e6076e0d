"""Pure pursuit on the raceline: ``vorne.PurePursuit`` steering toward a point ahead on the
line, at the speed the line's profile gives a little ahead of the car.

The line becomes a ``Track`` (``Raceline.as_track``) for the pursuit to follow.
Pure pursuit cuts a corner by about ``lookahead^2 * kappa / 2``, so the
lookahead is ``lookahead_time`` seconds of travel at the car's speed, at least
``min_lookahead``: short in the slow corners, long on the straights where a
short one would weave. The speed target is the profile's at the car's place
plus ``preview`` seconds of travel, which makes up for the proportional
throttle's lag, times ``speed_share``: steering by geometry alone, with no
feedforward of the body's slip, the pursuit runs wide at the profile's full
speed where the line changes direction quickly (the L2 car on the speedway's
esses left the track at 100 % and at 97 %; it laps at the default 95 %).
"""

from __future__ import annotations

from typing import Any

import _vorne

from vorne.control.follower import RacelineFollower
from vorne.race.controllers import PurePursuit


class RacelinePursuit(RacelineFollower):
    """``vorne.PurePursuit`` on the raceline (see the module's note); built like every
    ``RacelineFollower``. Solves nothing, so it never fails."""

    name = "pure_pursuit"

    def __init__(
        self,
        *args: Any,
        lookahead_time: float = 0.2,
        min_lookahead: float = 1.0,
        preview: float = 0.3,
        speed_share: float = 0.95,
        speed_gain: float = 4.0,
        **kwargs: Any,
    ) -> None:
        super().__init__(*args, **kwargs)
        line = self.line
        self.lookahead_time = float(lookahead_time)
        self.min_lookahead = float(min_lookahead)
        self.preview = float(preview)
        self.speed_share = float(speed_share)

        def speed(s: float) -> float:
            here = line.speed_at(s)
            return self.speed_share * line.speed_at(s + here * self.preview)

        self.pursuit = PurePursuit(
            line.as_track(self.track),
            speed,
            lookahead=self.min_lookahead,
            wheelbase=self.params.lf + self.params.lr,
            speed_gain=speed_gain,
        )

    def __call__(
        self, state: _vorne.VehicleState, time: float, rng: _vorne.Rng
    ) -> _vorne.DriveInput:
        self.place(state, time)  # watched for stalls and excursions
        self.pursuit.lookahead = max(self.min_lookahead, self.lookahead_time * state.vel_body.x)
        command = self.pursuit(state, time, rng)
        return self.command(command.steer_cmd, command.accel_cmd)
