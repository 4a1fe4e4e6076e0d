"""A raceline: a line inside a track's widths less a margin that the car can steer, with the
fastest speed profile the car's limits allow, and its lap time.

``raceline(track, params, tier=...)``:

1. The centreline is resampled every ``spacing`` metres; each sample may move
   along its own normal by ``alpha`` within ``[-(w_right - margin), w_left -
   margin]``. The normals stay the centreline's, so the line is a function of
   the centreline's arc length and cannot cut across to another part of the
   track.
2. The offsets minimise the line's bending energy (summed squared curvature
   times length) plus a price on its length, by sequential quadratic
   programming on Clarabel (``raceline_offsets`` says how), with the curvature
   held within ``curvature_max`` (by default 90 % of the steering limit) and
   every step advancing along the centreline's, so where a corner is tighter
   than the half-width (the inside edge folds) the line neither bends beyond
   the steering nor folds back. The price on length is tried at a few values
   (``LENGTH_PRICES``) and the line with the fastest profile is kept: zero is
   the minimum-curvature line, which runs long round the outside of every
   corner; a price shortens it where that is faster. An inexact solve is
   checked before it is used and refused, naming the place, when it breaks a
   constraint (``raceline_qp``).
3. The line becomes a periodic cubic spline through the points, resampled at
   equal arc length; heading and curvature come from its derivatives. A line
   that still bends beyond the steering limit (no drivable line within the
   widths) is refused naming the place.
4. The speed profile: at each point the cornering limit ``sqrt(grip * a_lat /
   |kappa|)`` (and 97 % of ``v_max``, below the speed limiter), then a forward pass with the drive
   limit and a
   backward pass with the brake limit, each reduced by the lateral
   acceleration already in use (a friction ellipse scaled by ``grip``), twice
   around the closed loop. The limits are the tier's (``limits.CarLimits``). A
   profile below ``MIN_SPEED`` anywhere is refused naming the place.

Written and read as CSV: ``s_m, x_m, y_m, psi_rad, kappa_radpm, vx_mps, ax_mps2``
(``Raceline.to_csv``, ``load_raceline``), every value back bit for bit. Other
tools' files of the same seven columns load too: separated by ``;``, their
heading measured from north and wrapped, the loop closed by repeating the
first point (``load_raceline`` turns them into this module's conventions).
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.control.extras import require
from vorne.control.limits import CarLimits
from vorne.control.raceline_offsets import curvature_and_length, minimum_curvature_offsets
from vorne.race.collision import footprint_of
from vorne.race.track import Track, load_track, read_track_text, split_fields
from vorne.replaced_file import replacing

FloatArray = npt.NDArray[np.float64]
PathLike = Union[str, "os.PathLike[str]"]

#: The top speed of a profile as a share of the car's v_max.
SPEED_LIMIT_SHARE = 0.97

#: The share of the steering limit's curvature a line bends at most by default: the rest is
#: the controller's, to correct with at the tightest point.
CURVATURE_SHARE = 0.9
#: Prices on the line's length tried against its bending energy, in units of the
#: centreline's mean squared curvature; the line with the fastest profile is kept. Zero is
#: the pure minimum-curvature line; past 4 the lines cut corners too tightly to gain.
LENGTH_PRICES = (0.0, 1.0, 2.0, 4.0)
#: The slowest a profile may ask for [m/s]: a line needing less is refused, not crawled.
MIN_SPEED = 0.5

CSV_COLUMNS = ("s_m", "x_m", "y_m", "psi_rad", "kappa_radpm", "vx_mps", "ax_mps2")


@dataclass
class Raceline:
    """A closed line with its speed profile; every array has one entry per point, point 0 at
    ``s = 0``, the last one ``spacing`` before the loop closes at ``length``."""

    name: str  #: the track's name
    s: FloatArray  #: arc length along the line [m]
    x: FloatArray  #: [m]
    y: FloatArray  #: [m]
    psi: FloatArray  #: heading of the line [rad], continuous (not wrapped)
    kappa: FloatArray  #: curvature [1/m], positive turning left
    vx: FloatArray  #: speed [m/s]
    ax: FloatArray  #: acceleration along the line to the next point [m/s^2]
    length: float  #: closed length [m]

    @property
    def lap_time(self) -> float:
        """Time around the loop at the profile's speeds [s] (trapezoidal in the slowness)."""
        ds = np.diff(np.append(self.s, self.length))
        v_next = np.roll(self.vx, -1)
        return float(np.sum(2.0 * ds / (self.vx + v_next)))

    def __len__(self) -> int:
        return len(self.s)

    def index_at(self, s: float) -> Tuple[int, float]:
        """The point at or before arc length ``s`` (wrapped) and the fraction to the next one."""
        s = float(s) % self.length
        k = int(np.searchsorted(self.s, s, side="right")) - 1
        k = min(max(k, 0), len(self.s) - 1)
        nxt = self.s[k + 1] if k + 1 < len(self.s) else self.length
        return k, (s - float(self.s[k])) / float(nxt - self.s[k])

    def sample(self, s: npt.ArrayLike) -> Dict[str, FloatArray]:
        """Every column linearly interpolated at arc lengths ``s`` (wrapped); the heading
        continues across the closing point by the loop's whole turns."""
        s_arr = np.mod(np.asarray(s, dtype=np.float64), self.length)
        grid = np.append(self.s, self.length)
        turns = 2.0 * math.pi * round(float(self.psi[-1] - self.psi[0]) / (2.0 * math.pi))
        out = {"s": s_arr}
        for name in ("x", "y", "psi", "kappa", "vx", "ax"):
            values = getattr(self, name)
            closing = values[0] + (turns if name == "psi" else 0.0)
            out[name] = np.interp(s_arr, grid, np.append(values, closing))
        return out

    def speed_at(self, s: float) -> float:
        """The profile's speed at arc length ``s``."""
        return float(self.sample(s)["vx"])

    def as_track(self, track: Track) -> Track:
        """The line as a ``Track`` (its ``frenet``, ``pose_at`` and ``inside``), the widths to
        each side being the room left to the edges of ``track``."""
        _, d = track.frenet(self.x, self.y)
        widths = track.widths
        k = np.searchsorted(_arc_lengths(track), track.frenet(self.x, self.y)[0], side="right") - 1
        w_right = np.maximum(widths[k, 0] + d, 0.0)
        w_left = np.maximum(widths[k, 1] - d, 0.0)
        # The track itself was checked when loaded: a fold of this derived one tells nothing new.
        return Track(self.x, self.y, w_right, w_left, name=f"{self.name}_raceline", folds="ignore")

    def to_csv(self, path: PathLike) -> Path:
        """Write the line (``CSV_COLUMNS``); ``load_raceline`` reads every value back bit for
        bit."""
        file = Path(path)
        rows = "".join(
            ", ".join(repr(float(v)) for v in row) + "\n"
            for row in zip(self.s, self.x, self.y, self.psi, self.kappa, self.vx, self.ax)
        )
        text = (
            f"# raceline of {self.name}, length {self.length!r} m, lap time {self.lap_time!r} s\n"
            f"# {', '.join(CSV_COLUMNS)}\n{rows}"
        )
        with replacing(file) as partial:
            partial.write_text(text, encoding="utf-8")
        return file


