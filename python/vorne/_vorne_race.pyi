"""
The native racing layer: track geometry, judging of cars and a range sensor. Use vorne.Track and vorne.race rather than this module directly; docs/racing-native.md describes it.
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['RangeSensor', 'TrackGeometry', 'Workers', 'check_centreline', 'contacts', 'footprint_corners', 'rectangles_touch', 'update_laps']
class Workers:
    """
    A pool of threads the batched calls can share.
    """
    def __init__(self, threads: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        threads in [1, 256]: the calling thread and threads - 1 more.
        """
    @property
    def threads(self) -> int:
        ...
class TrackGeometry:
    """
    A closed centreline with right and left widths, and its spatial indexes.
    """
    def __init__(self, x: numpy.typing.ArrayLike, y: numpy.typing.ArrayLike, w_right: numpy.typing.ArrayLike, w_left: numpy.typing.ArrayLike, walls: collections.abc.Sequence[numpy.typing.ArrayLike] | None = None) -> None:
        ...
    def inside_at(self, d: numpy.typing.ArrayLike, segment: numpy.typing.ArrayLike, fraction: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.bool]:
        """
        Whether each projected point lies on the track, (n,) bool.
        """
    def inside_walls(self, x: numpy.typing.ArrayLike, y: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.bool]:
        """
        Whether each point lies within the walls' free space (by the widths for a track without walls), (n,) bool.
        """
    def place(self, x: numpy.typing.ArrayLike, y: numpy.typing.ArrayLike, yaw: numpy.typing.ArrayLike, front: numpy.typing.ArrayLike, rear: numpy.typing.ArrayLike, half_width: numpy.typing.ArrayLike, hint: numpy.typing.ArrayLike | None = None, workers: Workers | None = None) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.bool]]:
        """
        Per car: (s, d, segment, fraction, heading_error, cos, sin, corners, off_track).
        """
    def project(self, x: numpy.typing.ArrayLike, y: numpy.typing.ArrayLike, hint: numpy.typing.ArrayLike | None = None, workers: Workers | None = None) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64]]:
        """
        Frenet coordinates of points: (s, d, segment, fraction), each (n,).
        """
    @property
    def bisectors(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def count(self) -> int:
        ...
    @property
    def has_walls(self) -> bool:
        ...
    @property
    def heading(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def left_edge(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def length(self) -> float:
        ...
    @property
    def min_width(self) -> float:
        ...
    @property
    def normals(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def right_edge(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def s0(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def segment_length(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def w_left(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def w_right(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def walls(self) -> list[numpy.typing.NDArray[numpy.float64]]:
        """
        The walls as closed polylines, each (m, 2); empty for a track without walls.
        """
    @property
    def x(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def y(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
class RangeSensor:
    """
    A planar range sensor on each car.
    """
    def __init__(self, track: TrackGeometry, beams: typing.SupportsInt | typing.SupportsIndex, fov: typing.SupportsFloat | typing.SupportsIndex, max_range: typing.SupportsFloat | typing.SupportsIndex, mount_x: typing.SupportsFloat | typing.SupportsIndex = 0.0, mount_y: typing.SupportsFloat | typing.SupportsIndex = 0.0, mount_yaw: typing.SupportsFloat | typing.SupportsIndex = 0.0, noise_std: typing.SupportsFloat | typing.SupportsIndex = 0.0, dropout: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        ...
    def scan(self, x: numpy.typing.ArrayLike, y: numpy.typing.ArrayLike, yaw: numpy.typing.ArrayLike, corners: numpy.typing.ArrayLike | None = None, group: numpy.typing.ArrayLike | None = None, seed: numpy.typing.ArrayLike | None = None, scan_index: numpy.typing.ArrayLike | None = None, workers: Workers | None = None, *, out: numpy.typing.NDArray[numpy.float64] | None = None, observed: bool = False) -> numpy.typing.NDArray[numpy.float64]:
        """
        Readings of every car's sensor: (n, beams). With out, an (n, beams) float64 array (or a block of columns of one) that overlaps no input, they are written into it, which is returned. With observed, as the environments observe them: a NaN (a non-finite pose) reads 0 and a zero reads +0.
        """
    @property
    def angles(self) -> numpy.typing.NDArray[numpy.float64]:
        ...
    @property
    def beams(self) -> int:
        ...
    @property
    def dropout(self) -> float:
        ...
    @property
    def fov(self) -> float:
        ...
    @property
    def max_range(self) -> float:
        ...
    @property
    def mount(self) -> tuple[float, float, float]:
        ...
    @property
    def noise_std(self) -> float:
        ...
def check_centreline(x: numpy.typing.ArrayLike, y: numpy.typing.ArrayLike, w_right: numpy.typing.ArrayLike, w_left: numpy.typing.ArrayLike) -> tuple[str, int, int] | None:
    """
    The first fault of a closed centreline as (kind, point, other), or None.
    """
def contacts(corners: numpy.typing.ArrayLike, group: numpy.typing.ArrayLike | None = None) -> tuple[numpy.typing.NDArray[numpy.bool], numpy.typing.NDArray[numpy.int64]]:
    """
    Cars in contact: (hit (n,) bool, pairs (m, 2) int64 ascending).
    """
def footprint_corners(x: numpy.typing.ArrayLike, y: numpy.typing.ArrayLike, cos: numpy.typing.ArrayLike, sin: numpy.typing.ArrayLike, front: numpy.typing.ArrayLike, rear: numpy.typing.ArrayLike, half_width: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]:
    """
    The (n, 4, 2) corners: front left, front right, rear right, rear left.
    """
def rectangles_touch(a: numpy.typing.ArrayLike, b: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.bool]:
    """
    Separating-axis test of (p, 4, 2) corner sets pairwise: (p,) bool.
    """
def update_laps(length: typing.SupportsFloat | typing.SupportsIndex, s_new: numpy.typing.ArrayLike, time_before: numpy.typing.ArrayLike, dt: typing.SupportsFloat | typing.SupportsIndex, s: numpy.typing.NDArray[numpy.float64], position: numpy.typing.NDArray[numpy.float64], next_line: numpy.typing.NDArray[numpy.int64], clock: numpy.typing.NDArray[numpy.float64], laps: numpy.typing.NDArray[numpy.int64], void_line: numpy.typing.NDArray[numpy.int64] | None = None, outside: numpy.typing.ArrayLike | None = None, max_jump: typing.SupportsFloat | typing.SupportsIndex = ...) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
    """
    One step of lap counting, the counters updated in place: (progress, lap_time). With void_line, a step whose s changes by more than max_jump or that ends outside the track voids the laps it touched.
    """
