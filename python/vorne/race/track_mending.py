"""Checking and mending centrelines: where an edge folds, and periodic-spline resampling.

An edge folds where the centreline bends tighter than the width on the inside
of the bend: the edge points, moved along converging normals, cross, and
anything built on the edges (a raceline's bounds, the range sensor's walls)
turns back on itself there. ``edge_folds`` finds those points from the
circumradius of each point and its two neighbours. Mending is left to the
user: ``Track.resampled`` and ``Track.smoothed`` refit the centreline with
SciPy's periodic smoothing splines (FITPACK), which keep the loop closed and
its curvature continuous.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Tuple

import numpy as np
import numpy.typing as npt

from vorne._optional import require

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.intp]


class EdgeFoldWarning(UserWarning):
    """A track's edge folds: its centreline bends tighter than the width on the inside."""


@dataclass(frozen=True)
class EdgeFolds:
    """The points where an edge folds, in point order."""

    points: IntArray  #: indices of the points
    s: FloatArray  #: their arc lengths [m]
    radius: FloatArray  #: the centreline's radius there [m]
    width: FloatArray  #: the width on the inside of the bend there [m]
    side: Tuple[str, ...]  #: "left" or "right", the folding edge

    def __len__(self) -> int:
        return len(self.points)

    def describe(self, name: str) -> str:
        """One line: how many points, and the first one's place and figures."""
        k = 0
        return (
            f"{name}: the {self.side[k]} edge folds at s = {float(self.s[k]):.3f} m (point "
            f"{int(self.points[k])}): the centreline's radius {float(self.radius[k]):.3f} m is "
            f"below the {self.side[k]} width {float(self.width[k]):.3f} m"
            + (f", and at {len(self) - 1} more points" if len(self) > 1 else "")
        )


def edge_folds(
    x: FloatArray, y: FloatArray, w_right: FloatArray, w_left: FloatArray, s: FloatArray
) -> EdgeFolds:
    """Points of a closed centreline whose circumradius (with both neighbours) is below the width on
    the inside of the bend; straight runs have no radius and never fold."""
    ax, ay = np.roll(x, 1), np.roll(y, 1)
    bx, by = np.roll(x, -1), np.roll(y, -1)
    cross = (x - ax) * (by - ay) - (y - ay) * (bx - ax)
    sides = np.hypot(x - ax, y - ay) * np.hypot(bx - x, by - y) * np.hypot(bx - ax, by - ay)
    with np.errstate(divide="ignore", invalid="ignore"):
        radius = np.where(cross != 0.0, sides / (2.0 * np.abs(cross)), np.inf)
    inside = np.where(cross > 0.0, w_left, w_right)
    folds = np.nonzero(radius < inside)[0]
    return EdgeFolds(
        folds,
        s[folds],
        radius[folds],
        inside[folds],
        tuple("left" if cross[k] > 0 else "right" for k in folds),
    )


def periodic_spline_resample(
    x: FloatArray,
    y: FloatArray,
    spacing: float,
    *,
    noise: float = 0.0,
    extra: Tuple[FloatArray, ...] = (),
) -> Tuple[FloatArray, ...]:
    """A closed line through (x, y) resampled at equal arc length about every ``spacing``.

    The curve is a periodic cubic smoothing spline whose residual is at most ``noise`` per point in
    the root mean square (0: through every point). Each of ``extra`` (one value per point, widths
    say) is carried along, interpolated linearly in the spline's parameter. Returns the new x, y and
    extras.
    """
    interpolate = require("scipy.interpolate", "fitting a periodic spline to a centreline")
    n = len(x)
    closed_x, closed_y = np.append(x, x[0]), np.append(y, y[0])
    try:
        tck, u = interpolate.splprep([closed_x, closed_y], s=n * noise * noise, per=1, quiet=1)
    except (ValueError, TypeError) as error:
        raise ValueError(f"a periodic spline does not fit the centreline: {error}") from None
    dense = np.linspace(0.0, 1.0, max(8 * n, 2048) + 1)
    px, py = interpolate.splev(dense, tck)
    arc = np.concatenate([[0.0], np.cumsum(np.hypot(np.diff(px), np.diff(py)))])
    length = float(arc[-1])
    if not (math.isfinite(length) and length > 0):
        raise ValueError("a periodic spline does not fit the centreline: it has no length")
    count = max(int(round(length / spacing)), 8)
    wanted = np.arange(count) * (length / count)
    params = np.interp(wanted, arc, dense)
    nx, ny = interpolate.splev(params, tck)
    out = [np.ascontiguousarray(nx, dtype=np.float64), np.ascontiguousarray(ny, dtype=np.float64)]
    for values in extra:
        out.append(np.ascontiguousarray(np.interp(params, u, np.append(values, values[0]))))
    return tuple(out)
