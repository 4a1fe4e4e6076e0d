"""Driving logs: what a car was told and what was measured, sample by sample.

A ``DrivingLog`` holds a strictly increasing ``time`` [s], the commands
``steer_cmd`` [rad, road wheel] and ``accel_cmd`` [m/s^2], and any measured
state columns, each named as in ``vorne.STATE_FIELDS`` and in that field's SI
unit: ``pos.x``/``pos.y`` [m], ``yaw`` [rad], ``vel_body.x``/``vel_body.y``
[m/s], ``rates.z`` [rad/s], and so on. A NaN marks a sample where that column
was not measured. The command of a sample holds until the next sample.

CSV form (``read_log_csv``/``DrivingLog.write_csv``): one header row naming the
columns: ``time``, ``steer_cmd``, ``accel_cmd`` first, then any state columns
in any order; one row per sample; an empty cell is a missing measurement.
"""

from __future__ import annotations

import csv
import math
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, Iterable, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from vorne.arrays import STATE_FIELDS, FloatArray
from vorne.csv_rows import read_rows
from vorne.replaced_file import replacing

PathLike = Union[str, "os.PathLike[str]"]

INPUT_COLUMNS = ("time", "steer_cmd", "accel_cmd")

#: What a typical logger measures: planar pose, body velocities and yaw rate.
DEFAULT_MEASURED = ("pos.x", "pos.y", "yaw", "vel_body.x", "vel_body.y", "rates.z")

#: Angle columns: unwrapped before interpolation, compared modulo 2 pi.
ANGLE_FIELDS = frozenset({"yaw"})


def _column(name: str, values: npt.ArrayLike, length: Optional[int]) -> FloatArray:
    array = np.asarray(values, dtype=np.float64)
    if array.ndim != 1:
        raise ValueError(
            f"log column {name!r}: expected one value per sample, got shape {array.shape}"
        )
    if length is not None and array.shape[0] != length:
        raise ValueError(f"log column {name!r}: {array.shape[0]} values for {length} samples")
    return array


