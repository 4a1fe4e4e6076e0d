"""What the two MPCs set up alike: the horizon, the LQR's weights with the
Riccati solution as the terminal weight and the fallback law, and the room
each side of the raceline for the centre of the car."""

from __future__ import annotations

import math
from typing import Any, Dict, Optional, Tuple

import numpy as np

from vorne.control.follower import RacelineFollower
from vorne.control.lqr import error_weights, riccati
from vorne.race.collision import footprint_of


class MpcFollower(RacelineFollower):
    """A ``RacelineFollower`` planning over a horizon (see the module's note)."""

    def _set_up_horizon(
        self,
        horizon: int,
        steps: int,
        Q: Optional[Dict[str, float]],
        R: Any,
        slack: Tuple[float, float],
    ) -> None:
        if horizon < 20:
            raise ValueError(
                f"{type(self).__name__}: horizon must be at least 20 steps, got {horizon}"
            )
        self.horizon = int(horizon)
        self.steps = int(steps)
        ref = self.reference
        self.Q = np.diag(error_weights(ref.error_fields, Q))
        self.R = np.diag(np.asarray(R, dtype=np.float64))
        self.slack = (float(slack[0]), float(slack[1]))
        self.terminal = riccati(ref.error_A, ref.error_B, self.Q, self.R)
        bt = np.transpose(ref.error_B, (0, 2, 1))
        self.fallback_gains = np.linalg.solve(
            self.R[None] + bt @ self.terminal @ ref.error_B, bt @ self.terminal @ ref.error_A
        )
        # The room each side of the line for the centre of the car: the line's own room to
        # the edges less the reach of the footprint's corners.
        foot = footprint_of(self.params)
        reach = math.hypot(max(foot.front, foot.rear), foot.half_width)
        widths = self.line.as_track(self.track).widths
        self.room_left = widths[:, 1] - reach
        self.room_right = widths[:, 0] - reach
