"""Stanley steering on the raceline, with the trims' feedforward and a speed loop.

The steer is the trim's steer at the car's place, less the heading error,
less ``atan(gain * e_front / (softening + vx))`` of the front axle's offset
from the line, less a damping of the yaw rate's error; the acceleration is
the trim's, plus ``speed_gain`` times the speed error.
"""

from __future__ import annotations

import math
from typing import Any

import _vorne

from vorne.control.follower import RacelineFollower


class Stanley(RacelineFollower):
    """Stanley steering along the raceline (see the module's note); built like every
    ``RacelineFollower``. Solves nothing, so it never fails."""

    name = "stanley"

    def __init__(
        self,
        *args: Any,
        gain: float = 2.5,
        softening: float = 1.0,
        yaw_damping: float = 0.05,
        speed_gain: float = 3.0,
        **kwargs: Any,
    ) -> None:
        super().__init__(*args, **kwargs)
        self.gain = float(gain)
        self.softening = float(softening)
        self.yaw_damping = float(yaw_damping)
        self.speed_gain = float(speed_gain)
        fields = self.reference.fields
        self._yaw = fields.index("yaw")
        self._r = fields.index("rates.z") if "rates.z" in fields else None

    def __call__(
        self, state: _vorne.VehicleState, time: float, rng: _vorne.Rng
    ) -> _vorne.DriveInput:
        x, place = self.place(state, time)
        trim, trim_u = self.reference.trim_at(place)
        heading_error = _angle(x[self._yaw] - trim[self._yaw])
        e_front = place.lateral + self.params.lf * math.sin(heading_error)
        vx = max(x[0], 0.0)
        steer = trim_u[0] - heading_error - math.atan2(self.gain * e_front, self.softening + vx)
        if self._r is not None:
            steer -= self.yaw_damping * (x[self._r] - trim[self._r])
        accel = trim_u[1] + self.speed_gain * (trim[0] - x[0])
        return self.command(steer, accel)


def _angle(a: float) -> float:
    return (a + math.pi) % (2.0 * math.pi) - math.pi
