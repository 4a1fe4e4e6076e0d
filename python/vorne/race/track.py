"""Tracks: a closed centreline with a width to each side.

A track is the polygon through its centreline points, closed from the last
point back to the first; the first point is the start line. Arc length ``s``
runs along the centreline from the start line in the direction of the points,
and the lateral offset ``d`` is positive to the left of that direction. Each
point carries the distance from the centreline to the right and to the left
edge; between points the widths are interpolated linearly along the segment.

Files use the CSV layout of racing-line tools: one point a row,
``x_m, y_m, w_tr_right_m, w_tr_left_m``, and ``#`` comments (the header line
is a comment, or the bare column names).

The geometry, its checks and its searches are native (``vorne._vorne_race``,
see docs/racing-native.md): a track of a million points is built in seconds,
and a Frenet projection costs about the logarithm of the points.
"""

from __future__ import annotations

import functools
import math
import os
from importlib import resources
from importlib.abc import Traversable
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from vorne import _vorne_race

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]
IntArray = npt.NDArray[np.intp]
PathLike = Union[str, "os.PathLike[str]"]

CSV_COLUMNS = ("x_m", "y_m", "w_tr_right_m", "w_tr_left_m")
CSV_HEADER = "# " + ", ".join(CSV_COLUMNS)


class Track:
    """A closed centreline with right and left widths.

    ``Track(x, y, w_right, w_left, name=...)`` takes one value per point; a last
    point equal to the first is dropped (the polygon closes by itself). The
    points must number at least three, be finite, within 1e9 m of the origin
    and distinct from their neighbours, and the centreline must neither cross
    itself nor turn back on itself; widths must be finite, non-negative and at
    most 1e9 m. Anything else raises ``ValueError`` naming the point (and the
    file line, for a file).
    """

    def __init__(
        self,
        x: npt.ArrayLike,
        y: npt.ArrayLike,
        w_right: npt.ArrayLike,
        w_left: npt.ArrayLike,
        *,
        name: str = "track",
        _lines: Optional[Sequence[int]] = None,
        _source: Optional[str] = None,
    ) -> None:
        columns = [np.array(v, dtype=np.float64).reshape(-1) for v in (x, y, w_right, w_left)]
        lines = list(_lines) if _lines is not None else None
        source = _source if _source is not None else name
        sizes = {len(c) for c in columns}
        if len(sizes) != 1:
            raise ValueError(f"{source}: x, y, w_right and w_left differ in length {[len(c) for c in columns]}")
        px, py, wr, wl = columns
        if len(px) > 1 and px[-1] == px[0] and py[-1] == py[0]:
            px, py, wr, wl = px[:-1], py[:-1], wr[:-1], wl[:-1]
            if lines is not None:
                lines = lines[:-1]
        try:
            geometry = _vorne_race.TrackGeometry(px, py, wr, wl)
        except ValueError:
            raise ValueError(_fault_message(px, py, wr, wl, lines, source)) from None
        self._set(name, geometry)

    def _set(self, name: str, geometry: _vorne_race.TrackGeometry) -> None:
        self.name = name
        self._geometry = geometry
        # Read-only views of the native arrays; the geometry keeps them alive.
        self._x, self._y = geometry.x, geometry.y
        self._wr, self._wl = geometry.w_right, geometry.w_left
        self._heading = geometry.heading
        self._s0 = geometry.s0
        self._seg_len = geometry.segment_length
        self._length = float(geometry.length)
        normals, bisectors = geometry.normals, geometry.bisectors
        self._nx, self._ny = normals[:, 0], normals[:, 1]
        self._vnx, self._vny = bisectors[:, 0], bisectors[:, 1]

    # A track pickles (and copies) as its points: the native geometry is rebuilt.
    def __getstate__(self) -> Dict[str, Any]:
        return {"name": self.name, "points": (self._x, self._y, self._wr, self._wl)}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self._set(state["name"], _vorne_race.TrackGeometry(*state["points"]))

    @property
    def geometry(self) -> _vorne_race.TrackGeometry:
        """The native geometry, for the batched kernels (docs/racing-native.md)."""
        return self._geometry

    # -- construction ---------------------------------------------------------

    @classmethod
    def circle(cls, radius: float, width: float, points: int = 256, *, name: Optional[str] = None) -> "Track":
        """A circle of centreline ``radius`` around the origin, driven counter-clockwise.

        ``width`` is the whole width (half to each side). The start line is at
        ``(radius, 0)``, crossed heading along +y. The centreline is a regular
        polygon of ``points`` corners, so ``length`` falls short of 2*pi*radius
        by a relative (pi/points)**2 / 6.
        """
        if not (math.isfinite(radius) and radius > 0):
            raise ValueError(f"Track.circle: radius must be positive, got {radius}")
        if not (math.isfinite(width) and 0 <= width < 2 * radius):
            raise ValueError(f"Track.circle: width must be in [0, 2 * radius), got {width}")
        if points < 8:
            raise ValueError(f"Track.circle: needs at least 8 points, got {points}")
        angle = np.arange(points) * (2.0 * math.pi / points)
        x = np.array([radius * math.cos(a) for a in angle])
        y = np.array([radius * math.sin(a) for a in angle])
        half = np.full(points, 0.5 * width)
        return cls(x, y, half, half, name=name or f"circle_r{radius:g}_w{width:g}")

    @classmethod
    def from_csv(cls, path: PathLike, *, name: Optional[str] = None) -> "Track":
        """Read a track file (``x_m, y_m, w_tr_right_m, w_tr_left_m`` rows, ``#`` comments)."""
        file = Path(path)
        return cls.from_text(file.read_text(encoding="utf-8"), name=name or file.stem, source=str(file))

    @classmethod
    def from_text(cls, text: str, *, name: str = "track", source: Optional[str] = None) -> "Track":
        """A track from the text of a track file; errors name ``source`` and the line."""
        source = source or name
        rows: List[Tuple[float, float, float, float]] = []
        lines: List[int] = []
        for number, raw in enumerate(text.splitlines(), start=1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [f.strip() for f in line.split(",")]
            if len(fields) != 4:
                raise ValueError(
                    f"{source}: line {number}: expected 4 values (x_m, y_m, w_tr_right_m, w_tr_left_m), "
                    f"got {len(fields)}"
                )
            if not rows and [f.lower() for f in fields] == list(CSV_COLUMNS):
                continue  # a header line written without its '#'
            try:
                x, y, w_right, w_left = (float(f) for f in fields)
            except ValueError:
                raise ValueError(f"{source}: line {number}: not a number in {line!r}") from None
            rows.append((x, y, w_right, w_left))
            lines.append(number)
        if not rows:
            raise ValueError(f"{source}: no points (a track needs at least 3)")
        data = np.array(rows, dtype=np.float64)
        return cls(data[:, 0], data[:, 1], data[:, 2], data[:, 3], name=name, _lines=lines, _source=source)

    def to_csv(self, path: PathLike) -> Path:
        """Write the track file; ``from_csv`` reads every value back bit for bit."""
        file = Path(path)
        rows = "".join(
            f"{x!r}, {y!r}, {r!r}, {l!r}\n"
            for x, y, r, l in zip(self._x.tolist(), self._y.tolist(), self._wr.tolist(), self._wl.tolist())
        )
        partial = file.with_name(f".{file.name}.partial")
        try:
            partial.write_text(f"# {self.name}\n{CSV_HEADER}\n{rows}", encoding="utf-8")
            os.replace(partial, file)
        except BaseException:
            partial.unlink(missing_ok=True)
            raise
        return file

    # -- shape ----------------------------------------------------------------

    @property
    def length(self) -> float:
        """Length of the closed centreline [m]."""
        return self._length

    @property
    def points(self) -> FloatArray:
        """The centreline points, shape (n, 2), read-only."""
        pts = np.stack([self._x, self._y], axis=1)
        pts.setflags(write=False)
        return pts

    @property
    def widths(self) -> FloatArray:
        """Right and left widths per point, shape (n, 2), read-only."""
        w = np.stack([self._wr, self._wl], axis=1)
        w.setflags(write=False)
        return w

    def edges(self) -> Tuple[FloatArray, FloatArray]:
        """The left and right edges as closed polylines, each (n, 2): each point moved along the
        bisector of its two segments by its width."""
        return np.array(self._geometry.left_edge), np.array(self._geometry.right_edge)

    def pose_at(self, s: npt.ArrayLike) -> Tuple[FloatArray, FloatArray, FloatArray]:
        """Centreline position and heading at arc length ``s`` (wrapped): ``(x, y, heading)``."""
        s_arr = np.mod(np.asarray(s, dtype=np.float64), self._length)
        k = np.clip(np.searchsorted(self._s0, s_arr, side="right") - 1, 0, len(self._x) - 1)
        t = (s_arr - self._s0[k]) / self._seg_len[k]
        ex = self._x[(k + 1) % len(self._x)] - self._x[k]
        ey = self._y[(k + 1) % len(self._y)] - self._y[k]
        return self._x[k] + t * ex, self._y[k] + t * ey, self._heading[k].copy()

    def normal_at(self, s: float) -> Tuple[float, float]:
        """Unit normal (to the left) of the centreline segment at arc length ``s``."""
        s_wrapped = float(s) % self._length
        k = min(max(int(np.searchsorted(self._s0, s_wrapped, side="right")) - 1, 0), len(self._x) - 1)
        return float(self._nx[k]), float(self._ny[k])

    # -- queries --------------------------------------------------------------

    def frenet(self, x: npt.ArrayLike, y: npt.ArrayLike) -> Tuple[FloatArray, FloatArray]:
        """Arc length ``s`` in [0, length) and signed offset ``d`` (positive left) of each point.

        Vectorised over arrays of any (equal) shape. The point is projected onto
        its nearest centreline segment, so ``s`` is continuous everywhere but at
        the start line, where it wraps from ``length`` to 0. A non-finite point
        raises ``ValueError`` naming its index.
        """
        s, d, _, _ = self._project(x, y, "frenet")
        return s, d

    def inside(self, x: npt.ArrayLike, y: npt.ArrayLike) -> BoolArray:
        """Whether each point lies on the track: ``-w_right(s) <= d <= w_left(s)``."""
        _, d, k, t = self._project(x, y, "inside")
        return self._inside_at(d, k, t)

    def heading_at(self, x: npt.ArrayLike, y: npt.ArrayLike) -> FloatArray:
        """Heading [rad] of the centreline segment nearest each point."""
        _, _, k, _ = self._project(x, y, "heading_at")
        result: FloatArray = self._heading[k]
        return result

    def _inside_at(self, d: FloatArray, k: IntArray, t: FloatArray) -> BoolArray:
        shape = np.shape(d)
        inside: BoolArray = self._geometry.inside_at(
            np.reshape(d, -1), np.reshape(k, -1), np.reshape(t, -1)).reshape(shape)
        return inside

    def _project(self, x: npt.ArrayLike, y: npt.ArrayLike,
                 caller: str = "frenet") -> Tuple[FloatArray, FloatArray, IntArray, FloatArray]:
        """(s, d, segment, fraction along it) per point, each point on its own."""
        px, py = np.broadcast_arrays(np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64))
        shape = px.shape
        fx, fy = px.reshape(-1), py.reshape(-1)
        finite = np.isfinite(fx) & np.isfinite(fy)
        if not finite.all():
            flat = int(np.argmin(finite))
            at = f" at index {tuple(int(i) for i in np.unravel_index(flat, shape))}" if shape else ""
            raise ValueError(f"{self.name}: {caller}: the point{at} is not finite: "
                             f"({float(fx[flat])!r}, {float(fy[flat])!r})")
        s, d, seg, frac = self._geometry.project(fx, fy)
        return s.reshape(shape), d.reshape(shape), seg.reshape(shape), frac.reshape(shape)

    def __repr__(self) -> str:
        return f"Track({self.name!r}, points={len(self._x)}, length={self._length:.3f} m)"


