"""Multiple shooting: a log cut into short open-loop windows, simulated all at once.

Each window starts ``run_in`` samples before the part that is scored. During
the run-in the measured columns are held to the log at every sample while
the states no logger sees (servo angle and rate, lagged slip angles, loads,
wheel speeds, and any column the log lacks) run free under the parameters
being tried, so they arrive settled and consistent with those parameters.
What the run-in holds them to is the log smoothed over ``smoothing``
seconds (a zero-phase Savitzky-Golay filter, quadratic) in the columns whose
noise, estimated from the log itself, exceeds a fifth of their sigma: held to
noisy samples, the slip lags fill with noise and bias the fit. Clean columns
are held as they are, since the filter would blunt their sharpest transients.
The run-in itself starts from a trace: one pass over the whole log, measured
columns held to the log throughout, which also carries slow hidden states
such as the battery's charge from window to window. The trace is made with
the starting parameters, then redone with the fitted ones and the fit
repeated from there until it settles (the servo, driven by the commands
alone, takes longer than a run-in to forget a trace made with the wrong
bandwidth).
After the run-in the window runs open loop and its states are compared with
the log sample by sample, each column divided by its ``sigma``.

A measured sample is noisy, and a window that starts from a noisy yaw rate
or side slip biases every parameter it touches. So the state each window
starts its scored part from is itself fitted (``free_start`` columns): an
offset per window and column, starting at zero. Each offset moves only its
own window, so one extra rollout per column gives the whole block of the
Jacobian.
"""

from __future__ import annotations

import copy
import math
from dataclasses import dataclass
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.arrays import STATE_FIELDS, STATE_SIZE, FloatArray, state_to_array
from vorne.identification.log import ANGLE_FIELDS, DrivingLog, Resampled, resample
from vorne.identification.options import ShootingOptions
from vorne.identification.rollout import simulate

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

#: Columns whose value at each window's start is fitted by default, when compared.
FREE_START = ("vel_body.x", "vel_body.y", "rates.z")

_INDEX = {name: k for k, name in enumerate(STATE_FIELDS)}

#: Most states (cars x samples) one rollout holds at a time, some 7 MB: the
#: windows are rolled out in runs of this size, whatever the log's length.
CHUNK_STATES = 1 << 15
#: The longest model step taken when the substeps are chosen automatically. A
#: log's own period (10 ms at 100 Hz) is too coarse a step for the tyres'
#: transients: on such a log an L1 fit at 10 ms steps lands 6-14 % off a car it
#: recovers to 1e-4 at 2 ms (and exactly at the 1 ms it was driven with).
MAX_MODEL_STEP = 0.002
#: Samples of the trace simulated at a time.
TRACE_SEGMENT = 1 << 14


#: A column is smoothed for the run-ins when its estimated noise exceeds this share of its sigma.
NOISY_FRACTION = 0.2


def estimate_noise(states: FloatArray) -> FloatArray:
    """1-sigma of white noise on each column, from the third differences (median, so robust).

    A smooth signal's third differences are tiny at logging rates; white noise
    of sigma s gives third differences of sigma s * sqrt(20).
    """
    out = np.zeros(states.shape[1])
    for j in range(states.shape[1]):
        third = np.diff(states[:, j], n=3)
        third = third[~np.isnan(third)]
        if third.size:
            out[j] = 1.4826 * float(np.median(np.abs(third))) / math.sqrt(20.0)
    return out


def smooth(
    states: FloatArray, samples: int, columns: Optional[npt.NDArray[np.bool_]] = None
) -> FloatArray:
    """Columns smoothed over about ``samples`` samples (quadratic Savitzky-Golay); NaNs stay.

    ``columns`` (booleans) picks the columns to smooth; default all.

    Gaps are bridged linearly for the filter only. Fewer than 5 samples, or a
    column shorter than the filter, is returned as it is.
    """
    from scipy.signal import savgol_filter

    length = samples | 1  # odd
    out = states.copy()
    if length < 5:
        return out
    index = np.arange(states.shape[0])
    for j in range(states.shape[1]):
        if columns is not None and not columns[j]:
            continue
        column = states[:, j]
        present = ~np.isnan(column)
        if present.sum() < length:
            continue
        filled = np.interp(index, index[present], column[present])
        out[:, j] = np.where(present, savgol_filter(filled, length, 2), np.nan)
    return out


def wrap_angle(values: FloatArray) -> FloatArray:
    return (values + math.pi) % (2.0 * math.pi) - math.pi


