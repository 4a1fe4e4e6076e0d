"""Progress and lap timing of several cars on one track, updated once a step.

Progress is the distance driven along the centreline since the start, taken
from the change of the Frenet ``s`` each step (wrapped to the shorter way
round, so it is continuous across the start line and goes down when a car
drives backwards). A lap ends where the car crosses the start line forwards;
the instant is interpolated linearly within the step. The lap clock starts at
the first crossing, or at the start itself for a car that starts on the line
(``s == 0``). A car that backs over the line and crosses it again completes
no extra lap: each multiple of the track length counts once.

A lap counts only when it was driven, the whole track in order: a step whose
``s`` jumps (changes by more than ``max_jump``, as the projection does
when a car cuts across the infield) or that ends with the car's centre off
the track voids every lap the step touched. A void lap still ends where the
car crosses the line, so the next lap is timed from there, but it is not
credited. Progress keeps what each step moved, jumps included.

A step is counted natively (``update_laps``, docs/racing-native.md) on the
book's own arrays, updated in place.
"""

from __future__ import annotations

import math
from typing import List, Optional

import numpy as np
import numpy.typing as npt

from vorne import _vorne_race

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]


#: A step's change of s up to this many metres is driving, whatever the step and the track.
JUMP_FLOOR = 3.0
#: No car of this scale drives faster [m/s]: a longer step may move s by this times dt.
TOP_SPEED = 50.0


def max_jump(length: float, dt: float, widest: float = 0.0) -> float:
    """The largest change of s in one step of ``dt`` that counts as driving [m] on a track
    whose widths reach ``widest`` [m] at most. Where a corner's radius is below the width its
    inside edge folds, and a car crossing the fold on the track moves its projection round
    the corner at once: at most half a turn of a radius below ``widest``, so ``pi * widest``
    is driving too. Never more than half the track, where the shorter way round takes over."""
    return min(max(JUMP_FLOOR, math.pi * float(widest), TOP_SPEED * float(dt)), 0.5 * float(length))


class LapBook:
    """Per-car progress, laps and lap times for ``count`` cars on a track of ``length`` whose
    widths reach ``widest`` at most (``max_jump``)."""

    def __init__(self, length: float, count: int, widest: float = 0.0) -> None:
        self.length = float(length)
        self.widest = float(widest)
        self.count = count
        self.s = np.zeros(count)  #: Frenet s of the last update [m]
        self.position = np.zeros(count)  #: unwrapped position along the track [m]
        self.start = np.zeros(count)  #: unwrapped position at the start [m]
        self.next_line = np.ones(count, dtype=np.int64)  #: the next multiple of length to cross
        self.clock = np.full(
            count, math.nan
        )  #: when the running lap started; NaN before the first crossing
        self.laps = np.zeros(count, dtype=np.int64)
        self.void_line = np.zeros(
            count, dtype=np.int64
        )  #: laps ending at lines up to this one are void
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
        self.void_line[idx] = 0
        for k in idx.tolist():
            self.lap_times[k] = []

    @property
    def progress(self) -> FloatArray:
        """Distance along the track since the start [m]."""
        result: FloatArray = self.position - self.start
        return result

    def update(
        self,
        s_new: npt.ArrayLike,
        time_before: npt.ArrayLike,
        dt: float,
        outside: Optional[npt.ArrayLike] = None,
    ) -> FloatArray:
        """Take every car's new Frenet ``s`` after a step that began at ``time_before``, and
        whether its centre is now off the track (``outside``, none when not given); returns
        the progress each made in the step [m]."""
        progress, lap_time = _vorne_race.update_laps(
            self.length,
            s_new,
            time_before,
            float(dt),
            self.s,
            self.position,
            self.next_line,
            self.clock,
            self.laps,
            void_line=self.void_line,
            outside=outside,
            max_jump=max_jump(self.length, dt, self.widest),
        )
        for k in np.flatnonzero(~np.isnan(lap_time)).tolist():
            self.lap_times[k].append(float(lap_time[k]))
        # A car whose place is no longer finite (its simulation diverged) makes no progress: a
        # NaN reward would poison whatever learns from it.
        result: FloatArray = np.where(np.isnan(progress), 0.0, progress)
        return result