@dataclass
class DrivingLog:
    """One drive: times, commands and measured state columns (see the module text)."""

    time: FloatArray
    steer_cmd: FloatArray
    accel_cmd: FloatArray
    #: Measured columns by ``STATE_FIELDS`` name; NaN where a sample is missing.
    states: Dict[str, FloatArray] = field(default_factory=dict)
    #: Where the log came from, for messages and reports.
    name: str = "log"

    def __post_init__(self) -> None:
        self.time = _column("time", self.time, None)
        n = self.time.shape[0]
        where = f"{self.name}: " if self.name else ""
        if n < 2:
            raise ValueError(f"{where}a log needs at least two samples, got {n}")
        if not np.all(np.isfinite(self.time)):
            raise ValueError(
                f"{where}column 'time' holds a non-finite value at sample "
                f"{int(np.argmin(np.isfinite(self.time)))}"
            )
        steps = np.diff(self.time)
        if np.any(steps <= 0.0):
            bad = int(np.argmax(steps <= 0.0)) + 1
            raise ValueError(
                f"{where}column 'time' must increase strictly; sample {bad} "
                f"({self.time[bad]!r}) does not follow {self.time[bad - 1]!r}"
            )
        self.steer_cmd = _column("steer_cmd", self.steer_cmd, n)
        self.accel_cmd = _column("accel_cmd", self.accel_cmd, n)
        for name in ("steer_cmd", "accel_cmd"):
            values = getattr(self, name)
            if not np.all(np.isfinite(values)):
                raise ValueError(
                    f"{where}column {name!r} holds a non-finite value at sample "
                    f"{int(np.argmin(np.isfinite(values)))}; commands cannot be missing"
                )
        checked: Dict[str, FloatArray] = {}
        for key, values in self.states.items():
            if key not in STATE_FIELDS:
                raise ValueError(
                    f"{where}unknown state column {key!r}; state columns are named as "
                    f"vorne.STATE_FIELDS ({', '.join(STATE_FIELDS)})"
                )
            column = _column(key, values, n)
            if np.any(np.isinf(column)):
                raise ValueError(
                    f"{where}column {key!r} holds an infinite value at sample "
                    f"{int(np.argmax(np.isinf(column)))}"
                )
            checked[key] = column
        self.states = checked

    @property
    def duration(self) -> float:
        return float(self.time[-1] - self.time[0])

    @property
    def measured(self) -> Tuple[str, ...]:
        """The measured columns, in ``STATE_FIELDS`` order."""
        return tuple(name for name in STATE_FIELDS if name in self.states)

    @classmethod
    def from_run(
        cls,
        recorded: Mapping[str, npt.ArrayLike],
        inputs: npt.ArrayLike,
        *,
        agent: int = 0,
        measured: Iterable[str] = DEFAULT_MEASURED,
        name: str = "run",
    ) -> "DrivingLog":
        """A log of one agent from ``vorne.run_recorded`` and its input array.

        ``recorded`` is ``{"time": (steps+1,), "states": (steps+1, agents, 28)}``
        and ``inputs`` the ``(steps, agents, 2)`` array of ``vorne.input_log_array``
        or ``vorne.load_inputs``; input row ``k`` acts from ``time[k]`` to
        ``time[k+1]``, so the last sample repeats the last command.
        """
        time = np.asarray(recorded["time"], dtype=np.float64)
        states = np.asarray(recorded["states"], dtype=np.float64)
        commands = np.asarray(inputs, dtype=np.float64)
        if states.ndim != 3 or states.shape[2] != len(STATE_FIELDS):
            raise ValueError(
                f"recorded states need shape (steps+1, agents, {len(STATE_FIELDS)}), "
                f"got {states.shape}"
            )
        if commands.ndim != 3 or commands.shape[2] != 2:
            raise ValueError(f"inputs need shape (steps, agents, 2), got {commands.shape}")
        if commands.shape[0] + 1 != states.shape[0] or time.shape[0] != states.shape[0]:
            raise ValueError(
                f"{commands.shape[0]} input rows do not match {states.shape[0]} recorded "
                "states (expected one fewer)"
            )
        if not 0 <= agent < states.shape[1]:
            raise ValueError(f"agent {agent} out of range; the run has {states.shape[1]} agents")
        held = np.concatenate([commands[:, agent], commands[-1:, agent]], axis=0)
        columns = {key: states[:, agent, STATE_FIELDS.index(key)] for key in measured}
        return cls(time, held[:, 0], held[:, 1], columns, name)

    @classmethod
    def from_bag(
        cls,
        path: PathLike,
        *,
        odometry: str = "/odom",
        imu: Optional[str] = "/imu",
        require_imu: bool = False,
        drive: str = "/drive",
        command: str = "acceleration",
        name: Optional[str] = None,
    ) -> "DrivingLog":
        """A log from a ROS 2 bag (rosbag2 folder or ``.mcap``): odometry, IMU and drive topics,
        mapped as ``vorne.ros.bag_log`` says. Needs the ``ros`` extra."""
        from vorne.ros.bag_log import read_log_bag

        return read_log_bag(
            path,
            odometry=odometry,
            imu=imu,
            require_imu=require_imu,
            drive=drive,
            command=command,
            name=name,
        )

    def with_noise(self, sigma: Mapping[str, float], seed: int) -> "DrivingLog":
        """A copy with independent Gaussian noise of ``sigma[column]`` added to those columns."""
        generator = np.random.default_rng(seed)
        states = dict(self.states)
        for key in sorted(sigma):
            if key not in states:
                raise ValueError(f"{self.name}: noise for {key!r}, which the log does not measure")
            states[key] = states[key] + generator.normal(0.0, sigma[key], states[key].shape)
        return DrivingLog(
            self.time.copy(), self.steer_cmd.copy(), self.accel_cmd.copy(), states, self.name
        )

    def write_csv(self, path: PathLike) -> Path:
        """Write the log as CSV (see the module text); exact round trip, written whole or not at
        all."""
        target = Path(path)
        keys = list(self.measured)
        with replacing(target) as partial:
            with open(partial, "w", newline="", encoding="utf-8") as stream:
                writer = csv.writer(stream, lineterminator="\n")
                writer.writerow([*INPUT_COLUMNS, *keys])
                for row in range(self.time.shape[0]):
                    values = [self.time[row], self.steer_cmd[row], self.accel_cmd[row]]
                    values += [self.states[key][row] for key in keys]
                    writer.writerow(["" if math.isnan(v) else repr(float(v)) for v in values])
        return target


def read_log_csv(path: PathLike) -> DrivingLog:
    """Read a CSV log (see the module text); errors name the file, line and column."""
    source = Path(path)
    rows = read_rows(source)
    if not rows:
        raise ValueError(
            f"{source}: empty file; expected a header row {','.join(INPUT_COLUMNS)},..."
        )
    header = [cell.strip() for cell in rows[0]]
    for required in INPUT_COLUMNS:
        if required not in header:
            raise ValueError(f"{source}: no {required!r} column in the header")
    seen = set()
    for name in header:
        if name in seen:
            raise ValueError(f"{source}: column {name!r} appears twice in the header")
        seen.add(name)
        if name not in INPUT_COLUMNS and name not in STATE_FIELDS:
            raise ValueError(
                f"{source}: unknown column {name!r}; state columns are named as vorne.STATE_FIELDS"
            )
    data = np.full((len(rows) - 1, len(header)), np.nan)
    for line, row in enumerate(rows[1:], start=2):
        if len(row) != len(header):
            raise ValueError(f"{source}, line {line}: {len(row)} cells for {len(header)} columns")
        for index, cell in enumerate(row):
            text = cell.strip()
            if not text:
                if header[index] in INPUT_COLUMNS:
                    raise ValueError(f"{source}, line {line}: column {header[index]!r} is empty")
                continue
            try:
                data[line - 2, index] = float(text)
            except ValueError:
                raise ValueError(
                    f"{source}, line {line}: column {header[index]!r}: {text!r} is not a number"
                ) from None
    columns = {name: data[:, index] for index, name in enumerate(header)}
    states = {name: values for name, values in columns.items() if name not in INPUT_COLUMNS}
    return DrivingLog(
        columns["time"], columns["steer_cmd"], columns["accel_cmd"], states, name=str(source)
    )


