"""The range sensor the environments observe with: beams from a mount on each car.

``Scanner`` fires ``beams`` beams spread evenly over ``fov`` around the
sensor's heading (right to left), from the mount pose ``(x, y, yaw)`` relative
to the car's centre of gravity. A beam reads the distance to the first track
edge or other car's footprint it meets within ``max_range``, or ``max_range``
when it meets nothing. Noise and dropout, when asked for, come from
``vorne.race.noise``, one stream per car and step, so a scan is the same bits
alone or among thousands.
"""

from __future__ import annotations

import math
from typing import List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from vorne.race.noise import normals, uniforms
from vorne.race.track import Track

FloatArray = npt.NDArray[np.float64]
UIntArray = npt.NDArray[np.uint64]

TWO_PI = 2.0 * math.pi


def beam_angles(beams: int, fov: float) -> List[float]:
    """The beams' angles from the sensor's heading [rad], right to left."""
    if beams == 1:
        return [0.0]
    closed = fov >= TWO_PI
    step = fov / (beams if closed else beams - 1)
    return [-0.5 * fov + k * step for k in range(beams)]


class Scanner:
    """Range scans of cars on one track (see the module's note)."""

    def __init__(self, track: Track, beams: int, max_range: float, fov: float,
                 mount: Tuple[float, float, float] = (0.0, 0.0, 0.0), *, noise: float = 0.0,
                 dropout: float = 0.0) -> None:
        self.beams = int(beams)
        self.max_range = float(max_range)
        self.mount = (float(mount[0]), float(mount[1]), float(mount[2]))
        self.noise = float(noise)
        self.dropout = float(dropout)
        angles = [a + self.mount[2] for a in beam_angles(self.beams, fov)]
        self._beam_cos = np.array([math.cos(a) for a in angles])
        self._beam_sin = np.array([math.sin(a) for a in angles])
        left, right = track.edges()
        a = np.concatenate([left, right])
        b = np.concatenate([np.roll(left, -1, axis=0), np.roll(right, -1, axis=0)])
        self._ax, self._ay = a[:, 0].copy(), a[:, 1].copy()
        self._ex, self._ey = b[:, 0] - a[:, 0], b[:, 1] - a[:, 1]

    def origins(self, x: FloatArray, y: FloatArray, cos: FloatArray, sin: FloatArray) -> Tuple[FloatArray, FloatArray]:
        """Where each car's sensor sits."""
        mx, my = self.mount[0], self.mount[1]
        return x + mx * cos - my * sin, y + mx * sin + my * cos

    def scan(self, x: FloatArray, y: FloatArray, cos: FloatArray, sin: FloatArray,
             corners: Optional[FloatArray] = None, groups: Optional[npt.NDArray[np.intp]] = None,
             streams: Optional[UIntArray] = None, steps: Optional[UIntArray] = None) -> FloatArray:
        """Ranges (n, beams) of cars at ``x, y`` heading ``(cos, sin)``.

        ``corners`` (n, 4, 2), when given, makes every car's footprint an obstacle
        to the other cars of its group (``groups``, one label per car; all one group
        when None). ``streams`` and ``steps`` (one each per car) seed the noise and
        dropout, which are drawn only when the scanner has them.
        """
        ox, oy = self.origins(x, y, cos, sin)
        # Beam directions by the angle-sum formulas, so no transcendental runs per car.
        ux = cos[:, None] * self._beam_cos[None, :] - sin[:, None] * self._beam_sin[None, :]
        uy = sin[:, None] * self._beam_cos[None, :] + cos[:, None] * self._beam_sin[None, :]
        ranges = self._first_hit(ox, oy, ux, uy, self._ax, self._ay, self._ex, self._ey)
        if corners is not None and len(x) > 1:
            self._hit_cars(ranges, ox, oy, ux, uy, corners, groups)
        if (self.noise > 0.0 or self.dropout > 0.0) and streams is not None and steps is not None:
            if self.noise > 0.0:
                ranges = ranges + self.noise * normals(streams, steps, self.beams, salt=_NOISE_SALT)
            if self.dropout > 0.0:
                lost = uniforms(streams, steps, self.beams, salt=_DROPOUT_SALT) < self.dropout
                ranges = np.where(lost, self.max_range, ranges)
        clipped: FloatArray = np.clip(ranges, 0.0, self.max_range)
        return clipped

    def _first_hit(self, ox: FloatArray, oy: FloatArray, ux: FloatArray, uy: FloatArray,
                   ax: FloatArray, ay: FloatArray, ex: FloatArray, ey: FloatArray) -> FloatArray:
        n, beams = ux.shape
        result = np.empty((n, beams))
        per_block = max(1, (1 << 18) // max(1, beams * len(ax)))
        for lo in range(0, n, per_block):
            hi = min(n, lo + per_block)
            bx = ux[lo:hi, :, None]
            by = uy[lo:hi, :, None]
            dx = ax[None, None, :] - ox[lo:hi, None, None]
            dy = ay[None, None, :] - oy[lo:hi, None, None]
            denom = bx * ey - by * ex
            with np.errstate(divide="ignore", invalid="ignore"):
                t = (dx * ey - dy * ex) / denom
                w = (dx * by - dy * bx) / denom
            hit = (denom != 0.0) & (t >= 0.0) & (w >= 0.0) & (w <= 1.0)
            result[lo:hi] = np.where(hit, t, self.max_range).min(axis=2)
        return np.minimum(result, self.max_range)

    def _hit_cars(self, ranges: FloatArray, ox: FloatArray, oy: FloatArray, ux: FloatArray, uy: FloatArray,
                  corners: FloatArray, groups: Optional[npt.NDArray[np.intp]]) -> None:
        n = len(ox)
        label = np.zeros(n, dtype=np.intp) if groups is None else np.asarray(groups)
        a = corners.reshape(n, 4, 2)
        b = np.roll(a, -1, axis=1)
        for i in range(n):
            others = np.flatnonzero((label == label[i]) & (np.arange(n) != i))
            if not len(others):
                continue
            sa = a[others].reshape(-1, 2)
            sb = b[others].reshape(-1, 2)
            hit = self._first_hit(ox[i:i + 1], oy[i:i + 1], ux[i:i + 1], uy[i:i + 1], sa[:, 0], sa[:, 1],
                                  sb[:, 0] - sa[:, 0], sb[:, 1] - sa[:, 1])
            np.minimum(ranges[i], hit[0], out=ranges[i])


# Distinct sub-streams of a car's sensor stream for noise and dropout.
_NOISE_SALT = 0x4E4F_4953
_DROPOUT_SALT = 0x4452_4F50
