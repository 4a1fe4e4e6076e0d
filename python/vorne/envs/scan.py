"""The range sensor the environments observe with: ``vorne.race.range_sensor`` on every car.

``Scanner`` fires ``beams`` beams spread evenly over ``fov`` around the
sensor's heading (right to left), from the mount pose ``(x, y, yaw)``
relative to the car's centre of gravity. A beam reads the distance to the
first track edge or other car's footprint it meets within ``max_range``, or
``max_range`` when it meets nothing. Noise and dropout come from each car's
sensor stream, keyed by the scan's index (the step), natively, so a scan is
the same bits alone or among thousands, on any number of threads.
"""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

from vorne._vorne_race import Workers
from vorne.race.range_sensor import RangeSensor
from vorne.race.track import Track

FloatArray = npt.NDArray[np.float64]
UIntArray = npt.NDArray[np.uint64]


class Scanner:
    """Range scans of cars on one track (see the module's note)."""

    def __init__(
        self,
        track: Track,
        beams: int,
        max_range: float,
        fov: float,
        mount: Tuple[float, float, float] = (0.0, 0.0, 0.0),
        *,
        noise: float = 0.0,
        dropout: float = 0.0,
    ) -> None:
        self.beams = int(beams)
        self.max_range = float(max_range)
        self.sensor = RangeSensor(
            track,
            beams=self.beams,
            fov=float(fov),
            max_range=self.max_range,
            mount=mount,
            noise_std=float(noise),
            dropout=float(dropout),
        )

    def scan(
        self,
        x: FloatArray,
        y: FloatArray,
        yaw: FloatArray,
        corners: Optional[FloatArray] = None,
        groups: Optional[npt.NDArray[np.int64]] = None,
        seeds: Optional[UIntArray] = None,
        steps: Optional[UIntArray] = None,
        workers: Optional[Workers] = None,
        out: Optional[FloatArray] = None,
        observed: bool = False,
    ) -> FloatArray:
        """Ranges (n, beams) of cars at ``x, y`` heading ``yaw``.

        ``corners`` (n, 4, 2), when given, makes every car's footprint an obstacle
        to the other cars of its group (``groups``, one label per car; all one group
        when None). ``seeds`` (each car's sensor seed) and ``steps`` (the scan's
        index) key the noise and dropout, which are drawn only when the sensor has them.
        ``out`` and ``observed`` as ``RangeSensor.scan``'s: the readings written into a
        block of the caller's rows, as they are observed.
        """
        noisy = self.sensor.noisy
        return self.sensor.scan(
            x,
            y,
            yaw,
            corners=corners,
            group=groups,
            seed=seeds if noisy else None,
            scan_index=steps if noisy else None,
            workers=workers,
            out=out,
            observed=observed,
        )
