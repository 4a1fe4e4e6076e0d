"""Car footprints and car-to-car contact.

``VehicleParams`` has no body dimensions, so the footprint is taken from the
running gear: a rectangle reaching one wheel radius beyond each axle and half
a wheel radius beyond the wider track's wheel centres (a tyre about a wheel
radius wide). The default car is 0.42 m by 0.29 m. It is placed around the
centre of gravity as the car's axles are: ``lf`` to the front axle, ``lr`` to
the rear one. A race can be given other dimensions.

Contact is the exact separating-axis test of two oriented rectangles: they
touch unless one of the four edge directions separates their projections.
Rectangles that only touch along an edge or at a corner are in contact.
"""

from __future__ import annotations

import math
from typing import List, NamedTuple, Tuple

import numpy as np
import numpy.typing as npt

import _vorne

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]


class Footprint(NamedTuple):
    """A car's rectangle around its centre of gravity [m]."""

    front: float  #: CoG to the front edge
    rear: float  #: CoG to the rear edge
    half_width: float  #: centreline to each side

    @property
    def length(self) -> float:
        return self.front + self.rear

    @property
    def width(self) -> float:
        return 2.0 * self.half_width


def footprint_of(params: _vorne.VehicleParams) -> Footprint:
    """The footprint of a car from its parameters (see the module's note)."""
    return Footprint(
        front=params.lf + params.wheel_radius,
        rear=params.lr + params.wheel_radius,
        half_width=0.5 * max(params.track_front, params.track_rear) + 0.5 * params.wheel_radius,
    )


def headings(yaw: npt.ArrayLike) -> Tuple[FloatArray, FloatArray]:
    """(cos, sin) of each yaw, from the C maths library one value at a time, so a
    car's result is the same bits whatever else is in the array."""
    values = np.asarray(yaw, dtype=np.float64).reshape(-1)
    cos = np.array([math.cos(v) for v in values.tolist()], dtype=np.float64)
    sin = np.array([math.sin(v) for v in values.tolist()], dtype=np.float64)
    return cos, sin


def corners(
    x: FloatArray, y: FloatArray, cos: FloatArray, sin: FloatArray, front: FloatArray, rear: FloatArray, half: FloatArray
) -> FloatArray:
    """The four corners of each car, shape (n, 4, 2): front left, front right, rear right,
    rear left."""
    along = np.stack([front, front, -rear, -rear], axis=-1)
    across = np.stack([half, -half, -half, half], axis=-1)
    cx = x[:, None] + along * cos[:, None] - across * sin[:, None]
    cy = y[:, None] + along * sin[:, None] + across * cos[:, None]
    return np.stack([cx, cy], axis=-1)


def rectangles_touch(a: FloatArray, b: FloatArray) -> BoolArray:
    """Separating-axis test of rectangle pairs: ``a`` and ``b`` are (p, 4, 2) corner sets in
    ``corners`` order; True where the pair overlaps or touches."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    touching = np.ones(a.shape[0], dtype=bool)
    for rect in (a, b):
        # Edge directions of the rectangle: front-left to front-right (across)
        # and front-right to rear-right (along); their normals are each other.
        for p, q in ((0, 1), (1, 2)):
            ax = rect[:, q, 0] - rect[:, p, 0]
            ay = rect[:, q, 1] - rect[:, p, 1]
            pa = a[:, :, 0] * ax[:, None] + a[:, :, 1] * ay[:, None]
            pb = b[:, :, 0] * ax[:, None] + b[:, :, 1] * ay[:, None]
            apart = (pa.max(axis=1) < pb.min(axis=1)) | (pb.max(axis=1) < pa.min(axis=1))
            touching &= ~apart
    return touching


def contacts(car_corners: FloatArray) -> Tuple[BoolArray, List[Tuple[int, int]]]:
    """Which cars touch another car, (n,) bool, and the touching pairs (i < j)."""
    n = car_corners.shape[0]
    hit = np.zeros(n, dtype=bool)
    if n < 2:
        return hit, []
    i, j = np.triu_indices(n, k=1)
    # Cheap rejection first: cars whose bounding circles are apart cannot touch.
    centre = car_corners.mean(axis=1)
    radius = np.sqrt(((car_corners - centre[:, None, :]) ** 2).sum(axis=2)).max(axis=1)
    gap = centre[i] - centre[j]
    near = (gap**2).sum(axis=1) <= (radius[i] + radius[j]) ** 2 * (1.0 + 1e-9)
    i, j = i[near], j[near]
    pairs: List[Tuple[int, int]] = []
    if len(i):
        touch = rectangles_touch(car_corners[i], car_corners[j])
        i, j = i[touch], j[touch]
        hit[i] = True
        hit[j] = True
        pairs = list(zip(i.tolist(), j.tolist()))
    return hit, pairs
