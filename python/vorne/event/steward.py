"""The steward: laps, the finish, track limits, contacts and retirements, judged step by step.

The steward sees what the race shows after every step (each car's progress
along the track, its Frenet ``s``, its footprint's corners, the touching
pairs) and nothing else, so judging the replay of a record gives the same
results as judging the live race, bit for bit.

Timing. A car's laps are counted where it crosses the start line forwards,
at the instant interpolated within the step from its progress. The first
crossing starts its lap clock (a car starting on the line starts it at once);
each later one ends a lap. A lap counts only when it was driven, as the race
counts it (``vorne.race.laps``): a step whose progress jumps, or that ends
with the car's centre off the track, voids every lap it touched; a void lap
still ends at the line (the next is timed from there) but is not credited. A
car has finished when it has completed the race's laps. Its race time runs
from the start (``"race"``) or from its first crossing (``"time_trial"``) to
the finish, plus its penalties.

Track limits. An excursion begins when a car goes off (by the rule ``off``)
and ends once it has been back on the track for ``rejoin`` seconds; each
excursion costs ``penalty`` seconds once. A car continuously off for
``retire_after`` seconds retires.

Contacts. Two cars touching is an incident when they had not touched for
``separation`` seconds before. The car to blame is the one behind along the
track (``"behind"``; nobody when they are within ``alongside`` metres of each
other), both (``"both"``) or nobody (``"none"``); each pays ``penalty``
seconds.

Retirement. Besides the above, a car that gains less than 1 m along the track
in ``stall_time`` seconds retires, and a car whose driver stopped (its
controller raised, its submitted inputs ran out) retires where it stopped.
A car whose simulated state is no longer finite (the step too long for its
model, say) has diverged: it retires in the step it diverged in, before
anything else of that step is judged, since nothing about it can be. Finished
and retired cars are parked and judged no more.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from vorne.event.rules import STALL_DISTANCE, RaceRules
from vorne.race.laps import max_jump

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]

_OFF_TEXT = {
    "any_corner": "a corner of the car off the track",
    "all_corners": "the whole car off the track",
    "centre": "the car's centre off the track",
}


def _steps(seconds: float, dt: float) -> int:
    return int(math.ceil(seconds / dt - 1e-9))


@dataclass
class Incident:
    """A track-limits excursion or a contact, with the cars to blame and what each pays."""

    step: int  #: the input row whose step it happened in
    time: float  #: the time at the end of that step [s]
    kind: str  #: "track_limits" or "contact"
    cars: List[int]  #: the cars involved
    blame: List[int]  #: the cars to blame (each pays ``seconds``)
    seconds: float  #: the penalty each car to blame pays [s]; 0 for none
    reason: str


@dataclass
class Retirement:
    step: int  #: the first input row the car was parked for
    time: float  #: ``step * dt`` [s]
    reason: str
    declared: bool  #: stopped by its driver (the record holds the declaration) rather than judged


@dataclass
class CarRecord:
    """One car's race as the steward saw it."""

    laps: int = 0
    lap_times: List[float] = field(default_factory=list)
    lap_ends: List[float] = field(default_factory=list)  #: when each lap ended [s]
    timing_start: Optional[float] = None  #: first crossing of the line (or 0 on the line) [s]
    finish_time: Optional[float] = None  #: the crossing that completed the last lap [s]
    finish_step: Optional[int] = None
    progress: float = 0.0  #: along the track since the start [m], as last judged
    penalty_time: float = 0.0
    retirement: Optional[Retirement] = None

    @property
    def status(self) -> str:
        if self.finish_time is not None:
            return "finished"
        return "retired" if self.retirement is not None else "unfinished"


