"""Occupancy-grid maps as tracks: the map-server YAML and its PNG or PGM image.

``load_map("map.yaml")`` (and ``load_track`` for a ``.yaml`` path) reads the
YAML's ``image``, ``resolution``, ``origin``, ``negate``, ``occupied_thresh``
and ``free_thresh`` (all six required), classifies every cell as the map
server does (occupied above ``occupied_thresh``, free below ``free_thresh``,
unknown between) and makes a ``Track`` of the free space the start lies in:

* The start: the ``start`` argument ``(x, y, yaw)`` in map metres, else the
  YAML's own ``start_pose: [x, y, yaw]`` if it has one, else the free cell
  nearest the map frame's origin (where a recording usually began) in a free
  region of at least a hundredth of the free cells, driven counter-clockwise.
* The drivable region is the free cells 4-connected to the start's, with any
  speck of fewer than ``min_obstacle`` (4) occupied or unknown cells inside it
  taken for the scan's noise and made free (walls too). Its holes
  are the walls it can be driven round: one must be larger than a pillar (the
  infield), and only one (a region round two is two loops, refused). A hole is
  a pillar when its bounding box's diagonal is at most twice the corridor's
  typical width (twice the median clearance on the region's skeleton).
* The centreline is the line midway between the infield's wall and the outer
  one (the zero level of the difference of their distance transforms); a
  pillar counts with the wall it stands nearer to, so the line passes it on
  its wider side. It is smoothed with a periodic spline and resampled every
  ``spacing`` metres (twice the resolution unless given); the widths are the
  distances to the inner and outer walls at each point, less half a cell (the
  wall lies on the cells' boundary).
* The walls are every boundary of the region, pillars included, traced on the
  cells' edges (marching squares); the range sensor sees them and a car is off
  the track when a corner leaves the free space they enclose.

Anything that stops a map from being a track is one ``ValueError`` line naming
the file and the reason. The image's size is read from its header and checked
before it is decoded (at most ``max_pixels`` cells), so a header claiming a
huge image or a compression bomb costs neither memory nor time.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from vorne._optional import require

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]
PathLike = Union[str, "os.PathLike[str]"]

#: Cells an image may have at most unless ``max_pixels`` says otherwise (4096 x 4096): the
#: extraction keeps a few arrays of doubles per cell.
MAX_PIXELS = 4096 * 4096

#: Occupied specks of fewer cells than this inside the free space are taken for noise and made free.
MIN_OBSTACLE = 4

#: The YAML keys every map must have.
REQUIRED_KEYS = ("image", "resolution", "origin", "negate", "occupied_thresh", "free_thresh")

_PURPOSE = "reading an occupancy-grid map"


@dataclass(frozen=True)
class OccupancyMap:
    """A map as read: each cell's class and where the grid lies."""

    source: str  #: the YAML's path, for messages
    free: BoolArray  #: (rows, columns), row 0 the image's top row
    resolution: float  #: cell size [m]
    origin: Tuple[
        float, float, float
    ]  #: the bottom-left cell's corner (x, y) [m] and the grid's yaw [rad]
    start_pose: Optional[Tuple[float, float, float]]  #: the YAML's ``start_pose``, if any

    def to_world(self, rows: FloatArray, cols: FloatArray) -> Tuple[FloatArray, FloatArray]:
        """Map coordinates of fractional cell indices (a cell's centre at whole indices)."""
        height = self.free.shape[0]
        u = (cols + 0.5) * self.resolution
        v = (height - rows - 0.5) * self.resolution
        ox, oy, yaw = self.origin
        c, s = math.cos(yaw), math.sin(yaw)
        return ox + c * u - s * v, oy + s * u + c * v

    def to_cell(self, x: float, y: float) -> Tuple[float, float]:
        """Fractional (row, column) of a map point."""
        ox, oy, yaw = self.origin
        c, s = math.cos(yaw), math.sin(yaw)
        u = c * (x - ox) + s * (y - oy)
        v = -s * (x - ox) + c * (y - oy)
        height = self.free.shape[0]
        return height - v / self.resolution - 0.5, u / self.resolution - 0.5


