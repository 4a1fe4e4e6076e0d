"""Tracks: a closed centreline with a width to each side.

A track is the polygon through its centreline points, closed from the last
point back to the first; the first point is the start line. Arc length ``s``
runs along the centreline from the start line in the direction of the points,
and the lateral offset ``d`` is positive to the left of that direction. Each
point carries the distance from the centreline to the right and to the left
edge; between points the widths are interpolated linearly along the segment.

Files use the CSV layout of racing-line tools: one point a row,
``x_m, y_m, w_tr_right_m, w_tr_left_m``, separated by commas or semicolons,
and ``#`` comments (the header line is a comment, the bare column names, or
absent). A map-server YAML (``.yaml``) is read as an occupancy-grid map
(``track_map``): its track carries the map's walls, which the range sensor
sees and off-track judging uses in place of the widths' edges.

A track whose centreline bends tighter than the width on the inside of a bend
(an edge folds) warns with ``EdgeFoldWarning`` naming s, or with
``folds="refuse"`` is refused; ``resampled`` and ``smoothed`` mend such
centrelines.

The geometry, its checks and its searches are native (``vorne._vorne_race``,
see docs/racing-native.md): a track of a million points is built in seconds,
and a Frenet projection costs about the logarithm of the points.
"""

from __future__ import annotations

import functools
import math
import os
import warnings
from importlib import resources
from importlib.abc import Traversable
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from vorne import _vorne_race
from vorne.race.track_mending import EdgeFoldWarning, edge_folds, periodic_spline_resample
from vorne.replaced_file import replacing

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]
IntArray = npt.NDArray[np.intp]
PathLike = Union[str, "os.PathLike[str]"]

CSV_COLUMNS = ("x_m", "y_m", "w_tr_right_m", "w_tr_left_m")
CSV_HEADER = "# " + ", ".join(CSV_COLUMNS)
#: What ``folds=`` may say: warn (the default), refuse, or say nothing.
FOLD_CHOICES = ("warn", "refuse", "ignore")


