"""The test every controller makes before it acts: a state it cannot act on (a value not
finite, a car lost far from the track or moving impossibly fast: a diverged simulation, or a
sensor gone wrong) gets straight ahead, no throttle, counted in its ``failed_solves``.
"""

from __future__ import annotations

from typing import List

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