def _number(source: str, data: Dict[str, Any], key: str) -> float:
    value = data[key]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"{source}: {key} must be a number, got {value!r}")
    if not math.isfinite(value):
        raise ValueError(f"{source}: {key} must be finite, got {value!r}")
    return float(value)


def _pose(source: str, key: str, value: Any) -> Tuple[float, float, float]:
    if (
        not isinstance(value, (list, tuple))
        or len(value) != 3
        or not all(
            isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)
            for v in value
        )
    ):
        raise ValueError(f"{source}: {key} must be three finite numbers [x, y, yaw], got {value!r}")
    return float(value[0]), float(value[1]), float(value[2])


def read_map(path: PathLike, *, max_pixels: int = MAX_PIXELS) -> OccupancyMap:
    """Read a map-server YAML and its image into free cells (no track made yet)."""
    yaml = require("yaml", _PURPOSE)
    file = Path(path)
    source = str(file)
    try:
        text = file.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise ValueError(f"{source}: no such map file") from None
    except UnicodeDecodeError:
        raise ValueError(f"{source}: not a map YAML (not UTF-8 text)") from None
    except OSError as error:
        raise ValueError(f"{source}: cannot be read ({error.strerror or error})") from None
    try:
        data = yaml.safe_load(text)
    except yaml.YAMLError as error:
        first = str(error).splitlines()[0] if str(error) else type(error).__name__
        raise ValueError(f"{source}: not valid YAML: {first}") from None
    if not isinstance(data, dict):
        raise ValueError(f"{source}: not a map YAML (expected the keys {', '.join(REQUIRED_KEYS)})")
    missing = [key for key in REQUIRED_KEYS if key not in data]
    if missing:
        raise ValueError(
            f"{source}: missing key {missing[0]!r} (a map needs {', '.join(REQUIRED_KEYS)})"
        )
    resolution = _number(source, data, "resolution")
    if not resolution > 0:
        raise ValueError(f"{source}: resolution must be positive, got {resolution!r}")
    origin = _pose(source, "origin", data["origin"])
    negate = data["negate"]
    if negate not in (0, 1) or isinstance(negate, float):
        raise ValueError(f"{source}: negate must be 0 or 1, got {negate!r}")
    occupied = _number(source, data, "occupied_thresh")
    free = _number(source, data, "free_thresh")
    if not 0.0 <= free < occupied <= 1.0:
        raise ValueError(
            f"{source}: thresholds must satisfy 0 <= free_thresh < occupied_thresh <= 1, "
            f"got free_thresh {free!r}, occupied_thresh {occupied!r}"
        )
    start = _pose(source, "start_pose", data["start_pose"]) if "start_pose" in data else None
    if not isinstance(data["image"], str) or not data["image"]:
        raise ValueError(f"{source}: image must be a file name, got {data['image']!r}")
    image_path = file.parent / data["image"]
    grey = _read_image(source, image_path, max_pixels)
    # The map server's occupancy: dark is occupied unless negated.
    p = grey.astype(np.float64) / 255.0 if negate else (255.0 - grey.astype(np.float64)) / 255.0
    return OccupancyMap(source, p < free, resolution, origin, start)


class _Refused(ValueError):
    """A map refused by our own checks (told apart from what the decoder raises)."""


