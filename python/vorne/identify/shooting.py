"""Multiple shooting: a log cut into short open-loop windows, simulated all at once.

Each window starts ``run_in`` samples before the part that is scored. During
the run-in the measured columns are held to the log at every sample while
the states no logger sees (servo angle and rate, lagged slip angles, loads,
wheel speeds, and any column the log lacks) run free under the parameters
being tried, so they arrive settled and consistent with those parameters.
The run-in itself starts from a trace: one pass over the whole log with the
starting parameters, measured columns held to the log throughout, which also
carries slow hidden states such as the battery's charge from window to window.
After the run-in the window runs open loop and its states are compared with
the log sample by sample, each column divided by its ``sigma``.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

import _vorne

from vorne.arrays import STATE_FIELDS, STATE_SIZE, FloatArray, state_to_array
from vorne.identify.log import ANGLE_FIELDS, DrivingLog, Resampled, resample
from vorne.identify.rollout import simulate

#: Default 1-sigma of a measured column: what a careful 1/10-scale setup sees
#: (motion capture or fused GNSS/IMU). Only their ratios shape the fit; the
#: uncertainties are scaled by the residuals themselves.
DEFAULT_SIGMA: Dict[str, float] = {
    "pos.x": 0.02, "pos.y": 0.02, "pos.z": 0.02,
    "yaw": 0.02, "pitch": 0.02, "roll": 0.02,
    "vel_body.x": 0.05, "vel_body.y": 0.05, "vel_body.z": 0.05,
    "rates.x": 0.05, "rates.y": 0.05, "rates.z": 0.05,
    "steer": 0.01, "steer_rate": 0.5,
}  # fmt: skip

_INDEX = {name: k for k, name in enumerate(STATE_FIELDS)}


def wrap_angle(values: FloatArray) -> FloatArray:
    return (values + math.pi) % (2.0 * math.pi) - math.pi


@dataclass
class Window:
    log: int    # index into Problem.logs
    start: int  # first sample of the run-in


class Problem:
    """The logs on the model's grid, cut into windows; evaluates residuals for parameter sets."""

    def __init__(
        self,
        logs: Sequence[DrivingLog],
        tier: _vorne.Tier,
        start_params: _vorne.VehicleParams,
        *,
        integrator: _vorne.Integrator = _vorne.Integrator.RK4,
        dt: float = 0.001,
        window: float = 1.0,
        run_in: float = 0.2,
        measured: Optional[Sequence[str]] = None,
        sigma: Optional[Mapping[str, float]] = None,
        initial_state: Optional[_vorne.VehicleState] = None,
    ) -> None:
        if not logs:
            raise ValueError("identification needs at least one log")
        if not dt > 0.0:
            raise ValueError(f"dt must be positive, got {dt!r}")
        self.tier = tier
        self.integrator = integrator
        self.dt = float(dt)
        fields = list(measured) if measured is not None else sorted(
            {name for log in logs for name in log.measured}, key=_INDEX.__getitem__)
        if not fields:
            raise ValueError("the logs measure no state column; nothing to compare against")
        self.fields: List[str] = fields
        self.columns = np.array([_INDEX[name] for name in fields])
        given = dict(sigma or {})
        for name in given:
            if name not in fields:
                raise ValueError(f"sigma given for {name!r}, which is not a compared column "
                                 f"({', '.join(fields)})")
        self.sigma = np.array([float(given.get(name, DEFAULT_SIGMA.get(name, 1.0))) for name in fields])
        if not np.all(self.sigma > 0.0) or not np.all(np.isfinite(self.sigma)):
            raise ValueError(f"every sigma must be positive and finite, got {dict(zip(fields, self.sigma))}")
        # The grid: a whole number of model steps per sample, near the logs' own rate.
        median_step = float(np.median(np.concatenate([np.diff(log.time) for log in logs])))
        self.steps_per_sample = max(1, int(round(median_step / self.dt)))
        self.period = self.steps_per_sample * self.dt
        self.run_in = max(1, int(round(run_in / self.period)))
        self.length = max(1, int(round(window / self.period)))
        self.logs: List[Resampled] = []
        for log in logs:
            missing = [name for name in fields if name not in log.states]
            columns = {**log.states, **{name: np.full(log.time.shape, np.nan) for name in missing}}
            self.logs.append(resample(DrivingLog(log.time, log.steer_cmd, log.accel_cmd, columns,
                                                 log.name), self.period, fields))
        self.windows: List[Window] = []
        span = self.run_in + self.length
        for index, log in enumerate(self.logs):
            count = log.time.shape[0]
            if count < span + 1:
                raise ValueError(f"{log.name}: {log.time[-1] - log.time[0]:.3f} s is shorter than one "
                                 f"window with its run-in ({span * self.period:.3f} s)")
            starts = list(range(0, count - span, self.length))
            if starts[-1] + span < count - 1:
                starts.append(count - 1 - span)  # the tail, overlapping its neighbour
            self.windows.extend(Window(index, start) for start in starts)
        base = initial_state if initial_state is not None else _vorne.VehicleState()
        self.traces = [self._trace(log, start_params, state_to_array(base)) for log in self.logs]
        self._measured = np.stack([self.logs[w.log].states[w.start: w.start + span + 1]
                                   for w in self.windows], axis=1)  # (span+1, windows, fields)
        self._inputs = np.stack([self.logs[w.log].inputs[w.start: w.start + span]
                                 for w in self.windows], axis=1)  # (span, windows, 2)
        self._starts = np.stack([self.traces[w.log][w.start] for w in self.windows])
        force = np.full((span + 1, len(self.windows), STATE_SIZE), np.nan)
        force[: self.run_in + 1, :, self.columns] = self._measured[: self.run_in + 1]
        self._force = force
        scored = self._measured[self.run_in + 1:]
        self.present = ~np.isnan(scored)  # (length, windows, fields)
        self.count = int(self.present.sum())
        if self.count == 0:
            raise ValueError("no measured sample falls inside a scored window")

    def _trace(self, log: Resampled, params: _vorne.VehicleParams, base: FloatArray) -> FloatArray:
        start = base.copy()
        first = log.states[0]
        start[self.columns] = np.where(np.isnan(first), start[self.columns], first)
        force = np.full((log.time.shape[0], 1, STATE_SIZE), np.nan)
        force[:, 0, self.columns] = log.states
        return simulate(self.tier, [params], self.integrator, start[None, :], log.inputs[:-1, None, :],
                        self.dt, self.steps_per_sample, force)[:, 0]

    @property
    def span(self) -> int:
        return self.run_in + self.length

    def simulate(self, cars: Sequence[_vorne.VehicleParams]) -> FloatArray:
        """States of every window for each parameter set: ``(span+1, len(cars) * windows, 28)``."""
        copies = len(cars)
        every = [car for car in cars for _ in self.windows]
        return simulate(self.tier, every, self.integrator, np.tile(self._starts, (copies, 1)),
                        np.tile(self._inputs, (1, copies, 1)), self.dt, self.steps_per_sample,
                        np.tile(self._force, (1, copies, 1)))

    def errors(self, states: FloatArray) -> FloatArray:
        """Simulated minus measured of the scored samples, in column units: ``(copies, length, windows, fields)``.

        Missing samples are zero; angles are compared modulo 2 pi.
        """
        windows = len(self.windows)
        copies = states.shape[1] // windows
        simulated = states[self.run_in + 1:][:, :, self.columns]
        simulated = simulated.reshape(self.length, copies, windows, len(self.fields)).transpose(1, 0, 2, 3)
        diff = simulated - self._measured[self.run_in + 1:][None]
        for j, name in enumerate(self.fields):
            if name in ANGLE_FIELDS:
                diff[..., j] = wrap_angle(diff[..., j])
        diff = np.where(self.present[None], diff, 0.0)
        # A car that left the road numerically scores badly but finitely.
        return np.where(np.isfinite(diff), diff, 1e3 * self.sigma)

    def residuals(self, cars: Sequence[_vorne.VehicleParams]) -> FloatArray:
        """Weighted residual vectors, one row per parameter set: ``(len(cars), length*windows*fields)``."""
        weighted = self.errors(self.simulate(cars)) / self.sigma
        return weighted.reshape(len(cars), -1)

    def rms_per_field(self, params: _vorne.VehicleParams) -> Dict[str, float]:
        """Root mean square error of each compared column over the scored samples, in its unit."""
        diff = self.errors(self.simulate([params]))[0]
        counts = self.present.sum(axis=(0, 1))
        sums = (diff ** 2).sum(axis=(0, 1))
        return {name: float(math.sqrt(sums[j] / counts[j])) if counts[j] else math.nan
                for j, name in enumerate(self.fields)}


def windows_summary(problem: Problem) -> Tuple[int, float, float]:
    """Window count, scored length and run-in, in seconds."""
    return len(problem.windows), problem.length * problem.period, problem.run_in * problem.period
