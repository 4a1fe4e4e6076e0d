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
``scan_range``. Values are clipped to the bounds, which only an already
crashed or spinning car can reach. Every entry is computed elementwise, so a
car's row is the same bits alone or among thousands.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, List, Tuple

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.race.collision import Footprint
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
            if self.scan_rays == 1:
                angles = [0.0]
            else:
                closed = scan_fov >= TWO_PI
                step = scan_fov / (self.scan_rays if closed else self.scan_rays - 1)
                angles = [-0.5 * scan_fov + k * step for k in range(self.scan_rays)]
            self._ray_cos = np.array([math.cos(a) for a in angles])
            self._ray_sin = np.array([math.sin(a) for a in angles])
            left, right = track.edges()
            starts: List[FloatArray] = []
            ends: List[FloatArray] = []
            for edge in (left, right):
                starts.append(edge)
                ends.append(np.roll(edge, -1, axis=0))
            a = np.concatenate(starts)
            b = np.concatenate(ends)
            self._ax, self._ay = a[:, 0], a[:, 1]
            self._ex, self._ey = b[:, 0] - a[:, 0], b[:, 1] - a[:, 1]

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
            out[:, 7:] = self._scan(x, y, cos, sin)
        np.clip(out, self.low, self.high, out=out)
        return out

    def observe_race(self, race: Race) -> FloatArray:
        """Observation rows of every car in ``race``, in car order."""
        c = race.car_arrays()
        return self.observe(
            c["s"], c["d"], c["segment"], c["x"], c["y"], c["yaw"], c["cos"], c["sin"],
            c["vx"], c["vy"], c["yaw_rate"], c["steer"],
        )

    def _scan(self, x: FloatArray, y: FloatArray, cos: FloatArray, sin: FloatArray) -> FloatArray:
        # Ray directions by the angle-sum formulas, so no transcendental runs per car.
        ux = cos[:, None] * self._ray_cos[None, :] - sin[:, None] * self._ray_sin[None, :]
        uy = sin[:, None] * self._ray_cos[None, :] + cos[:, None] * self._ray_sin[None, :]
        n, rays = ux.shape
        result = np.empty((n, rays))
        per_block = max(1, (1 << 18) // (rays * len(self._ax)))
        for lo in range(0, n, per_block):
            hi = min(n, lo + per_block)
            bx = ux[lo:hi, :, None]
            by = uy[lo:hi, :, None]
            ox = (self._ax[None, None, :] - x[lo:hi, None, None])
            oy = (self._ay[None, None, :] - y[lo:hi, None, None])
            denom = bx * self._ey - by * self._ex
            with np.errstate(divide="ignore", invalid="ignore"):
                t = (ox * self._ey - oy * self._ex) / denom
                w = (ox * by - oy * bx) / denom
            hit = (denom != 0.0) & (t >= 0.0) & (w >= 0.0) & (w <= 1.0)
            result[lo:hi] = np.where(hit, t, self.scan_range).min(axis=2)
        return np.minimum(result, self.scan_range)
