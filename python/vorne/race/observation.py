"""What a car sees of itself and the track: the observation vector and its bounds.

One row per car, float64, in this order:

===================  ======================================================  =========================
entry                meaning                                                  bounds
===================  ======================================================  =========================
``s``                arc length along the centreline from the start line [m]  [0, track length]
``d``                lateral offset from the centreline, positive left [m]    +-(widest side + car length)
``heading_error``    yaw minus the centreline heading, wrapped [rad]          [-pi, pi]
``vx``, ``vy``       body-frame velocity, x forward, y left [m/s]             +-2 v_max
``yaw_rate``         [rad/s]                                                  +-30
``steer``            achieved road-wheel angle [rad]                          +-1.5 steer_max
``scan_0`` ...       range to the nearest track edge along each ray [m]       [0, scan_range]
===================  ======================================================  =========================

The rays (``scan_rays`` of them, none by default) fan out evenly over
``scan_fov`` centred on the car's heading, from the right to the left, from
the centre of gravity; a ray that meets no edge within ``scan_range`` reads
``scan_range`` (``vorne.race.range_sensor.RangeSensor``). Values are clipped
to the bounds, which only an already crashed or spinning car can reach.
Every entry is computed elementwise, so a car's row is the same bits alone or
among thousands.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Tuple

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.race.collision import Footprint
from vorne.race.range_sensor import RangeSensor
from vorne.race.track import Track

if TYPE_CHECKING:
    from vorne.race.race import Race

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.intp]

BASE_FIELDS = ("s", "d", "heading_error", "vx", "vy", "yaw_rate", "steer")
YAW_RATE_BOUND = 30.0
TWO_PI = 2.0 * math.pi


def wrap_angle(angle: FloatArray) -> FloatArray:
    """Into [-pi, pi), by arithmetic alone."""
    result: FloatArray = angle - TWO_PI * np.floor((angle + math.pi) / TWO_PI)
    return result


class Observer:
    """Builds observation rows for cars of one parameter set on one track."""

    def __init__(
        self,
        track: Track,
        params: _vorne.VehicleParams,
        footprint: Footprint,
        *,
        scan_rays: int = 0,
        scan_range: float = 10.0,
        scan_fov: float = 1.5 * math.pi,
    ) -> None:
        if scan_rays < 0:
            raise ValueError(f"scan_rays must be non-negative, got {scan_rays}")
        if scan_rays and not (math.isfinite(scan_range) and scan_range > 0):
            raise ValueError(f"scan_range must be positive, got {scan_range}")
        if scan_rays and not (0 < scan_fov <= TWO_PI):
            raise ValueError(f"scan_fov must be in (0, 2 pi], got {scan_fov}")
        self.track = track
        self.scan_rays = int(scan_rays)
        self.scan_range = float(scan_range)
        self.fields: Tuple[str, ...] = BASE_FIELDS + tuple(f"scan_{k}" for k in range(self.scan_rays))
        widest = float(np.max(track.widths))
        d_bound = widest + footprint.length
        self.low = np.array(
            [0.0, -d_bound, -math.pi, -2 * params.v_max, -2 * params.v_max, -YAW_RATE_BOUND, -1.5 * params.steer_max]
            + [0.0] * self.scan_rays
        )
        self.high = np.array(
            [track.length, d_bound, math.pi, 2 * params.v_max, 2 * params.v_max, YAW_RATE_BOUND, 1.5 * params.steer_max]
            + [self.scan_range] * self.scan_rays
        )
        if self.scan_rays:
            self._sensor = RangeSensor(track, beams=self.scan_rays, fov=scan_fov, max_range=self.scan_range)

    @property
    def size(self) -> int:
        return len(self.fields)

    def observe(
        self,
        s: FloatArray,
        d: FloatArray,
        segment: IntArray,
        x: FloatArray,
        y: FloatArray,
        yaw: FloatArray,
        cos: FloatArray,
        sin: FloatArray,
        vx: FloatArray,
        vy: FloatArray,
        yaw_rate: FloatArray,
        steer: FloatArray,
    ) -> FloatArray:
        """Observation rows (n, size) from per-car arrays of length n."""
        n = len(s)
        out = np.empty((n, self.size))
        out[:, 0] = s
        out[:, 1] = d
        out[:, 2] = wrap_angle(yaw - self.track._heading[segment])
        out[:, 3] = vx
        out[:, 4] = vy
        out[:, 5] = yaw_rate
        out[:, 6] = steer
        if self.scan_rays:
            out[:, 7:] = self._sensor.scan(x, y, yaw)
        np.clip(out, self.low, self.high, out=out)
        return out

    def observe_race(self, race: Race) -> FloatArray:
        """Observation rows of every car in ``race``, in car order."""
        c = race.car_arrays()
        return self.observe(
            c["s"], c["d"], c["segment"], c["x"], c["y"], c["yaw"], c["cos"], c["sin"],
            c["vx"], c["vy"], c["yaw_rate"], c["steer"],
        )