class Steward:
    """Judges ``count`` cars under ``rules``; ``begin`` with their starting ``s``, then ``observe``
    every step."""

    def __init__(self, rules: RaceRules, names: Sequence[str]) -> None:
        self.rules = rules
        self.names = list(names)
        n = len(self.names)
        dt = rules.dt
        limits, contacts = rules.stewarding.track_limits, rules.stewarding.contacts
        self.length = rules.track.length
        self.cars = [CarRecord() for _ in range(n)]
        self.active = np.ones(n, dtype=bool)
        self.incidents: List[Incident] = []
        self._rejoin = max(1, _steps(limits.rejoin, dt))
        self._off_retire = _steps(limits.retire_after, dt) if limits.retire_after > 0 else 0
        self._stall = (
            _steps(rules.stewarding.stall_time, dt) if rules.stewarding.stall_time > 0 else 0
        )
        self._separation = max(1, _steps(contacts.separation, dt))
        self._next_line = np.zeros(n)
        self._void_through = np.full(n, -math.inf)  #: laps ending at lines up to this are void
        self._lap_mark: List[Optional[float]] = [None] * n  #: when the running lap began [s]
        self._max_jump = max_jump(self.length, dt, float(rules.track.widths.max()))
        self._excursion = np.zeros(n, dtype=bool)
        self._off_run = np.zeros(n, dtype=np.int64)
        self._on_run = np.zeros(n, dtype=np.int64)
        self._mark_progress = np.zeros(n)
        self._mark_count = np.zeros(n, dtype=np.int64)
        self._last_touch: Dict[Tuple[int, int], int] = {}
        self._s = np.zeros(n)

    def begin(self, s: FloatArray) -> None:
        """The cars' Frenet ``s`` at the start (progress 0)."""
        for k, s0 in enumerate(np.asarray(s, dtype=np.float64).tolist()):
            if s0 == 0.0:
                self.cars[k].timing_start = 0.0
                self._lap_mark[k] = 0.0
                self._next_line[k] = self.length
            else:
                self._next_line[k] = self.length - s0
        self._s = np.array(s, dtype=np.float64)

    @property
    def done(self) -> bool:
        return not bool(self.active.any())

    def retire(self, car: int, step: int, reason: str, *, declared: bool) -> None:
        """Retire a racing car from input row ``step`` on."""
        if self.active[car]:
            self.active[car] = False
            self.cars[car].retirement = Retirement(step, step * self.rules.dt, reason, declared)

    def observe(
        self,
        step: int,
        progress: FloatArray,
        s: FloatArray,
        x: FloatArray,
        y: FloatArray,
        corners: FloatArray,
        pairs: Sequence[Tuple[int, int]],
        finite: Optional[BoolArray] = None,
    ) -> List[int]:
        """Judge input row ``step``'s step from what it ended in; returns the cars that finished or
        retired in it (they are parked from the next row). ``finite``, per car, says whether its
        whole state is finite (what is given here is checked as well)."""
        dt = self.rules.dt
        ended = self._retire_diverged(step, progress, s, x, y, finite)
        judged = np.flatnonzero(self.active)
        if not len(judged):
            return ended
        start = step * dt
        after = (step + 1) * dt
        outside = np.logical_not(self.rules.track.inside(x[judged], y[judged]))
        for k, is_outside in zip(judged.tolist(), outside.tolist()):
            car = self.cars[k]
            before, now = car.progress, float(progress[k])
            if is_outside or not abs(now - before) <= self._max_jump:
                # Every lap the step touched, up to the line ending the one it ended in.
                reach = max(before, now) if math.isfinite(now) else before
                line_ahead = float(self._next_line[k])
                laps_on = max(math.floor((reach - line_ahead) / self.length) + 1, 0)
                self._void_through[k] = max(
                    self._void_through[k], line_ahead + laps_on * self.length
                )
            while now >= self._next_line[k]:
                line = float(self._next_line[k])
                crossing = start + dt * ((line - before) / (now - before))
                mark = self._lap_mark[k]
                if car.timing_start is None:
                    car.timing_start = crossing
                elif mark is not None and line > self._void_through[k]:
                    car.lap_times.append(crossing - mark)
                    car.lap_ends.append(crossing)
                    car.laps += 1
                self._lap_mark[k] = crossing
                self._next_line[k] += self.length
                if car.laps == self.rules.laps:
                    car.finish_time = crossing
                    car.finish_step = step
                    break
            car.progress = now
        self._s = np.asarray(s, dtype=np.float64)
        self._judge_track_limits(step, after, judged, x, y, corners)
        self._judge_contacts(step, after, pairs)
        for k in judged.tolist():
            car = self.cars[k]
            if car.finish_time is not None:
                self.active[k] = False
                ended.append(k)
                continue
            reason = self._retirement_reason(k, step)
            if reason is not None:
                self.retire(k, step + 1, reason, declared=False)
                ended.append(k)
        return ended

    def _retire_diverged(
        self,
        step: int,
        progress: FloatArray,
        s: FloatArray,
        x: FloatArray,
        y: FloatArray,
        finite: Optional[BoolArray],
    ) -> List[int]:
        # A sum is NaN or infinite when any term is (or the terms are too large to add: diverged
        # too). The corners follow from x, y and the heading, which ``finite`` covers.
        ok = np.isfinite(
            np.asarray(progress, dtype=np.float64)
            + np.asarray(s, dtype=np.float64)
            + np.asarray(x, dtype=np.float64)
            + np.asarray(y, dtype=np.float64)
        )
        if finite is not None:
            ok &= np.asarray(finite, dtype=bool)
        diverged = np.flatnonzero(self.active & ~ok).tolist()
        for k in diverged:
            # Parked from the next row, as a judged retirement: a replay finds the same state.
            self.retire(
                k,
                step + 1,
                f"diverged: the car's simulated state is no longer finite at "
                f"t = {(step + 1) * self.rules.dt:.6g} s",
                declared=False,
            )
        return diverged

    def _off(
        self, judged: npt.NDArray[np.intp], x: FloatArray, y: FloatArray, corners: FloatArray
    ) -> BoolArray:
        rule = self.rules.stewarding.track_limits.off
        track = self.rules.track
        if rule == "centre":
            return np.logical_not(track.inside(x[judged], y[judged]))
        c = corners[judged]
        inside = track.inside(c[..., 0], c[..., 1])
        return np.logical_not(inside.all(axis=1) if rule == "any_corner" else inside.any(axis=1))

    def _judge_track_limits(
        self,
        step: int,
        time: float,
        judged: npt.NDArray[np.intp],
        x: FloatArray,
        y: FloatArray,
        corners: FloatArray,
    ) -> None:
        limits = self.rules.stewarding.track_limits
        off = self._off(judged, x, y, corners)
        for k, is_off in zip(judged.tolist(), off.tolist()):
            if is_off:
                if not self._excursion[k]:
                    self._excursion[k] = True
                    lap = self.cars[k].laps + (1 if self.cars[k].timing_start is not None else 0)
                    where = f"on lap {lap}" if lap else "before the start line"
                    reason = (
                        f"track limits: {_OFF_TEXT[limits.off]} at s = {float(self._s[k]):.1f} m "
                        f"{where}"
                    )
                    self._add(
                        Incident(step, time, "track_limits", [k], [k], limits.penalty, reason)
                    )
                self._on_run[k] = 0
                self._off_run[k] += 1
            else:
                self._off_run[k] = 0
                self._on_run[k] += 1
                if self._excursion[k] and self._on_run[k] >= self._rejoin:
                    self._excursion[k] = False

    def _judge_contacts(self, step: int, time: float, pairs: Sequence[Tuple[int, int]]) -> None:
        contacts = self.rules.stewarding.contacts
        for i, j in pairs:
            if not (self.active[i] and self.active[j]):
                continue
            last = self._last_touch.get((i, j))
            self._last_touch[(i, j)] = step
            if last is not None and step - last <= self._separation:
                continue
            gap = float(self._s[i] - self._s[j])
            gap = (
                gap + 0.5 * self.length
            ) % self.length - 0.5 * self.length  # i ahead of j when positive
            a, b = self.names[i], self.names[j]
            if contacts.blame == "both":
                blame, why = [i, j], "both to blame"
            elif contacts.blame == "none":
                blame, why = [], "no blame is given"
            elif abs(gap) <= contacts.alongside:
                blame, why = (
                    [],
                    f"side by side ({abs(gap):.2f} m apart along the track), nobody to blame",
                )
            elif gap > 0:
                blame, why = [j], f"{b} was behind by {gap:.2f} m"
            else:
                blame, why = [i], f"{a} was behind by {-gap:.2f} m"
            self._add(
                Incident(
                    step,
                    time,
                    "contact",
                    [i, j],
                    blame,
                    contacts.penalty if blame else 0.0,
                    f"contact between {a} and {b}: {why}",
                )
            )

    def _add(self, incident: Incident) -> None:
        if not incident.blame or incident.seconds <= 0:
            incident.seconds = 0.0
        for k in incident.blame:
            self.cars[k].penalty_time += incident.seconds
        self.incidents.append(incident)

    def _retirement_reason(self, k: int, step: int) -> Optional[str]:
        if self._off_retire and self._off_run[k] >= self._off_retire:
            return f"off the track for {self.rules.stewarding.track_limits.retire_after:g} s"
        progress = self.cars[k].progress
        count = step + 1
        if progress >= self._mark_progress[k] + STALL_DISTANCE:
            self._mark_progress[k] = progress
            self._mark_count[k] = count
        elif self._stall and count - self._mark_count[k] >= self._stall:
            return (
                f"made less than {STALL_DISTANCE:g} m of progress in "
                f"{self.rules.stewarding.stall_time:g} s"
            )
        return None