def load_raceline(path: PathLike) -> Raceline:
    """Read a raceline file (``CSV_COLUMNS``, ``,`` or ``;``); errors name the file and line."""
    file = Path(path)
    rows: List[List[float]] = []
    length: Optional[float] = None
    name = file.stem
    for number, raw in enumerate(read_track_text(file).splitlines(), start=1):
        line = raw.strip()
        if line.startswith("# raceline of "):
            head = line[len("# raceline of ") :]
            name = head.split(", length ")[0]
            try:
                length = float(head.split(", length ")[1].split(" m")[0])
            except (IndexError, ValueError):
                raise ValueError(
                    f"{file}: line {number}: cannot read the length from {raw!r}"
                ) from None
            continue
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = split_fields(line)
        if not rows and [f.lower() for f in fields] == list(CSV_COLUMNS):
            continue  # a header line written without its '#'
        if len(fields) != len(CSV_COLUMNS):
            raise ValueError(
                f"{file}: line {number}: expected {len(CSV_COLUMNS)} values "
                f"({', '.join(CSV_COLUMNS)}), got {len(fields)}"
            )
        try:
            values = [float(f) for f in fields]
        except ValueError:
            raise ValueError(f"{file}: line {number}: not a number in {line!r}") from None
        if not all(math.isfinite(v) for v in values):
            raise ValueError(f"{file}: line {number}: non-finite value in {line!r}")
        if rows and not values[0] > rows[-1][0]:
            raise ValueError(
                f"{file}: line {number}: s_m must increase, got {values[0]!r} after {rows[-1][0]!r}"
            )
        rows.append(values)
    if len(rows) < 3:
        raise ValueError(f"{file}: a raceline needs at least 3 points, got {len(rows)}")
    data = np.array(rows)
    if len(data) > 3 and data[-1, 1] == data[0, 1] and data[-1, 2] == data[0, 2]:
        # The loop closed by repeating the first point: its s is the length.
        length = float(data[-1, 0]) if length is None else length
        data = data[:-1]
    if length is None:
        length = float(data[-1, 0] + math.hypot(data[0, 1] - data[-1, 1], data[0, 2] - data[-1, 2]))
    s_, x, y, psi, kappa, vx, ax = (np.ascontiguousarray(data[:, k]) for k in range(7))
    return Raceline(name, s_, x, y, _heading_from_east(x, y, psi), kappa, vx, ax, length=length)


