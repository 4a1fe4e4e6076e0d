"""Progress and lap timing of several cars on one track, updated once a step.

Progress is the distance driven along the centreline since the start, taken
from the change of the Frenet ``s`` each step (wrapped to the shorter way
round, so it is continuous across the start line and goes down when a car
drives backwards). A lap ends where the car crosses the start line forwards;
the instant is interpolated linearly within the step. The lap clock starts at
the first crossing, or at the start itself for a car that starts on the line
(``s == 0``). A car that backs over the line and crosses it again completes
no extra lap: each multiple of the track length counts once.
"""

from __future__ import annotations

import math
from typing import List

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]


class LapBook:
    """Per-car progress, laps and lap times for ``count`` cars on a track of ``length``."""

    def __init__(self, length: float, count: int) -> None:
        self.length = float(length)
        self.count = count
        self.s = np.zeros(count)  #: Frenet s of the last update [m]
        self.position = np.zeros(count)  #: unwrapped position along the track [m]
        self.start = np.zeros(count)  #: unwrapped position at the start [m]
        self.next_line = np.ones(count, dtype=np.int64)  #: the next multiple of length to cross
        self.clock = np.full(count, math.nan)  #: when the running lap started; NaN before the first crossing
        self.laps = np.zeros(count, dtype=np.int64)
        self.lap_times: List[List[float]] = [[] for _ in range(count)]

    def reset(self, rows: npt.ArrayLike, s: npt.ArrayLike, time: npt.ArrayLike) -> None:
        """Start the cars in ``rows`` afresh at Frenet ``s`` at ``time``."""
        idx = np.asarray(rows, dtype=np.intp).reshape(-1)
        s_arr = np.broadcast_to(np.asarray(s, dtype=np.float64), idx.shape)
        t_arr = np.broadcast_to(np.asarray(time, dtype=np.float64), idx.shape)
        self.s[idx] = s_arr
        self.position[idx] = s_arr
        self.start[idx] = s_arr
        self.next_line[idx] = 1
        self.clock[idx] = np.where(s_arr == 0.0, t_arr, math.nan)
        self.laps[idx] = 0
        for k in idx.tolist():
            self.lap_times[k] = []

    @property
    def progress(self) -> FloatArray:
        """Distance along the track since the start [m]."""
        result: FloatArray = self.position - self.start
        return result

    def update(self, s_new: FloatArray, time_before: FloatArray, dt: float) -> FloatArray:
        """Take every car's new Frenet ``s`` after a step that began at ``time_before``;
        returns the progress each made in the step [m]."""
        half = 0.5 * self.length
        ds = s_new - self.s
        ds = np.where(ds > half, ds - self.length, np.where(ds < -half, ds + self.length, ds))
        before = self.position
        after = before + ds
        self.s = np.array(s_new, dtype=np.float64)
        self.position = after
        line = self.next_line * self.length
        crossed = np.flatnonzero(after >= line)
        for k in crossed.tolist():
            t0 = float(time_before[k])
            while after[k] >= self.next_line[k] * self.length:
                at = self.next_line[k] * self.length
                fraction = (at - before[k]) / (after[k] - before[k])
                t_cross = t0 + fraction * dt
                if not math.isnan(self.clock[k]):
                    self.lap_times[k].append(float(t_cross - self.clock[k]))
                    self.laps[k] += 1
                self.clock[k] = t_cross
                self.next_line[k] += 1
        return ds