class Track:
    """A closed centreline with right and left widths.

    ``Track(x, y, w_right, w_left, name=...)`` takes one value per point; a last
    point equal to the first is dropped (the polygon closes by itself). The
    points must number at least three, be finite, within 1e9 m of the origin
    and distinct from their neighbours, and the centreline must neither cross
    itself nor turn back on itself; widths must be finite, non-negative and at
    most 1e9 m. Anything else raises ``ValueError`` naming the point (and the
    file line, for a file).

    ``walls``, closed polylines of (m, 2) points, replace the edges the widths
    make for the range sensor and for judging a car on or off the track (a
    map's track: on it means inside the free space the walls enclose, see
    ``inside``). ``folds`` says what an edge that folds gets: ``"warn"``
    (``EdgeFoldWarning``), ``"refuse"`` (``ValueError``) or ``"ignore"``.
    """

    def __init__(
        self,
        x: npt.ArrayLike,
        y: npt.ArrayLike,
        w_right: npt.ArrayLike,
        w_left: npt.ArrayLike,
        *,
        name: str = "track",
        walls: Optional[Sequence[npt.ArrayLike]] = None,
        folds: str = "warn",
        _lines: Optional[Sequence[int]] = None,
        _source: Optional[str] = None,
    ) -> None:
        columns = [np.array(v, dtype=np.float64).reshape(-1) for v in (x, y, w_right, w_left)]
        lines = list(_lines) if _lines is not None else None
        source = _source if _source is not None else name
        sizes = {len(c) for c in columns}
        if len(sizes) != 1:
            raise ValueError(
                f"{source}: x, y, w_right and w_left differ in length {[len(c) for c in columns]}"
            )
        px, py, wr, wl = columns
        if len(px) > 1 and px[-1] == px[0] and py[-1] == py[0]:
            px, py, wr, wl = px[:-1], py[:-1], wr[:-1], wl[:-1]
            if lines is not None:
                lines = lines[:-1]
        if folds not in FOLD_CHOICES:
            raise ValueError(
                f"{source}: folds must be one of {', '.join(FOLD_CHOICES)}, got {folds!r}"
            )
        try:
            geometry = _vorne_race.TrackGeometry(px, py, wr, wl)
        except ValueError:
            raise ValueError(_fault_message(px, py, wr, wl, lines, source)) from None
        if walls is not None:
            wall_list = [np.asarray(w, dtype=np.float64) for w in walls]
            try:
                geometry = _vorne_race.TrackGeometry(px, py, wr, wl, wall_list)
            except (ValueError, TypeError) as error:
                raise ValueError(f"{source}: {error}") from None
        self._set(name, geometry)
        if folds != "ignore":
            found = edge_folds(self._x, self._y, self._wr, self._wl, self._s0)
            if len(found):
                message = found.describe(source)
                if folds == "refuse":
                    raise ValueError(message)
                warnings.warn(message, EdgeFoldWarning, stacklevel=2)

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

    # A track pickles (and copies) as its points and walls: the native geometry is rebuilt.
    def __getstate__(self) -> Dict[str, Any]:
        state: Dict[str, Any] = {
            "name": self.name,
            "points": (self._x, self._y, self._wr, self._wl),
        }
        if self._geometry.has_walls:
            state["walls"] = self._geometry.walls
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        walls = state.get("walls")
        x, y, w_right, w_left = state["points"]
        self._set(state["name"], _vorne_race.TrackGeometry(x, y, w_right, w_left, walls=walls))

    @property
    def walls(self) -> List[FloatArray]:
        """The walls, closed polylines each (m, 2) [m]; empty unless the track was given walls
        (a map's track)."""
        return list(self._geometry.walls)

    @property
    def has_walls(self) -> bool:
        """Whether the track carries walls (a map's) in place of the widths' edges."""
        return bool(self._geometry.has_walls)

    @property
    def geometry(self) -> _vorne_race.TrackGeometry:
        """The native geometry, for the batched kernels (docs/racing-native.md)."""
        return self._geometry

    # -- construction ---------------------------------------------------------

    @classmethod
    def circle(
        cls, radius: float, width: float, points: int = 256, *, name: Optional[str] = None
    ) -> "Track":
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
    def from_csv(
        cls, path: PathLike, *, name: Optional[str] = None, folds: str = "warn"
    ) -> "Track":
        """Read a track file (``x_m, y_m, w_tr_right_m, w_tr_left_m`` rows, ``,`` or ``;``, ``#``
        comments). Any other file is refused in one line naming what it looks like."""
        file = Path(path)
        text = read_track_text(file)
        return cls.from_text(text, name=name or file.stem, source=str(file), folds=folds)

    @classmethod
    def from_text(
        cls, text: str, *, name: str = "track", source: Optional[str] = None, folds: str = "warn"
    ) -> "Track":
        """A track from the text of a track file; errors name ``source`` and the line."""
        source = source or name
        rows: List[Tuple[float, float, float, float]] = []
        lines: List[int] = []
        for number, raw in enumerate(text.splitlines(), start=1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            fields = split_fields(line)
            if not rows and len(fields) == 7:  # its first row, or its bare header
                raise ValueError(
                    f"{source}: line {number}: 7 values, a raceline file (s_m, x_m, y_m, psi_rad, "
                    "kappa_radpm, vx_mps, ax_mps2): read it with vorne.control.load_raceline"
                )
            if not rows and not lines and _looks_like_yaml(line):
                raise ValueError(
                    f"{source}: a map YAML, not a track CSV: pass it to vorne.load_track, which "
                    "reads maps"
                )
            if len(fields) != 4:
                raise ValueError(
                    f"{source}: line {number}: expected 4 values (x_m, y_m, w_tr_right_m, "
                    f"w_tr_left_m), got {len(fields)}"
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
        return cls(
            data[:, 0],
            data[:, 1],
            data[:, 2],
            data[:, 3],
            name=name,
            folds=folds,
            _lines=lines,
            _source=source,
        )

    def to_csv(self, path: PathLike) -> Path:
        """Write the track file; ``from_csv`` reads every value back bit for bit."""
        file = Path(path)
        rows = "".join(
            f"{x!r}, {y!r}, {right!r}, {left!r}\n"
            for x, y, right, left in zip(
                self._x.tolist(), self._y.tolist(), self._wr.tolist(), self._wl.tolist()
            )
        )
        with replacing(file) as partial:
            partial.write_text(f"# {self.name}\n{CSV_HEADER}\n{rows}", encoding="utf-8")
        return file

    # -- mending --------------------------------------------------------------

    def resampled(self, spacing: float, *, name: Optional[str] = None) -> "Track":
        """The centreline through the same points as a periodic cubic spline, resampled at equal arc
        length about every ``spacing`` metres (the loop's length divided evenly); the widths are
        interpolated along it. Walls, if any, are kept."""
        return self._refit(spacing, 0.0, name or f"{self.name}_resampled")

    def smoothed(
        self, smoothing: float, spacing: Optional[float] = None, *, name: Optional[str] = None
    ) -> "Track":
        """The centreline as a periodic cubic smoothing spline that strays from the points by at
        most ``smoothing`` metres in the root mean square, resampled about every ``spacing``
        metres (the mean spacing of the points unless given); the widths are interpolated along
        it. Walls, if any, are kept."""
        if not (math.isfinite(smoothing) and smoothing >= 0):
            raise ValueError(
                f"{self.name}: smoothed: smoothing must be a non-negative distance, got "
                f"{smoothing!r}"
            )
        step = self._length / len(self._x) if spacing is None else spacing
        return self._refit(step, float(smoothing), name or f"{self.name}_smoothed")

    def _refit(self, spacing: float, noise: float, name: str) -> "Track":
        if not (math.isfinite(spacing) and spacing > 0):
            raise ValueError(f"{self.name}: spacing must be a positive distance, got {spacing!r}")
        if self._length / spacing > 10_000_000:
            raise ValueError(
                f"{self.name}: spacing {spacing!r} m makes more than 10 000 000 points"
            )
        try:
            x, y, wr, wl = periodic_spline_resample(
                self._x, self._y, spacing, noise=noise, extra=(self._wr, self._wl)
            )
        except ValueError as error:
            raise ValueError(f"{self.name}: {error}") from None
        walls = self.walls if self.has_walls else None
        return Track(x, y, wr, wl, name=name, walls=walls)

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
        k = min(
            max(int(np.searchsorted(self._s0, s_wrapped, side="right")) - 1, 0), len(self._x) - 1
        )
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
        """Whether each point lies on the track: ``-w_right(s) <= d <= w_left(s)``; for a track
        with walls, whether it lies in the free space they enclose (pillars are outside)."""
        if self.has_walls:
            fx, fy, shape = self._finite(x, y, "inside")
            flat: BoolArray = self._geometry.inside_walls(fx, fy)
            return flat.reshape(shape)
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
            np.reshape(d, -1), np.reshape(k, -1), np.reshape(t, -1)
        ).reshape(shape)
        return inside

    def _project(
        self, x: npt.ArrayLike, y: npt.ArrayLike, caller: str = "frenet"
    ) -> Tuple[FloatArray, FloatArray, IntArray, FloatArray]:
        """(s, d, segment, fraction along it) per point, each point on its own."""
        fx, fy, shape = self._finite(x, y, caller)
        s, d, seg, frac = self._geometry.project(fx, fy)
        return s.reshape(shape), d.reshape(shape), seg.reshape(shape), frac.reshape(shape)

    def _finite(
        self, x: npt.ArrayLike, y: npt.ArrayLike, caller: str
    ) -> Tuple[FloatArray, FloatArray, Tuple[int, ...]]:
        """The points flattened, and their shape; a non-finite one raises naming its index."""
        px, py = np.broadcast_arrays(
            np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64)
        )
        shape = px.shape
        fx, fy = px.reshape(-1), py.reshape(-1)
        finite = np.isfinite(fx) & np.isfinite(fy)
        if not finite.all():
            flat = int(np.argmin(finite))
            at = (
                f" at index {tuple(int(i) for i in np.unravel_index(flat, shape))}" if shape else ""
            )
            raise ValueError(
                f"{self.name}: {caller}: the point{at} is not finite: "
                f"({float(fx[flat])!r}, {float(fy[flat])!r})"
            )
        return fx, fy, shape

    def __repr__(self) -> str:
        return f"Track({self.name!r}, points={len(self._x)}, length={self._length:.3f} m)"


