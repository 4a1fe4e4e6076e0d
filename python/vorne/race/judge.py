"""Where cars are and whether they are on the track: shared by the race and the environments.

The placement is native (``TrackGeometry.place``, docs/racing-native.md):
every quantity is computed per car (``cos``/``sin`` from the C maths library),
so a car is judged to the same bits alone, in a race or in a batch of
thousands, on any number of threads.
"""

from __future__ import annotations

from typing import NamedTuple, Optional

import numpy as np
import numpy.typing as npt

import _vorne

from vorne._vorne_race import Workers
from vorne.race.track import Track

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]
IntArray = npt.NDArray[np.int64]


class Placement(NamedTuple):
    """Per-car arrays of length n. A car with a non-finite pose has NaN entries,
    segment -1 and ``off_track`` True."""

    s: FloatArray  #: arc length of the centre of gravity [m]
    d: FloatArray  #: lateral offset of the centre of gravity, positive left [m]
    segment: IntArray  #: the centreline segment it projects onto
    cos: FloatArray  #: cos(yaw)
    sin: FloatArray  #: sin(yaw)
    corners: FloatArray  #: footprint corners (n, 4, 2)
    off_track: BoolArray  #: a footprint corner lies off the track
    heading_error: FloatArray  #: yaw minus the segment's heading, in [-pi, pi) [rad]
    fraction: FloatArray  #: where along its segment the centre of gravity projects, in [0, 1]


def place(
    track: Track,
    x: npt.ArrayLike,
    y: npt.ArrayLike,
    yaw: npt.ArrayLike,
    front: npt.ArrayLike,
    rear: npt.ArrayLike,
    half_width: npt.ArrayLike,
    *,
    hint: Optional[npt.ArrayLike] = None,
    workers: Optional[Workers] = None,
) -> Placement:
    """Frenet position, heading error, footprint and off-track flag of each car.

    ``x``, ``y``, ``yaw`` and the footprint's ``front``, ``rear`` and ``half_width``
    are per car (n,); ``hint``, each car's segment of the last step (or -1), only
    speeds the search; ``workers`` splits the cars over threads. Neither changes
    a bit of the result.
    """
    s, d, segment, fraction, heading_error, cos, sin, corners, off_track = track.geometry.place(
        x, y, yaw, front, rear, half_width, hint=hint, workers=workers
    )
    return Placement(s, d, segment, cos, sin, corners, off_track, heading_error, fraction)


def centre_outside(track: Track, placed: Placement) -> BoolArray:
    """Whether each car's centre of gravity lies off the track (a car with a non-finite pose
    does): such a step voids the lap being driven (``vorne.race.laps``)."""
    inside: BoolArray = track.geometry.inside_at(placed.d, placed.segment, placed.fraction)
    return ~inside


def action_bounds(params: _vorne.VehicleParams, normalized: bool) -> tuple[FloatArray, FloatArray]:
    """Low and high of the action space: ``[-1, 1]`` each when normalized, otherwise
    ``[-steer_max, steer_max]`` and ``[-decel_max, accel_max]``."""
    if normalized:
        return np.array([-1.0, -1.0]), np.array([1.0, 1.0])
    return (
        np.array([-params.steer_max, -params.decel_max]),
        np.array([params.steer_max, params.accel_max]),
    )


def action_to_inputs(
    actions: npt.ArrayLike, params: _vorne.VehicleParams, normalized: bool
) -> FloatArray:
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
