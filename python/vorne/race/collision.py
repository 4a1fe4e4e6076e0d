"""Car footprints and car-to-car contact.

``VehicleParams`` has no body dimensions, so the footprint is taken from the
running gear: a rectangle reaching one wheel radius beyond each axle and half
a wheel radius beyond the wider track's wheel centres (a tyre about a wheel
radius wide). The default car is 0.42 m by 0.29 m. It is placed around the
centre of gravity as the car's axles are: ``lf`` to the front axle, ``lr`` to
the rear one. A race can be given other dimensions.

Contact is the exact separating-axis test of two oriented rectangles: they
touch unless one of the four edge directions separates their projections.
Rectangles that only touch along an edge or at a corner are in contact. The
corners, the test and the search for touching pairs are native
(docs/racing-native.md).
"""

from __future__ import annotations

import math
from typing import List, NamedTuple, Optional, Tuple

import numpy as np
import numpy.typing as npt

import _vorne

from vorne import _vorne_race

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
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    cos: npt.ArrayLike,
    sin: npt.ArrayLike,
    front: npt.ArrayLike,
    rear: npt.ArrayLike,
    half: npt.ArrayLike,
) -> FloatArray:
    """The four corners of each car, shape (n, 4, 2): front left, front right, rear right,
    rear left."""
    result: FloatArray = _vorne_race.footprint_corners(x, y, cos, sin, front, rear, half)
    return result


def rectangles_touch(a: npt.ArrayLike, b: npt.ArrayLike) -> BoolArray:
    """Separating-axis test of rectangle pairs: ``a`` and ``b`` are (p, 4, 2) corner sets in
    ``corners`` order; True where the pair overlaps or touches."""
    result: BoolArray = _vorne_race.rectangles_touch(a, b)
    return result


def contacts(
    car_corners: npt.ArrayLike, group: Optional[npt.ArrayLike] = None
) -> Tuple[BoolArray, List[Tuple[int, int]]]:
    """Which cars touch another car, (n,) bool, and the touching pairs (i < j), ascending.

    With ``group`` (n,) only cars of one group can touch: many races in one call.
    A car with non-finite corners touches nothing.
    """
    hit, pairs = _vorne_race.contacts(car_corners, group)
    return hit, [(int(i), int(j)) for i, j in pairs.tolist()]
