"""What a car observes: named entries, their bounds, the scan, noise, and a dict form.

One row per car, float64, in this order (``observation_names`` on every
environment lists them):

======================  ======================================================  =========================
entry                   meaning                                                  bounds
======================  ======================================================  =========================
``s``                   arc length along the centreline from the start line [m]  [0, track length]
``d``                   lateral offset from the centreline, positive left [m]    +-(widest side + car length)
``heading_error``       yaw minus the centreline heading, wrapped [rad]          [-pi, pi]
``vx``, ``vy``          body-frame velocity, x forward, y left [m/s]             +-2 v_max
``yaw_rate``            [rad/s]                                                  +-30
``steer``               achieved road-wheel angle [rad]                          +-1.5 steer_max
``ax``, ``ay``          specific force along x and y of the last step [m/s^2]    +-100 (``imu=True`` only)
``scan_0`` ...          range along each sensor beam, right to left [m]          [0, scan_range]
``near0_x`` ...         the nearest other cars, nearest first (multi-agent)      see below
======================  ======================================================  =========================

With ``track_features=False`` the first three entries (``s``, ``d``,
``heading_error``: where the car is on the track) are left out and the row
starts at ``vx``; the other entries are the same bits as in the full row.

Each of the ``neighbours`` other cars the multi-agent environment shows has
six entries: ``x``, ``y`` (its centre of gravity in this car's body frame [m],
+-``neighbour_range``), ``yaw`` (its heading relative to this car's, [-pi, pi]),
``vx``, ``vy`` (its velocity relative to this car's, in this car's body frame
[m/s], +-4 v_max) and ``present`` (1, or 0 for an empty slot when fewer cars
are within ``neighbour_range``; an empty slot reads ``x = neighbour_range`` and
zeros).

With ``observation="dict"`` the same numbers come as a ``gymnasium.spaces.Dict``
of parts: ``track`` (``s``, ``d``, ``heading_error``), ``motion`` (``vx``,
``vy``, ``yaw_rate``, ``steer``), ``imu``, ``scan`` and ``neighbours`` (a
(neighbours, 6) array), each present when the box form has its entries (no
``track`` with ``track_features=False``).

With ``dtype="float32"`` the spaces and the observations handed out are
float32: each number is the float64 one rounded, so it stays within its
(rounded) bounds; everything inside stays float64.

The scan comes from ``vorne.envs.scan`` (the native range sensor). Gaussian
noise (``observation_noise``, per entry or one number for all but the scan,
which has ``scan_noise``) is added before clipping, from a stream of the
car's own; values are
then clipped to the bounds, which only an already crashed or spinning car
reaches; an entry that is NaN (a car whose simulation diverged) reads 0. Every entry is computed
elementwise, so a car's row is the same bits
alone or among thousands.
"""  # noqa: E501  (the table of entries, read as reStructuredText)

from __future__ import annotations

import math
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt
from gymnasium import spaces

import _vorne

from vorne._vorne_race import Workers
from vorne.race.collision import Footprint
from vorne.envs.noise import normals
from vorne.envs.scan import Scanner
from vorne.envs.settings import RaceSettings, dtype_of
from vorne.race.track import Track

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.intp]
UIntArray = npt.NDArray[np.uint64]

BASE_FIELDS = ("s", "d", "heading_error", "vx", "vy", "yaw_rate", "steer")
IMU_FIELDS = ("ax", "ay")
NEIGHBOUR_FIELDS = ("x", "y", "yaw", "vx", "vy", "present")
YAW_RATE_BOUND = 30.0
IMU_BOUND = 100.0
TWO_PI = 2.0 * math.pi
#: Columns of the full row that say where the car is on the track (``track_features``).
TRACK_COLUMNS = 3
# The stream of a car's observation noise, apart from its sensor's.
_NOISE_SALT = 0x4F42_534E

Observation = Union[FloatArray, Dict[str, FloatArray]]


def box_space(low: FloatArray, high: FloatArray, dtype: "np.dtype[Any]") -> "spaces.Box[Any]":
    """A ``Box`` of ``dtype`` over float64 bounds: rounded to ``dtype`` first, so that Gymnasium
    does not warn of lost precision and a rounded value within the bounds stays within them."""
    return spaces.Box(low.astype(dtype), high.astype(dtype), dtype=dtype)