def _heading_from_east(x: FloatArray, y: FloatArray, psi: FloatArray) -> FloatArray:
    """The file's heading as this module keeps it: from +x, continuous. A heading measured from
    north (a quarter turn behind the direction of travel) is turned, and a wrapped one unwrapped;
    a heading already so is returned as it is, bits and all."""
    travel = np.arctan2(np.roll(y, -1) - np.roll(y, 1), np.roll(x, -1) - np.roll(x, 1))
    behind = float(np.median(np.cos(psi + 0.5 * math.pi - travel)))
    out = psi + 0.5 * math.pi if behind > 0.5 else psi
    if np.any(np.abs(np.diff(out)) > math.pi):
        out = np.unwrap(out)
    return np.ascontiguousarray(out)


def default_margin(params: _vorne.VehicleParams) -> float:
    """Room kept to each edge [m]: the car's half diagonal (a corner of its footprint) and 0.25
    m."""
    foot = footprint_of(params)
    return math.hypot(max(foot.front, foot.rear), foot.half_width) + 0.25


def steering_curvature(params: _vorne.VehicleParams) -> float:
    """The tightest curvature the car can steer [1/m]: ``tan(steer_max) / (lf + lr)``."""
    return math.tan(params.steer_max) / (params.lf + params.lr)


