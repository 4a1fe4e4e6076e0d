"""Where cars are and whether they are on the track: shared by the race and the environments.

Every quantity is computed elementwise per car (``cos``/``sin`` one value at
a time from the C maths library), so a car is judged to the same bits alone,
in a race or in a batch of thousands.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.race.collision import corners, headings
from vorne.race.track import Track

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]
IntArray = npt.NDArray[np.intp]


class Placement(NamedTuple):
    """Per-car arrays of length n."""

    s: FloatArray  #: arc length of the centre of gravity [m]
    d: FloatArray  #: lateral offset of the centre of gravity, positive left [m]
    segment: IntArray  #: the centreline segment it projects onto
    cos: FloatArray  #: cos(yaw)
    sin: FloatArray  #: sin(yaw)
    corners: FloatArray  #: footprint corners (n, 4, 2)
    off_track: BoolArray  #: a footprint corner lies off the track


def place(
    track: Track, x: FloatArray, y: FloatArray, yaw: FloatArray,
    front: FloatArray, rear: FloatArray, half_width: FloatArray,
) -> Placement:
    """Frenet position, footprint and off-track flag of each car."""
    n = len(x)
    cos, sin = headings(yaw)
    rect = corners(x, y, cos, sin, front, rear, half_width)
    px = np.concatenate([x, rect[:, :, 0].reshape(-1)])
    py = np.concatenate([y, rect[:, :, 1].reshape(-1)])
    s, d, seg, frac = track._project(px, py)
    inside = track._inside_at(d[n:], seg[n:], frac[n:]).reshape(n, 4)
    off_track: BoolArray = np.logical_not(inside.all(axis=1))
    return Placement(s[:n], d[:n], seg[:n], cos, sin, rect, off_track)


def action_bounds(params: _vorne.VehicleParams, normalized: bool) -> tuple[FloatArray, FloatArray]:
    """Low and high of the action space: ``[-1, 1]`` each when normalized, otherwise
    ``[-steer_max, steer_max]`` and ``[-decel_max, accel_max]``."""
    if normalized:
        return np.array([-1.0, -1.0]), np.array([1.0, 1.0])
    return (np.array([-params.steer_max, -params.decel_max]),
            np.array([params.steer_max, params.accel_max]))


def action_to_inputs(actions: npt.ArrayLike, params: _vorne.VehicleParams, normalized: bool) -> FloatArray:
    """(n, 2) actions as (n, 2) ``(steer_cmd, accel_cmd)``, clipped to the action space.

    Normalized: ``steer_cmd = a0 * steer_max``; ``accel_cmd = a1 * accel_max``
    for ``a1 >= 0`` and ``a1 * decel_max`` below.
    """
    low, high = action_bounds(params, normalized)
    a = np.clip(np.asarray(actions, dtype=np.float64).reshape(-1, 2), low, high)
    if not normalized:
        return a
    out = np.empty_like(a)
    out[:, 0] = a[:, 0] * params.steer_max
    out[:, 1] = np.where(a[:, 1] >= 0.0, a[:, 1] * params.accel_max, a[:, 1] * params.decel_max)
    return out