@dataclass
class Window:
    log: int  # index into Problem.logs
    start: int  # first sample of the run-in


class Problem:
    """The logs on the model's grid, cut into windows; evaluates residuals for parameter sets."""

    def __init__(
        self,
        logs: Sequence[DrivingLog],
        tier: _vorne.Tier,
        start_params: _vorne.VehicleParams,
        options: Optional[ShootingOptions] = None,
    ) -> None:
        """``options``: the grid, the windows and what is compared (``ShootingOptions``, which
        has already refused impossible values; default its defaults)."""
        if options is None:
            options = ShootingOptions()
        elif not isinstance(options, ShootingOptions):
            raise TypeError(f"options must be a ShootingOptions, got {type(options).__name__}")
        if not logs:
            raise ValueError("identification needs at least one log")
        self.options = options
        # The options by the names the steps below use.
        integrator, dt, substeps = options.integrator, options.dt, options.substeps
        window, run_in, smoothing = options.window, options.run_in, options.smoothing
        measured, sigma, initial_state = options.measured, options.sigma, options.initial_state
        free_start = options.free_start
        self.tier = tier
        self.integrator = integrator
        #: Model steps per ``dt``: given, or as many as keep the step within ``MAX_MODEL_STEP``.
        self.substeps = (
            int(substeps)
            if substeps is not None
            else max(1, math.ceil(float(dt) / MAX_MODEL_STEP - 1e-9))
        )
        #: The model's own step [s].
        self.dt = float(dt) / self.substeps
        fields = (
            list(measured)
            if measured is not None
            else sorted({name for log in logs for name in log.measured}, key=_INDEX.__getitem__)
        )
        if not fields:
            raise ValueError("the logs measure no state column; nothing to compare against")
        for name in fields:
            if not any(name in log.states for log in logs):
                raise ValueError(
                    f"column {name!r} is not in the logs (they measure "
                    f"{', '.join(sorted({k for log in logs for k in log.measured}))})"
                )
        self.fields: List[str] = fields
        self.columns = np.array([_INDEX[name] for name in fields])
        given = dict(sigma or {})
        for name in given:
            if name not in fields:
                raise ValueError(
                    f"sigma given for {name!r}, which is not a compared column "
                    f"({', '.join(fields)})"
                )
        self.sigma = np.array(
            [float(given.get(name, DEFAULT_SIGMA.get(name, 1.0))) for name in fields]
        )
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
            self.logs.append(
                resample(
                    DrivingLog(log.time, log.steer_cmd, log.accel_cmd, columns, log.name),
                    self.period,
                    fields,
                )
            )
        self.windows: List[Window] = []
        span = self.run_in + self.length
        for index, grid in enumerate(self.logs):
            count = grid.time.shape[0]
            if count < span + 1:
                raise ValueError(
                    f"{grid.name}: {grid.time[-1] - grid.time[0]:.3f} s is shorter than one "
                    f"window with its run-in ({span * self.period:.3f} s)"
                )
            starts = list(range(0, count - span, self.length))
            if starts[-1] + span < count - 1:
                starts.append(count - 1 - span)  # the tail, overlapping its neighbour
            self.windows.extend(Window(index, start) for start in starts)
        base = initial_state if initial_state is not None else _vorne.VehicleState()
        # Only columns that carry noise are smoothed: on a clean column the filter
        # would only bend the sharpest transients.
        self.noise = estimate_noise(np.concatenate([log.states for log in self.logs]))
        noisy = self.noise > NOISY_FRACTION * self.sigma
        self.smoothed_fields = [name for name, flag in zip(fields, noisy) if flag]
        samples = max(0, int(round(smoothing / self.period)))
        self.smoothed = [smooth(log.states, samples, noisy) for log in self.logs]
        self._base = state_to_array(base)
        self._measured = np.stack(
            [self.logs[w.log].states[w.start : w.start + span + 1] for w in self.windows], axis=1
        )  # (span+1, windows, fields)
        self._held_to = np.stack(
            [self.smoothed[w.log][w.start : w.start + self.run_in + 1] for w in self.windows],
            axis=1,
        )
        self._inputs = np.stack(
            [self.logs[w.log].inputs[w.start : w.start + span] for w in self.windows], axis=1
        )  # (span, windows, 2)
        self.retrace(start_params)
        if free_start is None:
            free_start = [name for name in FREE_START if name in fields]
        for name in free_start:
            if name not in fields:
                raise ValueError(f"free_start names {name!r}, which is not a compared column")
        self.free_start = list(free_start)
        self.free_columns = np.array([_INDEX[name] for name in self.free_start], dtype=int)
        self.free_sigma = np.array([self.sigma[fields.index(name)] for name in self.free_start])
        scored = self._measured[self.run_in + 1 :]
        self.present = ~np.isnan(scored)  # (length, windows, fields)
        self.count = int(self.present.sum())
        if self.count == 0:
            raise ValueError("no measured sample falls inside a scored window")

    def retrace(self, params: _vorne.VehicleParams) -> None:
        """Redo the trace with ``params``: where every window's run-in starts its hidden states."""
        # The trace's states where windows start and where their run-ins end: all it is kept for.
        wanted = [
            np.array(
                sorted(
                    {w.start + k for w in self.windows if w.log == index for k in (0, self.run_in)}
                ),
                dtype=int,
            )
            for index in range(len(self.logs))
        ]
        rows = [
            dict(zip(picks.tolist(), self._trace(log, held, params, self._base, picks)))
            for log, held, picks in zip(self.logs, self.smoothed, wanted)
        ]
        self._starts = np.stack([rows[w.log][w.start] for w in self.windows])
        # Only the run-in is held; after it the windows run free, so the rows
        # of the scored part are not kept at all.
        force = np.full((self.run_in + 1, len(self.windows), STATE_SIZE), np.nan)
        force[:, :, self.columns] = self._held_to
        # Where the window's first scored state was not measured, it starts from the trace.
        traced = np.stack([rows[w.log][w.start + self.run_in] for w in self.windows])
        row = force[self.run_in]
        force[self.run_in] = np.where(np.isnan(row), traced, row)
        self._force = force

    def _trace(
        self,
        log: Resampled,
        held: FloatArray,
        params: _vorne.VehicleParams,
        base: FloatArray,
        wanted: npt.NDArray[np.int_],
    ) -> FloatArray:
        """The trace's states at the samples ``wanted`` (sorted): ``(len(wanted), 28)``.

        Made a segment at a time, each going on from the state the last one
        reached (bit for bit one run: the state is all a car carries), so
        only a segment of the trace is held at once however long the log.
        """
        state = base.copy()
        first = held[0]
        state[self.columns] = np.where(np.isnan(first), state[self.columns], first)
        state = state[None, :]
        out = np.empty((wanted.shape[0], STATE_SIZE))
        last = log.time.shape[0] - 1
        for begin in range(0, last, TRACE_SEGMENT):
            end = min(begin + TRACE_SEGMENT, last)
            force = np.full((end - begin + 1, 1, STATE_SIZE), np.nan)
            force[:, 0, self.columns] = held[begin : end + 1]
            states = simulate(
                self.tier,
                [params],
                self.integrator,
                state,
                log.inputs[begin:end, None, :],
                self.dt,
                self.steps_per_sample,
                force,
            )[:, 0]
            inside = (wanted >= begin) & (wanted <= end)
            out[inside] = states[wanted[inside] - begin]
            state = states[-1:]
        return out

    @property
    def span(self) -> int:
        return self.run_in + self.length

    @property
    def grid_shape(self) -> Tuple[int, int, int]:
        """Shape of one residual set: (scored samples, windows, compared columns)."""
        return (self.length, len(self.windows), len(self.fields))

    @property
    def offset_count(self) -> int:
        return len(self.windows) * len(self.free_start)

    def chunks(self, copies: int) -> Iterator[slice]:
        """The windows in runs small enough that ``copies`` cars of each fit ``CHUNK_STATES``."""
        size = max(1, CHUNK_STATES // (copies * (self.span + 1)))
        for begin in range(0, len(self.windows), size):
            yield slice(begin, min(begin + size, len(self.windows)))

    def simulate(
        self,
        cars: Sequence[_vorne.VehicleParams],
        offsets: Optional[FloatArray] = None,
        windows: Optional[slice] = None,
    ) -> FloatArray:
        """States of the windows for each parameter set: ``(span+1, len(cars) * windows, 28)``.

        ``offsets`` (``(len(cars), all windows, free columns)``, in column units) move
        each window's first scored state away from the measured one. ``windows``
        picks a run of windows (default all); the states of all windows of many
        cars are large, so the residuals are taken a run at a time (``chunks``).
        """
        chosen = slice(0, len(self.windows)) if windows is None else windows
        copies = len(cars)
        count = len(range(*chosen.indices(len(self.windows))))
        every = [car for car in cars for _ in range(count)]
        force = np.tile(self._force[:, chosen], (1, copies, 1))
        if offsets is not None and self.free_start:
            start = force[self.run_in].reshape(copies, count, STATE_SIZE)
            start[:, :, self.free_columns] += offsets[:, chosen]
            force[self.run_in] = start.reshape(copies * count, STATE_SIZE)
        return simulate(
            self.tier,
            every,
            self.integrator,
            np.tile(self._starts[chosen], (copies, 1)),
            np.tile(self._inputs[:, chosen], (1, copies, 1)),
            self.dt,
            self.steps_per_sample,
            force,
        )

    def errors(self, states: FloatArray, windows: Optional[slice] = None) -> FloatArray:
        """Simulated minus measured of the scored samples, in column units: ``(copies, length,
        windows, fields)``.

        ``states`` are ``simulate``'s for the same ``windows``. Missing samples
        are zero; angles are compared modulo 2 pi.
        """
        chosen = slice(0, len(self.windows)) if windows is None else windows
        measured = self._measured[self.run_in + 1 :, chosen]
        count = measured.shape[1]
        copies = states.shape[1] // count
        simulated = states[self.run_in + 1 :][:, :, self.columns]
        simulated = simulated.reshape(self.length, copies, count, len(self.fields)).transpose(
            1, 0, 2, 3
        )
        diff = simulated - measured[None]
        for j, name in enumerate(self.fields):
            if name in ANGLE_FIELDS:
                diff[..., j] = wrap_angle(diff[..., j])
        diff = np.where(self.present[None, :, chosen], diff, 0.0)
        # A car that left the road numerically scores badly but finitely.
        return np.where(np.isfinite(diff), diff, 1e3 * self.sigma)

    def error_chunks(
        self, cars: Sequence[_vorne.VehicleParams], offsets: Optional[FloatArray] = None
    ) -> Iterator[Tuple[slice, FloatArray]]:
        """``(windows, errors (len(cars), length, those windows, fields))``, a run of windows
        at a time: how many cars are rolled out over a long log in bounded memory."""
        for chosen in self.chunks(len(cars)):
            yield chosen, self.errors(self.simulate(cars, offsets, chosen), chosen)

    def residual_chunks(
        self, cars: Sequence[_vorne.VehicleParams], offsets: Optional[FloatArray] = None
    ) -> Iterator[Tuple[slice, FloatArray]]:
        """``error_chunks`` weighted: each column divided by its sigma."""
        for chosen, errors in self.error_chunks(cars, offsets):
            yield chosen, errors / self.sigma

    def residuals(
        self, cars: Sequence[_vorne.VehicleParams], offsets: Optional[FloatArray] = None
    ) -> FloatArray:
        """Weighted residuals, one row per parameter set: ``(len(cars), length, windows,
        fields)``."""
        out = np.empty((len(cars), *self.grid_shape))
        for chosen, weighted in self.residual_chunks(cars, offsets):
            out[:, :, chosen] = weighted
        return out

    def step_change(
        self, params: _vorne.VehicleParams, offsets: Optional[FloatArray] = None
    ) -> FloatArray:
        """How halving the model step moves the weighted residuals: ``grid_shape``.

        Small beside the residuals when the step is fine enough; near one sigma,
        a fit tunes the car to the step's error instead of to the log. Leaves
        this problem traced with ``params``.
        """
        finer = copy.copy(self)  # the retrace below rebinds the copy's trace, not this one's
        finer.dt = self.dt / 2.0
        finer.steps_per_sample = 2 * self.steps_per_sample
        finer.retrace(params)
        self.retrace(params)
        moved = None if offsets is None else offsets[None]
        change: FloatArray = (finer.residuals([params], moved) - self.residuals([params], moved))[0]
        return np.where(self.present, change, 0.0)

    def rms_per_field(
        self, params: _vorne.VehicleParams, offsets: Optional[FloatArray] = None
    ) -> Dict[str, float]:
        """Root mean square error of each compared column over the scored samples, in its unit."""
        sums = np.zeros(len(self.fields))
        for _, errors in self.error_chunks([params], offsets):
            sums += (errors[0] ** 2).sum(axis=(0, 1))
        counts = self.present.sum(axis=(0, 1))
        return {
            name: float(math.sqrt(sums[j] / counts[j])) if counts[j] else math.nan
            for j, name in enumerate(self.fields)
        }


def windows_summary(problem: Problem) -> Tuple[int, float, float]:
    """Window count, scored length and run-in, in seconds."""
    return len(problem.windows), problem.length * problem.period, problem.run_in * problem.period