def _fault_message(
    px: FloatArray,
    py: FloatArray,
    wr: FloatArray,
    wl: FloatArray,
    lines: Optional[List[int]],
    source: str,
) -> str:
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
        (float(px[k]), float(py[k]), float(wr[k]), float(wl[k])) if k < len(px) else ()
    )
    messages = {
        "non_finite": lambda: f"{where(k)}: non-finite value in {values}",
        "negative_width": lambda: (
            f"{where(k)}: negative width (right {values[2]!r}, left {values[3]!r})"
        ),
        "too_large": lambda: f"{where(k)}: a coordinate or width beyond 1e9 m in {values}",
        "too_few_points": lambda: (
            f"{source}: too few points: {len(px)} (a closed track needs at least 3)"
        ),
        "repeats_point": lambda: f"{where(k)}: repeats the point before it",
        "too_short": lambda: (
            f"{where(k)}: too close to the point before it to measure the segment between them"
        ),
        "crosses_itself": lambda: (
            f"{where(k)}: the centreline crosses itself: the segment from this point to the next "
            f"meets the one from {label(other)} to the point after it"
        ),
        "turns_back": lambda: (
            f"{where(k)}: the centreline turns back on itself: the segments before and after this "
            f"point run in opposite directions"
        ),
    }
    return messages[kind]()