def _read_image(source: str, image_path: Path, max_pixels: int) -> npt.NDArray[np.uint8]:
    image_module = require("PIL.Image", _PURPOSE)
    where = f"{source}: image {image_path.name}"
    if not image_path.is_file():
        raise ValueError(f"{where}: no such file")
    try:
        with image_module.open(image_path) as image:
            if image.format not in ("PNG", "PPM"):
                raise _Refused(
                    f"{where}: a {image.format or 'unknown'} image; a map's image is PNG or PGM"
                )
            width, height = image.size
            # The header's size, checked before a byte of pixels is decoded.
            if width * height > max_pixels:
                raise _Refused(
                    f"{where}: {width} x {height} cells, more than the {max_pixels} allowed "
                    "(max_pixels)"
                )
            if width < 3 or height < 3:
                raise _Refused(f"{where}: {width} x {height} cells, too small for a track")
            if image.mode in ("LA", "RGBA", "PA"):
                image = image.convert("RGBA").convert("L")  # alpha is not occupancy
            elif image.mode != "L":
                image = image.convert("L")
            return np.asarray(image, dtype=np.uint8)
    except _Refused as error:
        raise ValueError(str(error)) from None
    except image_module.DecompressionBombError as error:
        # The decoder's own limit, met on opening (a header claiming billions of cells).
        raise ValueError(f"{where}: refused before decoding: {error}") from None
    except image_module.UnidentifiedImageError:
        raise ValueError(f"{where}: not a PNG or PGM image") from None
    except (OSError, SyntaxError, EOFError, ValueError) as error:
        raise ValueError(f"{where}: not a PNG or PGM image that decodes ({error})") from None


@dataclass(frozen=True)
class MapTrackParts:
    """What a map gives a track: the centreline, its widths and the walls, in map metres."""

    x: FloatArray
    y: FloatArray
    w_right: FloatArray
    w_left: FloatArray
    walls: List[FloatArray]  #: closed polylines, each (m, 2)
    clearance: (
        FloatArray  #: each centreline point's distance to the nearest wall (distance transform) [m]
    )


def _start_cell(grid: OccupancyMap, start: Optional[Tuple[float, float, float]]) -> Tuple[int, int]:
    rows, cols = grid.free.shape
    if start is not None:
        r, c = grid.to_cell(start[0], start[1])
        ri, ci = int(math.floor(r + 0.5)), int(math.floor(c + 0.5))
        if not (0 <= ri < rows and 0 <= ci < cols):
            raise ValueError(
                f"{grid.source}: the start ({start[0]!r}, {start[1]!r}) lies outside the map"
            )
        if not grid.free[ri, ci]:
            raise ValueError(
                f"{grid.source}: the start ({start[0]!r}, {start[1]!r}) is not in free space"
            )
        return ri, ci
    ndimage = require("scipy.ndimage", _PURPOSE)
    labels, count = ndimage.label(grid.free)
    if count == 0:
        raise ValueError(f"{grid.source}: the map has no free cells")
    # Free specks (a scan's noise beyond the walls) are no start: only regions of at least a
    # hundredth of the free cells are.
    area = np.bincount(labels.ravel(), minlength=count + 1)
    area[0] = 0
    free_r, free_c = np.nonzero(area[labels] >= 0.01 * area.sum())
    r0, c0 = grid.to_cell(0.0, 0.0)
    k = int(np.argmin((free_r - r0) ** 2 + (free_c - c0) ** 2))
    return int(free_r[k]), int(free_c[k])


