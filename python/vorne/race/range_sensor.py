"""A planar range sensor on each car, as the laser scanners of 1/10-scale racing cars.

``beams`` beams fan evenly over ``fov`` centred on the sensor's heading, from
the right to the left (with a full turn, 2 pi, they are spaced evenly around
it). The sensor sits at ``mount = (x, y, yaw)`` in the car's frame, from the
centre of gravity (x forward, y left), turned by ``yaw``. Each reading is the
distance to the first track edge (either side) or other car's footprint along
the beam, ``max_range`` where nothing lies within it; a car never sees itself.

Noise: a beam that hit something is dropped (reads ``max_range``) with
probability ``dropout``, and otherwise reads its range plus a normal deviate of
standard deviation ``noise_std``, clipped to [0, max_range]. Scan ``i`` of a
car draws from ``vorne.Rng(vorne.derive_seed(seed, i))``, per beam one
uniform then one normal, so every scan is a function of the poses, the car's
seed and the scan's index alone: a run replays exactly, from any step on.
``sensor_seed`` gives each car of an episode a seed of its own.

The scan is native (docs/racing-native.md): a beam costs about the logarithm
of the track's edge segments, and the readings are the bits of testing every
segment.
"""

from __future__ import annotations

import math
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

import _vorne

from vorne import _vorne_race
from vorne._vorne_race import Workers
from vorne.race.track import Track

FloatArray = npt.NDArray[np.float64]

# Sensor streams are derived from an episode's seed under this index, so they
# never coincide with the start or simulation streams derived from it.
SENSOR_STREAM = 0x5343_414E


def sensor_seed(start_seed: int, car: int) -> int:
    """The sensor seed of car ``car`` in the episode whose start seed is ``start_seed``."""
    return int(_vorne.derive_seed(_vorne.derive_seed(start_seed % 2**64, SENSOR_STREAM), car))


class RangeSensor:
    """One sensor layout, scanned for many cars at once on one track (see the module's note)."""

    def __init__(
        self,
        track: Track,
        *,
        beams: int = 64,
        fov: float = 1.5 * math.pi,
        max_range: float = 10.0,
        mount: Tuple[float, float, float] = (0.0, 0.0, 0.0),
        noise_std: float = 0.0,
        dropout: float = 0.0,
    ) -> None:
        if isinstance(beams, bool) or not isinstance(beams, (int, np.integer)):
            raise TypeError(f"beams must be an int, got {type(beams).__name__}")
        if len(mount) != 3:
            raise ValueError(f"mount must be (x, y, yaw), got {mount!r}")
        self.track = track
        self._native = _vorne_race.RangeSensor(
            track.geometry,
            int(beams),
            float(fov),
            float(max_range),
            float(mount[0]),
            float(mount[1]),
            float(mount[2]),
            float(noise_std),
            float(dropout),
        )

    @property
    def beams(self) -> int:
        return int(self._native.beams)

    @property
    def max_range(self) -> float:
        return float(self._native.max_range)

    @property
    def angles(self) -> FloatArray:
        """Each beam's angle from the car's heading, mount yaw included [rad]."""
        result: FloatArray = self._native.angles
        return result

    @property
    def noisy(self) -> bool:
        """Whether readings draw from the cars' streams (noise or dropout)."""
        return bool(self._native.noise_std > 0.0 or self._native.dropout > 0.0)

    def scan(
        self,
        x: npt.ArrayLike,
        y: npt.ArrayLike,
        yaw: npt.ArrayLike,
        *,
        corners: Optional[npt.ArrayLike] = None,
        group: Optional[npt.ArrayLike] = None,
        seed: Optional[npt.ArrayLike] = None,
        scan_index: Optional[npt.ArrayLike] = None,
        workers: Optional[Workers] = None,
        out: Optional[FloatArray] = None,
        observed: bool = False,
    ) -> FloatArray:
        """Readings (n, beams) of the cars at ``x``, ``y``, ``yaw`` (n,).

        ``corners`` (n, 4, 2), the footprints the beams can hit (``place`` gives
        them); ``group`` (n,) int, a car sees only the cars of its own; ``seed``
        and ``scan_index`` (n,) uint64, required for a noisy sensor; ``workers``
        splits the cars over threads without changing a bit.

        ``out``, a float64 array (n, beams) or a block of columns of a wider one
        (``rows[:, lo:hi]``), overlapping none of the inputs, takes the readings in
        place of a new array and is returned. ``observed`` writes them as the
        environments observe them once clipped: a NaN (a non-finite pose) reads 0
        and a zero reads +0; every other reading is the same.
        """
        result: FloatArray = self._native.scan(
            x, y, yaw, corners, group, seed, scan_index, workers, out=out, observed=observed
        )
        return result