def split_fields(line: str) -> List[str]:
    """A row's values: separated by ``;`` when it has one, else by ``,``."""
    return [f.strip() for f in line.split(";" if ";" in line else ",")]


def _looks_like_yaml(line: str) -> bool:
    key = line.split(":", 1)[0].strip()
    return ":" in line and key in (
        "image",
        "resolution",
        "origin",
        "negate",
        "occupied_thresh",
        "free_thresh",
    )


# Leading bytes of the images a user might pass by mistake: one line naming the format, not a
# decoding error.
_BINARY_SIGNATURES = (
    (b"\x89PNG\r\n\x1a\n", "a PNG image"),
    (b"P5\n", "a PGM image"),
    (b"P5 ", "a PGM image"),
    (b"\xff\xd8\xff", "a JPEG image"),
    (b"GIF8", "a GIF image"),
    (b"PK\x03\x04", "a ZIP archive"),
    (b"\x1f\x8b", "a gzip archive"),
)


def read_track_text(file: Path) -> str:
    """A track file's text; anything that is not UTF-8 text refused naming what it looks like."""
    data = file.read_bytes()
    for signature, what in _BINARY_SIGNATURES:
        if data.startswith(signature):
            hint = (
                " (a map's image: pass its YAML to vorne.load_track)"
                if "PNG" in what or "PGM" in what
                else ""
            )
            raise ValueError(f"{file}: {what}, not a track CSV{hint}")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValueError(f"{file}: not a track CSV (not UTF-8 text: byte {error.start})") from None


def _bundled_root() -> Traversable:
    return resources.files("vorne.race").joinpath("tracks")


def bundled_tracks() -> List[str]:
    """Names of the tracks bundled with the package, sorted."""
    return sorted(
        entry.name[:-4] for entry in _bundled_root().iterdir() if entry.name.endswith(".csv")
    )


@functools.lru_cache(maxsize=None)
def _load_bundled(name: str) -> Track:
    # A track never changes after construction, so every user of a bundled
    # one can share it (a thousand environments read the file once).
    source = _bundled_root().joinpath(f"{name}.csv")
    return Track.from_text(source.read_text(encoding="utf-8"), name=name, source=str(source))


def load_track(path_or_name: Union[PathLike, Track], **map_options: Any) -> Track:
    """A bundled track by name (``bundled_tracks()``), a track file by path, or an occupancy-grid
    map by its YAML (``.yaml``/``.yml``; ``map_options`` go to ``load_map``); a ``Track`` is
    returned as it is."""
    if isinstance(path_or_name, Track):
        return path_or_name
    if isinstance(path_or_name, str) and path_or_name in bundled_tracks():
        return _load_bundled(path_or_name)
    path = Path(path_or_name)
    if not path.is_file():
        raise FileNotFoundError(
            f"{path}: no track file there, and not a bundled track ({', '.join(bundled_tracks())})"
        )
    if path.suffix.lower() in (".yaml", ".yml"):
        return load_map(path, **map_options)
    if map_options:
        raise TypeError(
            f"{path}: {', '.join(sorted(map_options))}: options for a map, and this is a track CSV"
        )
    return Track.from_csv(path)


def load_map(
    path: PathLike,
    start: Optional[Sequence[float]] = None,
    *,
    spacing: Optional[float] = None,
    name: Optional[str] = None,
    max_pixels: Optional[int] = None,
    min_obstacle: Optional[int] = None,
    folds: str = "warn",
) -> Track:
    """A track from an occupancy-grid map (map-server YAML and its PNG or PGM), with its walls.

    ``start`` ``(x, y, yaw)`` [m, rad] picks the loop, the start line and the direction; without it,
    the YAML's ``start_pose`` or the free cell nearest the map's origin, counter-clockwise (see
    ``vorne.race.track_map``). ``spacing`` [m]: between centreline points (twice the resolution).
    ``max_pixels``: the most cells an image may have; ``min_obstacle``: occupied specks of fewer
    cells inside the free space are noise, made free (4).
    """
    from vorne.race import track_map

    file = Path(path)
    parts = track_map.map_track_parts(
        file,
        start,
        spacing=spacing,
        max_pixels=track_map.MAX_PIXELS if max_pixels is None else max_pixels,
        min_obstacle=track_map.MIN_OBSTACLE if min_obstacle is None else min_obstacle,
    )
    return Track(
        parts.x,
        parts.y,
        parts.w_right,
        parts.w_left,
        name=name or file.stem,
        walls=parts.walls,
        folds=folds,
        _source=str(file),
    )