def extract(
    grid: OccupancyMap,
    start: Optional[Tuple[float, float, float]] = None,
    *,
    spacing: Optional[float] = None,
    min_obstacle: int = MIN_OBSTACLE,
) -> MapTrackParts:
    """The centreline, widths and walls of the loop the start lies on (see the module's note)."""
    ndimage = require("scipy.ndimage", _PURPOSE)
    measure = require("skimage.measure", _PURPOSE)
    morphology = require("skimage.morphology", _PURPOSE)
    source = grid.source
    start = start if start is not None else grid.start_pose
    r0, c0 = _start_cell(grid, start)
    # One cell of not-free round the map: a region reaching the image's edge is closed there.
    free = np.pad(grid.free, 1, constant_values=False)
    r0, c0 = r0 + 1, c0 + 1
    labels, _ = ndimage.label(free)
    region = labels == labels[r0, c0]
    del labels
    # The rest, 8-connected (the complement of a 4-connected region): the part touching the
    # border is outside, every other part a hole.
    rest, count = ndimage.label(~region, structure=np.ones((3, 3), dtype=bool))
    outside = int(rest[0, 0])
    if min_obstacle > 1:
        # Specks of a few occupied cells inside the free space are the scan's noise, not walls:
        # they would bend the centreline round each one. They become free space.
        area = np.bincount(rest.ravel(), minlength=count + 1)
        specks = [k for k in range(1, count + 1) if k != outside and area[k] < min_obstacle]
        if specks:
            speck = np.isin(rest, specks)
            region |= speck
            rest[speck] = 0
            del speck
    clearance = ndimage.distance_transform_edt(region)
    skeleton = morphology.skeletonize(region)
    typical = 2.0 * float(np.median(clearance[skeleton])) if skeleton.any() else 1.0
    del skeleton
    boxes = ndimage.find_objects(rest, max_label=count)
    holes = [k for k in range(1, count + 1) if k != outside and boxes[k - 1] is not None]
    sizes = {
        k: math.hypot(
            boxes[k - 1][0].stop - boxes[k - 1][0].start,
            boxes[k - 1][1].stop - boxes[k - 1][1].start,
        )
        for k in holes
    }
    loops = [k for k in holes if sizes[k] > 2.0 * typical]
    where = f"the free space around the start (cell row {r0 - 1}, column {c0 - 1})"
    if not loops:
        raise ValueError(
            f"{source}: {where} forms no closed loop: no wall in it is larger than a pillar "
            "to drive round"
        )
    if len(loops) > 1:
        raise ValueError(
            f"{source}: {where} forms {len(loops)} loops (walls larger than a pillar to drive "
            "round); a track is one loop: close all but one, or pass a start on another map"
        )
    infield = rest == loops[0]
    outer = ~region & ~infield
    d_inner = ndimage.distance_transform_edt(~infield)
    d_outer = ndimage.distance_transform_edt(~outer)
    pillars = [k for k in holes if k != loops[0]]
    if pillars:
        # A pillar joins the wall it stands nearer to: the line then passes it on its wider side.
        index = np.array(pillars)
        to_inner = np.asarray(ndimage.minimum(d_inner, rest, index))
        to_outer = np.asarray(ndimage.minimum(d_outer, rest, index))
        inner_side = index[to_inner < to_outer]
        if len(inner_side):
            joined = infield | np.isin(rest, inner_side)
            d_inner = ndimage.distance_transform_edt(~joined)
            d_outer = ndimage.distance_transform_edt(~(outer & ~joined))
    del rest, outer
    contours = [
        c
        for c in measure.find_contours(d_inner - d_outer, 0.0)
        if len(c) > 3 and np.array_equal(c[0], c[-1])
    ]
    if not contours:
        raise ValueError(
            f"{source}: {where}: no line midway between its walls closes round the infield"
        )
    middle = max(contours, key=len)[:-1]
    rows, cols = _smooth_loop(middle, (spacing / grid.resolution) if spacing else 2.0)
    # The widths: distance to each side's wall, less the half cell between a wall cell's centre and
    # its edge.
    at = np.vstack([rows, cols])
    inner = ndimage.map_coordinates(d_inner, at, order=1) - 0.5
    outer_w = ndimage.map_coordinates(d_outer, at, order=1) - 0.5
    room = ndimage.map_coordinates(clearance, at, order=1) - 0.5
    if not (room > 0).all():
        k = int(np.argmin(room))
        raise ValueError(
            f"{source}: the smoothed centreline leaves the free space near point {k}; "
            "pass a smaller spacing"
        )
    x, y = grid.to_world(rows - 1.0, cols - 1.0)
    # Counter-clockwise (infield to the left) unless the start's heading says otherwise.
    signed_area = 0.5 * float(np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y))
    ccw = signed_area > 0
    if start is not None:
        sx, sy = grid.to_world(np.array([r0 - 1.0]), np.array([c0 - 1.0]))
        k = int(np.argmin((x - sx[0]) ** 2 + (y - sy[0]) ** 2))
        tx, ty = x[(k + 1) % len(x)] - x[k], y[(k + 1) % len(y)] - y[k]
        forward = tx * math.cos(start[2]) + ty * math.sin(start[2]) >= 0
        reverse = not forward
    else:
        reverse = not ccw
    w_left, w_right = (inner, outer_w) if ccw else (outer_w, inner)
    if reverse:
        x, y, w_left, w_right, room = x[::-1], y[::-1], w_right[::-1], w_left[::-1], room[::-1]
    # The point nearest the start is the start line.
    sx, sy = grid.to_world(np.array([r0 - 1.0]), np.array([c0 - 1.0]))
    k = int(np.argmin((x - sx[0]) ** 2 + (y - sy[0]) ** 2))
    x, y, w_left, w_right, room = (np.roll(v, -k) for v in (x, y, w_left, w_right, room))
    res = grid.resolution
    walls = _walls(grid, region, measure)
    return MapTrackParts(
        np.ascontiguousarray(x),
        np.ascontiguousarray(y),
        np.ascontiguousarray(w_right * res),
        np.ascontiguousarray(w_left * res),
        walls,
        np.ascontiguousarray(room * res),
    )