def _fault_message(px: FloatArray, py: FloatArray, wr: FloatArray, wl: FloatArray,
                   lines: Optional[List[int]], source: str) -> str:
    """What is wrong with a centreline the native geometry refused, naming point or line."""

    def label(k: int) -> str:
        return f"line {lines[k]}" if lines is not None else f"point {k}"

    def where(k: int) -> str:
        return f"{source}: {label(k)}"

    fault = _vorne_race.check_centreline(px, py, wr, wl)
    if fault is None:  # the geometry refuses only what the check finds
        return f"{source}: refused"
    kind, k, other = fault
    values: Tuple[float, ...] = (
        (float(px[k]), float(py[k]), float(wr[k]), float(wl[k])) if k < len(px) else ())
    messages = {
        "non_finite": lambda: f"{where(k)}: non-finite value in {values}",
        "negative_width": lambda: f"{where(k)}: negative width (right {values[2]!r}, left {values[3]!r})",
        "too_large": lambda: f"{where(k)}: a coordinate or width beyond 1e9 m in {values}",
        "too_few_points": lambda: f"{source}: too few points: {len(px)} (a closed track needs at least 3)",
        "repeats_point": lambda: f"{where(k)}: repeats the point before it",
        "too_short": lambda: f"{where(k)}: too close to the point before it to measure the segment between them",
        "crosses_itself": lambda: (
            f"{where(k)}: the centreline crosses itself: the segment from this point to the next "
            f"meets the one from {label(other)} to the point after it"),
        "turns_back": lambda: (
            f"{where(k)}: the centreline turns back on itself: the segments before and after this "
            f"point run in opposite directions"),
    }
    return messages[kind]()


def _bundled_root() -> Traversable:
    return resources.files("vorne.race").joinpath("tracks")


def bundled_tracks() -> List[str]:
    """Names of the tracks bundled with the package, sorted."""
    return sorted(entry.name[:-4] for entry in _bundled_root().iterdir() if entry.name.endswith(".csv"))


@functools.lru_cache(maxsize=None)
def _load_bundled(name: str) -> Track:
    # A track never changes after construction, so every user of a bundled
    # one can share it (a thousand environments read the file once).
    source = _bundled_root().joinpath(f"{name}.csv")
    return Track.from_text(source.read_text(encoding="utf-8"), name=name, source=str(source))


def load_track(path_or_name: Union[PathLike, Track]) -> Track:
    """A bundled track by name (``bundled_tracks()``), or a track file by path; a ``Track`` is
    returned as it is."""
    if isinstance(path_or_name, Track):
        return path_or_name
    if isinstance(path_or_name, str) and path_or_name in bundled_tracks():
        return _load_bundled(path_or_name)
    path = Path(path_or_name)
    if not path.is_file():
        raise FileNotFoundError(f"{path}: no track file there, and not a bundled track ({', '.join(bundled_tracks())})")
    return Track.from_csv(path)