def raceline(
    track: Union[Track, str, PathLike],
    params: Optional[_vorne.VehicleParams] = None,
    *,
    tier: _vorne.Tier = _vorne.Tier.L1_Bicycle,
    margin: Optional[float] = None,
    grip: float = 0.9,
    spacing: float = 0.25,
    curvature_max: Optional[float] = None,
) -> Raceline:
    """The minimum-curvature raceline of ``track`` for the car ``params`` (the defaults when
    None) at ``tier`` (see the module's note). ``margin`` is kept to each edge [m]
    (``default_margin``); ``grip`` is the share of the tyres' limits the profile uses;
    ``curvature_max`` bounds the line's bending [1/m], by default ``CURVATURE_SHARE`` of
    the steering limit (``steering_curvature``), at most the steering limit itself.

    A track narrower than twice the margin somewhere, a solve that fails, a line that
    still bends beyond the steering limit or a profile slower than ``MIN_SPEED`` raises
    ``ValueError`` naming the track and the place."""
    track = load_track(track)
    params = params if params is not None else _vorne.VehicleParams()
    _vorne.VehicleModel.create(tier, params)  # the factory's refusal, word for word
    margin = default_margin(params) if margin is None else float(margin)
    if not (math.isfinite(margin) and margin >= 0):
        raise ValueError(f"raceline: margin must be finite and not negative [m], got {margin}")
    if not (0 < grip <= 1):
        raise ValueError(f"raceline: grip must be in (0, 1], got {grip}")
    if not (math.isfinite(spacing) and spacing > 0):
        raise ValueError(f"raceline: spacing must be positive [m], got {spacing}")
    steering = steering_curvature(params)
    bound = CURVATURE_SHARE * steering if curvature_max is None else float(curvature_max)
    if not (0 < bound <= steering):
        raise ValueError(
            f"raceline: curvature_max must be in (0, {steering:.6g}] 1/m (the steering limit), "
            f"got {curvature_max}"
        )

    count = max(16, int(round(track.length / spacing)))
    x, y, _ = track.pose_at(np.arange(count) * (track.length / count))
    cx, cy, nx, ny, lo, hi, places = _reference(track, x, y, spacing, margin)
    limits = CarLimits.of(params, tier)
    # The bending energy alone takes long lines round the outside of every corner; a price
    # on length, in units of the centreline's mean squared curvature (so the same for a
    # track at any scale), shortens them. Which price is fastest depends on the track: the
    # profile decides, each line started from the one before.
    k_centre, l_centre = curvature_and_length(cx, cy)
    unit = float(np.sum(k_centre * k_centre * l_centre) / np.sum(l_centre))
    best: Optional[_Geometry] = None
    best_lap = math.inf
    alpha: Optional[FloatArray] = None
    for share in LENGTH_PRICES:
        alpha = minimum_curvature_offsets(
            track.name,
            cx,
            cy,
            nx,
            ny,
            lo,
            hi,
            places,
            bound,
            length_weight=share * unit,
            start=alpha,
        )
        geometry = _geometry(cx + alpha * nx, cy + alpha * ny, spacing)
        if np.abs(geometry[4]).max() > steering:
            continue  # judged, and refused if no other line is drivable, below
        vx, _ = _speed_profile(geometry[0], geometry[4], geometry[5], limits, grip)
        ds = np.diff(np.append(geometry[0], geometry[5]))
        lap = float(np.sum(2.0 * ds / (vx + np.roll(vx, -1))))
        if lap < best_lap:
            best, best_lap = geometry, lap
    s, x, y, psi, kappa, length = best if best is not None else geometry
    worst = int(np.argmax(np.abs(kappa)))
    if abs(kappa[worst]) > steering:
        raise ValueError(
            f"raceline: the line of track {track.name!r} bends at {abs(kappa[worst]):.3f} 1/m at "
            f"s = {track.frenet(x[worst], y[worst])[0].item():.2f} m (x {x[worst]:.2f}, y "
            f"{y[worst]:.2f}), beyond the steering limit {steering:.3f} 1/m"
        )
    vx, ax = _speed_profile(s, kappa, length, limits, grip)
    slowest = int(np.argmin(vx))
    if vx[slowest] < MIN_SPEED:
        raise ValueError(
            f"raceline: the profile of track {track.name!r} drops to {vx[slowest]:.3f} m/s at s = "
            f"{track.frenet(x[slowest], y[slowest])[0].item():.2f} m (x {x[slowest]:.2f}, y "
            f"{y[slowest]:.2f}), below the slowest a line may ask, {MIN_SPEED} m/s"
        )
    return Raceline(track.name, s, x, y, psi, kappa, vx, ax, length)


def _arc_lengths(track: Track) -> FloatArray:
    pts = track.points
    seg = np.hypot(*(np.roll(pts, -1, axis=0) - pts).T)
    return np.concatenate(([0.0], np.cumsum(seg)[:-1]))


def _reference(
    track: Track, x: FloatArray, y: FloatArray, spacing: float, margin: float
) -> Tuple[FloatArray, ...]:
    """A closed line resampled at equal steps, its unit normals, the bounds on an offset
    along them that keep the margin to the track's edges, and the points' arc lengths on
    the track (for messages)."""
    chord = np.hypot(np.roll(x, -1) - x, np.roll(y, -1) - y)
    knots = np.concatenate(([0.0], np.cumsum(chord)))
    count = max(16, int(round(knots[-1] / spacing)))
    s_line = np.arange(count) * (knots[-1] / count)
    x = np.interp(s_line, knots, np.append(x, x[0]))
    y = np.interp(s_line, knots, np.append(y, y[0]))
    # Normals from the neighbours' chord: smooth where the polygon turns.
    tx = np.roll(x, -1) - np.roll(x, 1)
    ty = np.roll(y, -1) - np.roll(y, 1)
    norm = np.hypot(tx, ty)
    nx, ny = -ty / norm, tx / norm
    # The room along the track's normal at each point, from where the point sits on it; along
    # the line's own normal, which leans by a small angle, there is a little more.
    s, d = track.frenet(x, y)
    s0 = _arc_lengths(track)
    widths = track.widths
    w_right = np.interp(s, np.append(s0, track.length), np.append(widths[:, 0], widths[0, 0]))
    w_left = np.interp(s, np.append(s0, track.length), np.append(widths[:, 1], widths[0, 1]))
    narrow = w_right + w_left < 2.0 * margin
    if narrow.any():
        k = int(np.argmax(narrow))
        raise ValueError(
            f"raceline: track {track.name!r} is too narrow for the margin at s = {s[k]:.2f} m (x "
            f"{x[k]:.2f}, y {y[k]:.2f}): width {w_right[k] + w_left[k]:.3f} m is less than twice "
            f"the margin {margin:.3f} m"
        )
    lo, hi = -(w_right - margin) - d, (w_left - margin) - d
    return x, y, nx, ny, lo, hi, s