def wrap_angle(angle: FloatArray) -> FloatArray:
    """Into [-pi, pi), by arithmetic alone."""
    result: FloatArray = angle - TWO_PI * np.floor((angle + math.pi) / TWO_PI)
    return result


class Frame(NamedTuple):
    """What the observer reads of n cars: per-car arrays of length n."""

    s: FloatArray
    d: FloatArray
    heading_error: FloatArray  #: yaw minus the centreline's heading, in [-pi, pi) [rad]
    x: FloatArray
    y: FloatArray
    yaw: FloatArray
    cos: FloatArray
    sin: FloatArray
    vx: FloatArray
    vy: FloatArray
    yaw_rate: FloatArray
    steer: FloatArray
    corners: FloatArray  #: footprints (n, 4, 2)
    ax: Optional[FloatArray] = None  #: specific forces of the last step (with ``imu``)
    ay: Optional[FloatArray] = None


class Observer:
    """Observation rows for cars of one parameter set on one track (see the module's note).

    ``neighbours`` other cars are shown (the multi-agent environment's
    ``settings.neighbours``; 0 for a car alone); with ``rivals`` (or any
    neighbours) the scan also sees the other cars of a car's group.
    """

    def __init__(
        self,
        track: Track,
        params: _vorne.VehicleParams,
        footprint: Footprint,
        settings: RaceSettings,
        *,
        neighbours: int = 0,
        rivals: bool = False,
    ) -> None:
        self.track = track
        self.rivals = bool(rivals) or neighbours > 0
        self.kind = settings.observation
        self.dtype = dtype_of(settings.dtype)
        self.imu = settings.imu
        self.neighbours = int(neighbours)
        self.neighbour_range = float(settings.neighbour_range)
        self.scanner: Optional[Scanner] = None
        if settings.scan_rays:
            self.scanner = Scanner(
                track,
                settings.scan_rays,
                settings.scan_range,
                settings.scan_fov,
                tuple(settings.scan_mount),  # type: ignore[arg-type]
                noise=settings.scan_noise,
                dropout=settings.scan_dropout,
            )
        widest = float(np.max(track.widths))
        d_bound = widest + footprint.length
        v = 2.0 * params.v_max
        names: List[str] = list(BASE_FIELDS)
        low: List[float] = [
            0.0,
            -d_bound,
            -math.pi,
            -v,
            -v,
            -YAW_RATE_BOUND,
            -1.5 * params.steer_max,
        ]
        high: List[float] = [
            track.length,
            d_bound,
            math.pi,
            v,
            v,
            YAW_RATE_BOUND,
            1.5 * params.steer_max,
        ]
        parts: Dict[str, Tuple[int, int]] = {"track": (0, 3), "motion": (3, 7)}
        if self.imu:
            parts["imu"] = (len(names), len(names) + 2)
            names += IMU_FIELDS
            low += [-IMU_BOUND] * 2
            high += [IMU_BOUND] * 2
        beams = settings.scan_rays
        if beams:
            parts["scan"] = (len(names), len(names) + beams)
            names += [f"scan_{k}" for k in range(beams)]
            low += [0.0] * beams
            high += [float(settings.scan_range)] * beams
        if self.neighbours:
            r = self.neighbour_range
            parts["neighbours"] = (len(names), len(names) + 6 * self.neighbours)
            for k in range(self.neighbours):
                names += [f"near{k}_{f}" for f in NEIGHBOUR_FIELDS]
                low += [-r, -r, -math.pi, -2 * v, -2 * v, 0.0]
                high += [r, r, math.pi, 2 * v, 2 * v, 1.0]
        # The full row is always computed (its noise drawn over every column), and the track's
        # columns then dropped, so that the other entries are the same bits either way.
        self._first = 0 if settings.track_features else TRACK_COLUMNS
        self._full_low = np.array(low)
        self._full_high = np.array(high)
        self.names: Tuple[str, ...] = tuple(names[self._first :])
        self.low = self._full_low[self._first :]
        self.high = self._full_high[self._first :]
        self.parts = {
            key: (lo - self._first, hi - self._first)
            for key, (lo, hi) in parts.items()
            if lo >= self._first
        }
        self._full_noise = np.zeros(len(names))
        self._full_noise[self._first :] = self._noise_levels(settings.observation_noise)

    def _noise_levels(self, given: Union[float, Mapping[str, float]]) -> FloatArray:
        levels = np.zeros(len(self.names))
        if isinstance(given, Mapping):
            unknown = [key for key in given if key not in self.names]
            if unknown:
                raise ValueError(
                    f"observation_noise: no observation entry {unknown[0]!r} "
                    f"(entries: {', '.join(self.names)})"
                )
            for key, value in given.items():
                levels[self.names.index(key)] = float(value)
        elif given:
            levels[:] = float(given)
            if "scan" in self.parts:
                lo, hi = self.parts["scan"]
                levels[lo:hi] = 0.0  # the scan has its own, scan_noise
        return levels

    @property
    def size(self) -> int:
        return len(self.names)

    @property
    def fields(self) -> Tuple[str, ...]:
        """The entries' names (``names``)."""
        return self.names

    # -- spaces ----------------------------------------------------------------

    def space(self) -> spaces.Space[Any]:
        """The observation space of one car: a ``Box``, or a ``Dict`` of its parts."""
        if self.kind == "box":
            return box_space(self.low, self.high, self.dtype)
        return spaces.Dict(
            {
                key: box_space(
                    self.low[lo:hi].reshape(self._part_shape(key)),
                    self.high[lo:hi].reshape(self._part_shape(key)),
                    self.dtype,
                )
                for key, (lo, hi) in self.parts.items()
            }
        )

    def _part_shape(self, key: str) -> Tuple[int, ...]:
        lo, hi = self.parts[key]
        return (self.neighbours, 6) if key == "neighbours" else (hi - lo,)

    def part_names(self) -> Dict[str, Tuple[str, ...]]:
        """The entries of each part of the dict form."""
        return {key: self.names[lo:hi] for key, (lo, hi) in self.parts.items()}

    def as_dict(self, rows: FloatArray) -> Dict[str, FloatArray]:
        """Rows (n, size) (or one row) in the dict form: each part (n, ...) (or without n), a
        new array of the observer's dtype."""
        single = rows.ndim == 1
        block = rows.reshape(-1, self.size)
        result = {
            key: block[:, lo:hi].reshape((len(block),) + self._part_shape(key)).astype(self.dtype)
            for key, (lo, hi) in self.parts.items()
        }
        return {key: value[0] for key, value in result.items()} if single else result

    def present(self, rows: FloatArray) -> Observation:
        """Rows in the environment's form and dtype, as new arrays: a copy of the rows, or
        ``as_dict``."""
        if self.kind == "box":
            out: FloatArray = rows.astype(self.dtype)
            return out
        return self.as_dict(rows)

    # -- observing -------------------------------------------------------------

    def observe(
        self,
        frame: Frame,
        *,
        streams: Optional[UIntArray] = None,
        sensor_seeds: Optional[UIntArray] = None,
        steps: Optional[UIntArray] = None,
        groups: Optional[IntArray] = None,
        workers: Optional[Workers] = None,
        out: Optional[FloatArray] = None,
    ) -> FloatArray:
        """Observation rows (n, size). ``streams`` seed each car's observation noise and
        ``sensor_seeds`` its sensor's, ``steps`` says which step of the episode it is
        (one each per car); ``groups`` (one label per car) says which cars race each
        other: only they see each other in the scan and as neighbours (None: all one
        group, when shown); ``workers`` scan on several threads, to the same bits.
        ``out``, a C-contiguous float64 (n, size) array, takes the rows in place of a
        new array and is returned."""
        n = len(frame.s)
        if out is not None and (
            out.dtype != np.float64 or out.shape != (n, self.size) or not out.flags.c_contiguous
        ):
            raise ValueError(
                f"out must be a C-contiguous float64 array of shape ({n}, {self.size}), "
                f"got {out.dtype} {out.shape}"
            )
        # Without the track's columns the full row is formed and cut (see __init__), so the
        # rows are made in a block of their own then.
        shift = self._first
        width = self.size + shift
        full = out if out is not None and not shift else np.empty((n, width))
        noisy = streams is not None and steps is not None and bool(self._full_noise.any())
        full[:, 0] = frame.s
        full[:, 1] = frame.d
        full[:, 2] = frame.heading_error
        full[:, 3] = frame.vx
        full[:, 4] = frame.vy
        full[:, 5] = frame.yaw_rate
        full[:, 6] = frame.steer
        if self.imu:
            lo, _ = self.parts["imu"]
            lo += shift
            assert frame.ax is not None and frame.ay is not None
            full[:, lo] = frame.ax
            full[:, lo + 1] = frame.ay
        # The columns clipped here: all of them, or all but the scan's when the scan writes
        # its readings as clipped (no observation noise on them) itself, in one pass it makes
        # while the rows are in the cache.
        blocks: List[Tuple[int, int]] = [(0, width)]
        if self.scanner is not None:
            lo, hi = self.parts["scan"]
            lo, hi = lo + shift, hi + shift
            observed = not (noisy and bool(self._full_noise[lo:hi].any()))
            self.scanner.scan(
                frame.x,
                frame.y,
                frame.yaw,
                frame.corners if self.rivals else None,
                groups,
                sensor_seeds,
                steps,
                workers,
                out=full[:, lo:hi],
                observed=observed,
            )
            if observed:
                blocks = [(0, lo), (hi, width)]
        if self.neighbours:
            lo, hi = self.parts["neighbours"]
            full[:, lo + shift : hi + shift] = self._neighbours(frame, groups)
        if noisy and streams is not None and steps is not None:
            full += self._full_noise * normals(streams, steps, width, salt=_NOISE_SALT)
        for lo, hi in blocks:
            if lo == hi:
                continue
            block = full[:, lo:hi]
            np.clip(block, self._full_low[lo:hi], self._full_high[lo:hi], out=block)
            # A diverged car's NaNs read 0, so its observation stays in the space; it is off the
            # track, so its episode ends with this step.
            np.copyto(block, 0.0, where=np.isnan(block))
        if not shift:
            return full
        if out is None:
            return np.ascontiguousarray(full[:, shift:])
        out[:] = full[:, shift:]
        return out

    def _neighbours(self, frame: Frame, groups: Optional[IntArray]) -> FloatArray:
        n, k = len(frame.x), self.neighbours
        r = self.neighbour_range
        result = np.zeros((n, k, 6))
        result[:, :, 0] = r
        label = np.zeros(n, dtype=np.intp) if groups is None else np.asarray(groups)
        # World velocities, then everything in each car's own frame.
        wx = frame.vx * frame.cos - frame.vy * frame.sin
        wy = frame.vx * frame.sin + frame.vy * frame.cos
        dx = frame.x[None, :] - frame.x[:, None]
        dy = frame.y[None, :] - frame.y[:, None]
        distance2 = dx * dx + dy * dy
        candidate = (
            (label[None, :] == label[:, None]) & ~np.eye(n, dtype=bool) & (distance2 <= r * r)
        )
        order = np.argsort(np.where(candidate, distance2, np.inf), axis=1, kind="stable")[:, :k]
        for slot in range(min(k, n - 1)):
            j = order[:, slot]
            rows = np.flatnonzero(candidate[np.arange(n), j])
            if not len(rows):
                continue
            jj = j[rows]
            c, s = frame.cos[rows], frame.sin[rows]
            ex, ey = dx[rows, jj], dy[rows, jj]
            ux, uy = wx[jj] - wx[rows], wy[jj] - wy[rows]
            result[rows, slot, 0] = ex * c + ey * s
            result[rows, slot, 1] = -ex * s + ey * c
            result[rows, slot, 2] = wrap_angle(frame.yaw[jj] - frame.yaw[rows])
            result[rows, slot, 3] = ux * c + uy * s
            result[rows, slot, 4] = -ux * s + uy * c
            result[rows, slot, 5] = 1.0
        return result.reshape(n, 6 * k)