def _smooth_loop(points: FloatArray, spacing: float) -> Tuple[FloatArray, FloatArray]:
    """A closed pixel line smoothed by a periodic spline (residual about a third of a cell per
    point),
    resampled at equal arc length every ``spacing`` cells."""
    from vorne.race.track_mending import periodic_spline_resample

    rows, cols = periodic_spline_resample(points[:, 0], points[:, 1], spacing, noise=0.35)
    return rows, cols


def _walls(grid: OccupancyMap, region: BoolArray, measure: Any) -> List[FloatArray]:
    """The region's boundaries as closed polylines in map metres, straight runs merged."""
    walls: List[FloatArray] = []
    for contour in measure.find_contours(region.astype(np.float64), 0.5, fully_connected="low"):
        if len(contour) < 4:
            continue
        # Points on a straight run of cell edges add nothing; keep corners only (a tenth of a cell).
        simple = measure.approximate_polygon(contour, tolerance=0.1)[:-1]
        if len(simple) < 3:
            continue
        x, y = grid.to_world(simple[:, 0] - 1.0, simple[:, 1] - 1.0)
        keep = np.ones(len(x), dtype=bool)
        keep[1:] = (np.diff(x) != 0) | (np.diff(y) != 0)
        pts = np.stack([x[keep], y[keep]], axis=1)
        if len(pts) >= 3:
            walls.append(np.ascontiguousarray(pts))
    return walls


def map_track_parts(
    path: PathLike,
    start: Optional[Sequence[float]] = None,
    *,
    spacing: Optional[float] = None,
    max_pixels: int = MAX_PIXELS,
    min_obstacle: int = MIN_OBSTACLE,
) -> MapTrackParts:
    """Read a map and extract its track's parts (``load_map`` makes the ``Track``)."""
    grid = read_map(path, max_pixels=max_pixels)
    pose = _pose(grid.source, "start", list(start)) if start is not None else None
    if spacing is not None and not (math.isfinite(spacing) and spacing > 0):
        raise ValueError(f"{grid.source}: spacing must be positive, got {spacing!r}")
    if isinstance(min_obstacle, bool) or not isinstance(min_obstacle, int) or min_obstacle < 0:
        raise ValueError(
            f"{grid.source}: min_obstacle must be a whole number of cells, got {min_obstacle!r}"
        )
    return extract(grid, pose, spacing=spacing, min_obstacle=min_obstacle)