def unwrap_angles(values: FloatArray) -> FloatArray:
    """``np.unwrap`` across missing samples: NaNs stay, the rest is made continuous."""
    out = values.copy()
    present = ~np.isnan(values)
    out[present] = np.unwrap(values[present])
    return out


@dataclass
class Resampled:
    """A log on a uniform grid of ``period`` seconds: the form the fit works on.

    ``inputs[k]`` is the command held over ``[t_k, t_k + period)``;
    ``states[k, j]`` the ``fields[j]`` measurement at ``t_k`` (NaN if missing;
    angles unwrapped).
    """

    name: str
    period: float
    time: FloatArray
    inputs: FloatArray
    fields: Sequence[str]
    states: FloatArray


#: Grid points a log may be resampled onto per sample it holds. The grid runs
#: near the log's own rate (rounded to whole model steps, so up to 1.5 times
#: as fine), and gaps are filled with missing samples; beyond this, a time is
#: in another unit or from another clock, and the grid would only be memory.
MAX_GRID_PER_SAMPLE = 4


def check_grid(log: DrivingLog, period: float) -> None:
    """Refuse, with the reason, a log whose grid of ``period`` would exceed the bound above."""
    samples = log.time.shape[0]
    points = log.duration / period + 1.0
    if points <= MAX_GRID_PER_SAMPLE * samples + 16:
        return
    gaps = np.diff(log.time)
    at = int(np.argmax(gaps))
    raise ValueError(
        f"{log.name}: its {samples} samples span {log.duration:.6g} s, which a grid of {period:g} "
        f"s would cut into {points:.3g} points, more than {MAX_GRID_PER_SAMPLE} per sample. The "
        f"largest gap, {gaps[at]:.6g} s, follows sample {at} (t = {float(log.time[at])!r}): is a "
        "time in another unit or from another clock? Split the log at such a gap"
    )


def resample(log: DrivingLog, period: float, fields: Optional[Sequence[str]] = None) -> Resampled:
    """``log`` on a uniform grid from its first sample, ``period`` apart.

    Commands are held zero-order (a grid point takes the last command at or
    before it); measured columns are interpolated linearly between the two
    samples around a grid point, yaw after unwrapping. A grid point next to a
    missing sample, or farther than 1.5 of the log's own median step from
    both neighbours, stays missing.
    """
    if not 0.0 < period < math.inf:
        raise ValueError(f"resampling period must be positive and finite, got {period!r}")
    check_grid(log, period)
    keys = list(log.measured if fields is None else fields)
    for key in keys:
        if key not in log.states:
            raise ValueError(
                f"{log.name}: column {key!r} is not in the log (it has "
                f"{', '.join(log.measured) or 'no state columns'})"
            )
    count = int(math.floor(log.duration / period + 1e-9)) + 1
    grid = log.time[0] + period * np.arange(count)
    held = np.searchsorted(log.time, grid + 1e-9 * period, side="right") - 1
    inputs = np.stack([log.steer_cmd[held], log.accel_cmd[held]], axis=1)
    gap_limit = 1.5 * float(np.median(np.diff(log.time)))
    states = np.full((count, len(keys)), np.nan)
    right = np.clip(np.searchsorted(log.time, grid, side="left"), 1, log.time.shape[0] - 1)
    left = right - 1
    too_far = (log.time[right] - log.time[left] > 2.0 * gap_limit) & (
        np.minimum(grid - log.time[left], log.time[right] - grid) > gap_limit
    )
    for j, key in enumerate(keys):
        values = log.states[key]
        if key in ANGLE_FIELDS:
            values = unwrap_angles(values)
        weight = (grid - log.time[left]) / (log.time[right] - log.time[left])
        interpolated = values[left] + weight * (values[right] - values[left])
        exact_left = np.isclose(grid, log.time[left], rtol=0.0, atol=1e-9 * period)
        exact_right = np.isclose(grid, log.time[right], rtol=0.0, atol=1e-9 * period)
        interpolated = np.where(exact_left, values[left], interpolated)
        interpolated = np.where(exact_right, values[right], interpolated)
        interpolated[too_far] = np.nan
        states[:, j] = interpolated
    return Resampled(log.name, period, grid, inputs, keys, states)