_Geometry = Tuple[FloatArray, FloatArray, FloatArray, FloatArray, FloatArray, float]


def _geometry(x: FloatArray, y: FloatArray, spacing: float) -> _Geometry:
    """The closed line through the points as a periodic cubic spline, resampled at equal arc
    length, with its heading and curvature from the spline's derivatives."""
    interpolate = require("scipy.interpolate", "vorne.raceline")
    chord = np.hypot(np.roll(x, -1) - x, np.roll(y, -1) - y)
    knots = np.concatenate(([0.0], np.cumsum(chord)))
    spline = interpolate.CubicSpline(
        knots, np.stack([np.append(x, x[0]), np.append(y, y[0])], axis=1), bc_type="periodic"
    )
    # Arc length along the spline (fine trapezoids), then equal steps of it.
    fine = np.linspace(0.0, knots[-1], 8 * len(x) + 1)
    speed = np.hypot(*spline(fine, 1).T)
    arc = np.concatenate(([0.0], np.cumsum(0.5 * (speed[1:] + speed[:-1]) * np.diff(fine))))
    length = float(arc[-1])
    count = max(16, int(round(length / spacing)))
    s = np.arange(count) * (length / count)
    t = np.interp(s, arc, fine)
    xs, ys = spline(t).T
    dx, dy = spline(t, 1).T
    ddx, ddy = spline(t, 2).T
    psi = np.asarray(np.unwrap(np.arctan2(dy, dx)), dtype=np.float64)
    kappa = np.asarray((dx * ddy - dy * ddx) / np.hypot(dx, dy) ** 3, dtype=np.float64)
    xs = np.ascontiguousarray(xs, dtype=np.float64)
    ys = np.ascontiguousarray(ys, dtype=np.float64)
    return np.asarray(s, dtype=np.float64), xs, ys, psi, kappa, length


def _speed_profile(
    s: FloatArray, kappa: FloatArray, length: float, limits: CarLimits, grip: float
) -> Tuple[FloatArray, FloatArray]:
    """Forward-backward passes around the closed loop; returns speed and acceleration."""
    p = limits.params
    n = len(s)
    ds = np.diff(np.append(s, length))
    lateral = grip * limits.lateral
    # A little under v_max: at v_max the speed limiter cuts the drive, a wall no trim can sit on.
    v_top = SPEED_LIMIT_SHARE * p.v_max
    v_corner = np.minimum(np.sqrt(lateral / np.maximum(np.abs(kappa), 1e-9)), v_top)

    def remaining(v: float, k: int) -> float:
        """The share of the friction ellipse the cornering at point k leaves at speed v."""
        used = min(1.0, v * v * abs(float(kappa[k])) / lateral)
        return math.sqrt(max(0.0, 1.0 - used * used))

    v = v_corner.copy()
    start = int(np.argmin(v_corner))
    for _ in range(2):  # twice around: the loop closes on itself
        for step in range(n):  # forward, accelerating
            k = (start + step) % n
            nxt = (k + 1) % n
            drive = grip * float(limits.drive(np.array(v[k]))) * remaining(float(v[k]), k)
            v[nxt] = min(v[nxt], math.sqrt(max(v[k] ** 2 + 2.0 * ds[k] * drive, 0.0)))
        for step in range(n):  # backward, braking
            k = (start - step) % n
            prev = (k - 1) % n
            brake = grip * float(limits.brake(np.array(v[k]))) * remaining(float(v[k]), k)
            v[prev] = min(v[prev], math.sqrt(v[k] ** 2 + 2.0 * ds[prev] * brake))
    ax = (np.roll(v, -1) ** 2 - v**2) / (2.0 * ds)
    return v, ax
