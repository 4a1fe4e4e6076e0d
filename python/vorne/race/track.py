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
"""

from __future__ import annotations

import functools
import math
import os
from importlib import resources
from importlib.abc import Traversable
from pathlib import Path
from typing import Callable, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]
IntArray = npt.NDArray[np.intp]
PathLike = Union[str, "os.PathLike[str]"]

CSV_COLUMNS = ("x_m", "y_m", "w_tr_right_m", "w_tr_left_m")
CSV_HEADER = "# " + ", ".join(CSV_COLUMNS)

# Points times segments per block of the nearest-segment search: bounds the
# scratch memory whatever the number of query points.
_BLOCK = 1 << 18
# Segments per chunk of the pruned nearest-segment search.
_CHUNK = 12


class Track:
    """A closed centreline with right and left widths.

    ``Track(x, y, w_right, w_left, name=...)`` takes one value per point; a last
    point equal to the first is dropped (the polygon closes by itself). The
    points must number at least three, be finite and distinct from their
    neighbours, and the centreline must not cross itself; widths must be finite
    and non-negative. Anything else raises ``ValueError`` naming the point (and
    the file line, for a file).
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

        def label(k: int) -> str:
            return f"line {lines[k]}" if lines is not None else f"point {k}"

        def where(k: int) -> str:
            return f"{source}: {label(k)}"

        _check_points(px, py, wr, wl, where, label, source)
        self.name = name
        self._x, self._y, self._wr, self._wl = px, py, wr, wl
        for array in (px, py, wr, wl):
            array.setflags(write=False)

        n = len(px)
        nxt = (np.arange(n) + 1) % n
        self._ax, self._ay = px, py
        self._ex = px[nxt] - px  # segment k runs from point k to point k + 1
        self._ey = py[nxt] - py
        self._len2 = self._ex * self._ex + self._ey * self._ey
        self._seg_len = np.sqrt(self._len2)
        self._s0 = np.concatenate(([0.0], np.cumsum(self._seg_len)[:-1]))
        self._length = float(self._s0[-1] + self._seg_len[-1])
        # Unit normals (to the left) of each segment and of each point, the
        # latter the bisector of its two segments.
        self._nx = -self._ey / self._seg_len
        self._ny = self._ex / self._seg_len
        prev = (np.arange(n) - 1) % n
        vx = self._nx + self._nx[prev]
        vy = self._ny + self._ny[prev]
        vnorm = np.sqrt(vx * vx + vy * vy)
        self._vnx = vx / vnorm
        self._vny = vy / vnorm
        # Bounding circles of runs of _CHUNK segments, for the nearest-segment search.
        chunks = (n + _CHUNK - 1) // _CHUNK
        self._chunk_x = np.empty(chunks)
        self._chunk_y = np.empty(chunks)
        self._chunk_r = np.empty(chunks)
        for c in range(chunks):
            ends = np.arange(c * _CHUNK, min(n, (c + 1) * _CHUNK) + 1) % n
            cx, cy = px[ends].mean(), py[ends].mean()
            radius = np.sqrt((px[ends] - cx) ** 2 + (py[ends] - cy) ** 2).max()
            self._chunk_x[c], self._chunk_y[c] = cx, cy
            self._chunk_r[c] = radius * (1.0 + 1e-12) + 1e-12
        # Heading of each segment; taken once here so every caller sees the same bits.
        self._heading = np.array([math.atan2(ey, ex) for ex, ey in zip(self._ex, self._ey)])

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
        left = np.stack([self._x + self._wl * self._vnx, self._y + self._wl * self._vny], axis=1)
        right = np.stack([self._x - self._wr * self._vnx, self._y - self._wr * self._vny], axis=1)
        return left, right

    def pose_at(self, s: npt.ArrayLike) -> Tuple[FloatArray, FloatArray, FloatArray]:
        """Centreline position and heading at arc length ``s`` (wrapped): ``(x, y, heading)``."""
        s_arr = np.mod(np.asarray(s, dtype=np.float64), self._length)
        k = np.clip(np.searchsorted(self._s0, s_arr, side="right") - 1, 0, len(self._x) - 1)
        t = (s_arr - self._s0[k]) / self._seg_len[k]
        return self._ax[k] + t * self._ex[k], self._ay[k] + t * self._ey[k], self._heading[k].copy()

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
        the start line, where it wraps from ``length`` to 0.
        """
        s, d, _, _ = self._project(x, y)
        return s, d

    def inside(self, x: npt.ArrayLike, y: npt.ArrayLike) -> BoolArray:
        """Whether each point lies on the track: ``-w_right(s) <= d <= w_left(s)``."""
        _, d, k, t = self._project(x, y)
        return self._inside_at(d, k, t)

    def heading_at(self, x: npt.ArrayLike, y: npt.ArrayLike) -> FloatArray:
        """Heading [rad] of the centreline segment nearest each point."""
        _, _, k, _ = self._project(x, y)
        return self._heading[k]

    def _inside_at(self, d: FloatArray, k: IntArray, t: FloatArray) -> BoolArray:
        nxt = (k + 1) % len(self._x)
        w_left = self._wl[k] + t * (self._wl[nxt] - self._wl[k])
        w_right = self._wr[k] + t * (self._wr[nxt] - self._wr[k])
        result: BoolArray = (d <= w_left) & (d >= -w_right)
        return result

    def _project(self, x: npt.ArrayLike, y: npt.ArrayLike) -> Tuple[FloatArray, FloatArray, IntArray, FloatArray]:
        """(s, d, segment, fraction along it) per point. Every entry is computed
        elementwise, so a point's result does not depend on the others."""
        px, py = np.broadcast_arrays(np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64))
        shape = px.shape
        fx, fy = px.reshape(-1), py.reshape(-1)
        m = len(fx)
        s = np.empty(m)
        d = np.empty(m)
        seg = np.empty(m, dtype=np.intp)
        frac = np.empty(m)
        block = max(1, _BLOCK // (4 * _CHUNK + len(self._chunk_x)))
        for lo in range(0, m, block):
            hi = min(m, lo + block)
            s[lo:hi], d[lo:hi], seg[lo:hi], frac[lo:hi] = self._project_block(fx[lo:hi], fy[lo:hi])
        return s.reshape(shape), d.reshape(shape), seg.reshape(shape), frac.reshape(shape)

    def _project_block(self, px: FloatArray, py: FloatArray) -> Tuple[FloatArray, FloatArray, IntArray, FloatArray]:
        # Only segments of chunks that can hold the nearest one are measured:
        # a chunk whose bounding circle is farther than some other chunk's far
        # side cannot. The candidates keep ascending segment order, so the
        # nearest is found with the same bits and ties as a search of all.
        cdx = px[:, None] - self._chunk_x[None, :]
        cdy = py[:, None] - self._chunk_y[None, :]
        dc = np.sqrt(cdx * cdx + cdy * cdy)
        bound = (dc + self._chunk_r).min(axis=1)
        near = dc - self._chunk_r <= bound[:, None] * (1.0 + 1e-9) + 1e-9
        count = near.sum(axis=1)
        order = np.argsort(~near, axis=1, kind="stable")
        s = np.empty(len(px))
        d = np.empty(len(px))
        seg = np.empty(len(px), dtype=np.intp)
        frac = np.empty(len(px))
        # Points with equally many candidate chunks are measured together, so
        # a few points far from the track do not widen everyone's search.
        for width in np.unique(count).tolist():
            rows = np.flatnonzero(count == width)
            idx = (order[rows, :width, None] * _CHUNK + np.arange(_CHUNK)[None, None, :]).reshape(len(rows), -1)
            idx = np.minimum(idx, len(self._ax) - 1)
            s[rows], d[rows], seg[rows], frac[rows] = self._nearest(px[rows], py[rows], idx)
        return s, d, seg, frac

    def _project_all(self, px: FloatArray, py: FloatArray) -> Tuple[FloatArray, FloatArray, IntArray, FloatArray]:
        """The same projection by measuring every segment (a reference for the pruned search)."""
        idx = np.broadcast_to(np.arange(len(self._ax)), (len(px), len(self._ax)))
        return self._nearest(px, py, idx)

    def _nearest(self, px: FloatArray, py: FloatArray, idx: IntArray) -> Tuple[FloatArray, FloatArray, IntArray, FloatArray]:
        ex, ey = self._ex[idx], self._ey[idx]
        rx = px[:, None] - self._ax[idx]
        ry = py[:, None] - self._ay[idx]
        t = np.clip((rx * ex + ry * ey) / self._len2[idx], 0.0, 1.0)
        qx = rx - t * ex
        qy = ry - t * ey
        dist2 = qx * qx + qy * qy
        col = np.argmin(dist2, axis=1)
        rows = np.arange(len(px))
        k = idx[rows, col]
        tk = t[rows, col]
        ox = qx[rows, col]  # from the projection to the point
        oy = qy[rows, col]
        n = len(self._ax)
        nxt = (k + 1) % n
        # The side comes from the segment's normal inside it and from the
        # point's bisector where the projection sits on an end.
        nx = np.where(tk <= 0.0, self._vnx[k], np.where(tk >= 1.0, self._vnx[nxt], self._nx[k]))
        ny = np.where(tk <= 0.0, self._vny[k], np.where(tk >= 1.0, self._vny[nxt], self._ny[k]))
        side = np.sign(ox * nx + oy * ny)
        d = side * np.sqrt(ox * ox + oy * oy)
        s = self._s0[k] + tk * self._seg_len[k]
        s = np.where(s >= self._length, s - self._length, s)
        return s, d, k, tk

    def __repr__(self) -> str:
        return f"Track({self.name!r}, points={len(self._x)}, length={self._length:.3f} m)"


def _check_points(px: FloatArray, py: FloatArray, wr: FloatArray, wl: FloatArray,
                  where: Callable[[int], str], label: Callable[[int], str], source: str) -> None:
    n = len(px)
    table = np.stack([px, py, wr, wl], axis=1)
    bad = ~np.isfinite(table).all(axis=1) | (table[:, 2] < 0) | (table[:, 3] < 0)
    if bad.any():
        k = int(np.argmax(bad))
        values = tuple(float(v) for v in table[k])
        if not all(math.isfinite(v) for v in values):
            raise ValueError(f"{where(k)}: non-finite value in {values}")
        raise ValueError(f"{where(k)}: negative width (right {values[2]!r}, left {values[3]!r})")
    if n < 3:
        raise ValueError(f"{source}: too few points: {n} (a closed track needs at least 3)")
    nxt = (np.arange(n) + 1) % n
    same = (px == px[nxt]) & (py == py[nxt])
    if same.any():
        k = int(np.argmax(same))
        raise ValueError(f"{where(int(nxt[k]))}: repeats the point before it")
    crossing = _first_crossing(px, py)
    if crossing is not None:
        i, j = crossing
        raise ValueError(
            f"{where(j)}: the centreline crosses itself: the segment from this point to the next "
            f"meets the one from {label(i)} to the point after it"
        )


def _first_crossing(px: FloatArray, py: FloatArray) -> Optional[Tuple[int, int]]:
    """The first pair (i < j) of non-adjacent centreline segments that touch or cross."""
    n = len(px)
    nxt = (np.arange(n) + 1) % n
    ax, ay, bx, by = px, py, px[nxt], py[nxt]
    rows = max(1, _BLOCK // n)
    j = np.arange(n)
    for lo in range(0, n, rows):
        i = np.arange(lo, min(n, lo + rows))[:, None]
        # Orientation of each segment's ends against the other segment's line.
        def orient(ox: FloatArray, oy: FloatArray, ux: FloatArray, uy: FloatArray,
                   qx: FloatArray, qy: FloatArray) -> FloatArray:
            return (ux - ox) * (qy - oy) - (uy - oy) * (qx - ox)

        o1 = orient(ax[i], ay[i], bx[i], by[i], ax[j], ay[j])
        o2 = orient(ax[i], ay[i], bx[i], by[i], bx[j], by[j])
        o3 = orient(ax[j], ay[j], bx[j], by[j], ax[i], ay[i])
        o4 = orient(ax[j], ay[j], bx[j], by[j], bx[i], by[i])
        meet = (o1 * o2 <= 0) & (o3 * o4 <= 0)
        collinear = (o1 == 0) & (o2 == 0)
        # Collinear segments meet only where their extents overlap.
        overlap = (
            (np.maximum(ax[i], bx[i]) >= np.minimum(ax[j], bx[j]))
            & (np.maximum(ax[j], bx[j]) >= np.minimum(ax[i], bx[i]))
            & (np.maximum(ay[i], by[i]) >= np.minimum(ay[j], by[j]))
            & (np.maximum(ay[j], by[j]) >= np.minimum(ay[i], by[i]))
        )
        meet &= ~collinear | overlap
        # Each pair once, neighbours (which share a point) excluded.
        later = j[None, :] > i + 1
        not_wrap = ~((i == 0) & (j[None, :] == n - 1))
        hits = np.argwhere(meet & later & not_wrap)
        if len(hits):
            r, c = hits[0]
            return int(lo + r), int(c)
    return None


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
