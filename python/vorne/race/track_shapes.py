"""Generated test tracks: closed centrelines with corners tighter than the half-width.

Real 1:10 tracks have corners whose centreline radius (0.6-1.0 m) is below the
half-width (about 1.1 m), so the inside edge folds: normals from neighbouring
points cross before they reach it. These shapes reproduce that on purpose, for
the raceline, the controllers and the lap judge to be tested against.

Every shape is drawn as a chain of straights and circular arcs (a "turtle"
path), so each corner's radius is exactly what was asked for. The heading
closes by construction (the turns sum to one full turn); the position closes
by lengthening two of the straights, solved as a 2x2 linear system, so no
corner is distorted. Shapes taking a ``seed`` perturb their straights and
corner radii with ``numpy.random.default_rng(seed)``: the same seed gives the
same points on every machine.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from vorne.race.track import Track

FloatArray = npt.NDArray[np.float64]

#: Half-width of the generated tracks: 2.2 m wide, as on the published 1:10 tracks.
HALF_WIDTH = 1.1
#: Distance between centreline points, as on the bundled tracks.
SPACING = 0.1


@dataclass(frozen=True)
class Piece:
    """One piece of a turtle path.

    ``length`` is the arc length along the centreline (m); ``turn`` the heading
    change over the piece (rad, positive to the left), zero for a straight. A
    curved piece has radius ``length / abs(turn)``.
    """

    length: float
    turn: float = 0.0


def straight(length: float) -> Piece:
    """A straight of ``length`` metres."""
    return Piece(length, 0.0)


def arc(radius: float, degrees: float) -> Piece:
    """A circular arc of centreline ``radius`` turning ``degrees`` (positive left)."""
    if not (math.isfinite(radius) and radius > 0):
        raise ValueError(f"arc: radius must be positive, got {radius}")
    turn = math.radians(degrees)
    return Piece(radius * abs(turn), turn)


def _end_point(pieces: Sequence[Piece]) -> Tuple[float, float, float]:
    x = y = heading = 0.0
    for piece in pieces:
        if piece.turn == 0.0:
            x += piece.length * math.cos(heading)
            y += piece.length * math.sin(heading)
        else:
            r = piece.length / piece.turn  # signed radius
            x += r * (math.sin(heading + piece.turn) - math.sin(heading))
            y -= r * (math.cos(heading + piece.turn) - math.cos(heading))
        heading += piece.turn
    return x, y, heading


def close_path(pieces: Sequence[Piece], adjust: Tuple[int, int]) -> List[Piece]:
    """The pieces with the two straights at indices ``adjust`` lengthened so the path closes.

    The turns must already sum to one full turn (either sign). Raises
    ``ValueError`` if they do not, if the two straights are parallel (they
    cannot close both coordinates) or if a straight would need a length below
    0.2 m.
    """
    total = sum(p.turn for p in pieces)
    if abs(abs(total) - 2.0 * math.pi) > 1e-9:
        raise ValueError(
            f"close_path: the turns sum to {math.degrees(total):.6f} degrees, not +-360"
        )
    out = list(pieces)
    headings = np.cumsum([0.0] + [p.turn for p in pieces])[:-1]
    for i in adjust:
        if out[i].turn != 0.0:
            raise ValueError(f"close_path: piece {i} is not a straight")
    a, b = adjust
    matrix = np.array(
        [
            [math.cos(headings[a]), math.cos(headings[b])],
            [math.sin(headings[a]), math.sin(headings[b])],
        ]
    )
    if abs(np.linalg.det(matrix)) < 1e-6:
        raise ValueError(
            f"close_path: straights {a} and {b} are parallel and cannot close the path"
        )
    x, y, _ = _end_point(out)
    delta = np.linalg.solve(matrix, [-x, -y])
    for i, d in zip(adjust, delta):
        length = out[i].length + float(d)
        if length < 0.2:
            raise ValueError(
                f"close_path: straight {i} would need length {length:.3f} m to close the path"
            )
        out[i] = Piece(length, 0.0)
    return out


def sample_path(pieces: Sequence[Piece], spacing: float = SPACING) -> Tuple[FloatArray, FloatArray]:
    """Points every ``spacing`` metres (evenly, to divide the length) along a closed path.

    The last point before the start is dropped; the track closes by itself.
    """
    lengths = np.array([p.length for p in pieces])
    total = float(lengths.sum())
    count = max(8, int(round(total / spacing)))
    s = np.arange(count) * (total / count)
    starts = np.concatenate(([0.0], np.cumsum(lengths)[:-1]))
    x0 = np.zeros(len(pieces))
    y0 = np.zeros(len(pieces))
    h0 = np.zeros(len(pieces))
    for i in range(1, len(pieces)):
        x0[i], y0[i], h0[i] = _end_point(pieces[:i])
    k = np.clip(np.searchsorted(starts, s, side="right") - 1, 0, len(pieces) - 1)
    u = s - starts[k]
    turn = np.array([p.turn for p in pieces])[k]
    length = lengths[k]
    heading = h0[k]
    curv = turn / length
    bent = curv != 0.0
    x = x0[k] + u * np.cos(heading)
    y = y0[k] + u * np.sin(heading)
    r = np.where(bent, 1.0 / np.where(bent, curv, 1.0), 0.0)
    phi = heading + curv * u
    x = np.where(bent, x0[k] + r * (np.sin(phi) - np.sin(heading)), x)
    y = np.where(bent, y0[k] - r * (np.cos(phi) - np.cos(heading)), y)
    return x, y


def track_from_pieces(
    pieces: Sequence[Piece], name: str, *, half_width: float = HALF_WIDTH, spacing: float = SPACING
) -> Track:
    """A track of constant ``half_width`` along a closed path of pieces."""
    x, y = sample_path(pieces, spacing)
    w = np.full(len(x), float(half_width))
    return Track(x, y, w, w, name=name)


def _jitter(rng: Optional[np.random.Generator], value: float, spread: float) -> float:
    """``value`` scaled by a factor uniform in [1 - spread, 1 + spread] (unchanged without a
    generator)."""
    if rng is None:
        return value
    return value * float(rng.uniform(1.0 - spread, 1.0 + spread))


def _rng(seed: Optional[int]) -> Optional[np.random.Generator]:
    return None if seed is None else np.random.default_rng(seed)


def tight_corner(
    radius: float = 0.8, *, seed: Optional[int] = None, half_width: float = HALF_WIDTH
) -> Track:
    """A rounded rectangle, about 70 m, with one 90-degree corner of centreline ``radius``.

    The other three corners are wide (3 m); with ``radius`` below the half-width
    the inside edge of the tight corner folds.
    """
    rng = _rng(seed)
    wide = _jitter(rng, 3.0, 0.15)
    pieces = [
        straight(_jitter(rng, 18.0, 0.1)),
        arc(wide, 90),
        straight(_jitter(rng, 8.0, 0.1)),
        arc(wide, 90),
        straight(18.0),
        arc(radius, 90),
        straight(8.0),
        arc(wide, 90),
    ]
    return track_from_pieces(
        close_path(pieces, (4, 6)), f"tight_corner_r{radius:g}", half_width=half_width
    )


def chicane(
    radius: float = 0.9, *, seed: Optional[int] = None, half_width: float = HALF_WIDTH
) -> Track:
    """An oval, about 62 m, whose back straight carries a left-right-right-left chicane.

    The chicane's four 45-degree corners have centreline ``radius``, below the
    half-width, with short straights between them so the car must change
    direction quickly.
    """
    rng = _rng(seed)
    end = _jitter(rng, 4.0, 0.15)
    link = _jitter(rng, 1.5, 0.3)
    pieces = [
        straight(_jitter(rng, 22.0, 0.1)),
        arc(end, 180),
        straight(6.0),
        arc(radius, 45),
        straight(link),
        arc(radius, -45),
        straight(1.0),
        arc(radius, -45),
        straight(link),
        arc(radius, 45),
        straight(6.0),
        arc(end, 180),
    ]
    # The chicane moves the back straight sideways: the front straight closes x
    # and the chicane's first link, which runs across, closes y.
    return track_from_pieces(
        close_path(pieces, (0, 4)), f"chicane_r{radius:g}", half_width=half_width
    )


def hairpins(
    radius: float = 0.7, *, seed: Optional[int] = None, half_width: float = HALF_WIDTH
) -> Track:
    """Two straights joined by hairpins of centreline ``radius``, 55 to 65 m.

    The first hairpin turns 110 degrees on the tight radius, the second is a
    double apex (two 55-degree turns on the tight radius with a straight
    between); each is entered and left through a 35-degree kink (3 m radius)
    the same way, so the legs meet the hairpin in a V and run apart from it,
    as they do on real tracks, instead of lying side by side with their edges
    overlapping.
    """
    rng = _rng(seed)
    kink = _jitter(rng, 3.0, 0.15)
    bend = 35.0
    second = _jitter(rng, radius, 0.1)
    pieces = [
        straight(_jitter(rng, 24.0, 0.1)),
        arc(kink, bend),
        straight(3.0),
        arc(radius, 180 - 2 * bend),
        straight(3.0),
        arc(kink, bend),
        straight(_jitter(rng, 20.0, 0.1)),
        arc(kink, bend),
        arc(second, 90 - bend),
        straight(2.0),
        arc(second, 90 - bend),
        arc(kink, bend),
    ]
    # The first straight closes x; the double apex's middle straight, which runs across, closes y.
    return track_from_pieces(
        close_path(pieces, (0, 9)), f"hairpins_r{radius:g}", half_width=half_width
    )


def rounded_polygon(vertices: Sequence[Tuple[float, float]], radii: Sequence[float]) -> List[Piece]:
    """The closed path around a polygon with each corner rounded to its radius.

    Corner ``i`` is an arc of centreline ``radii[i]`` tangent to the edges into
    and out of ``vertices[i]``; the path starts at the end of corner 0's arc.
    It closes by construction. Raises ``ValueError`` naming the edge when two
    corners' arcs do not fit on the edge between them.
    """
    pts = np.asarray(vertices, dtype=np.float64)
    n = len(pts)
    if n < 3 or len(radii) != n:
        raise ValueError(
            f"rounded_polygon: needs three or more vertices and one radius each, got {n} and "
            f"{len(radii)}"
        )
    edges = np.roll(pts, -1, axis=0) - pts
    lengths = np.hypot(edges[:, 0], edges[:, 1])
    headings = np.arctan2(edges[:, 1], edges[:, 0])
    turns = np.array(
        [math.remainder(headings[i] - headings[i - 1], 2.0 * math.pi) for i in range(n)]
    )
    tangents = np.array([r * math.tan(abs(a) / 2.0) for r, a in zip(radii, turns)])
    pieces: List[Piece] = []
    for i in range(n):
        run = lengths[i] - tangents[i] - tangents[(i + 1) % n]
        if run < 0.0:
            raise ValueError(
                f"rounded_polygon: the corners at vertices {i} and {(i + 1) % n} do not fit on the "
                f"{lengths[i]:.3f} m edge between them"
            )
        pieces.append(straight(float(run)))
        nxt = (i + 1) % n
        pieces.append(Piece(float(radii[nxt] * abs(turns[nxt])), float(turns[nxt])))
    return pieces


def _jitter_points(
    rng: Optional[np.random.Generator], vertices: Sequence[Tuple[float, float]], spread: float
) -> List[Tuple[float, float]]:
    """``vertices`` each moved by up to ``spread`` metres in x and y (unchanged without a
    generator)."""
    if rng is None:
        return list(vertices)
    return [
        (x + float(rng.uniform(-spread, spread)), y + float(rng.uniform(-spread, spread)))
        for x, y in vertices
    ]


def spielberg_like(*, seed: Optional[int] = None, half_width: float = HALF_WIDTH) -> Track:
    """A layout in the manner of the Spielberg 1:10 track, about 72 m, driven counter-clockwise.

    A long start straight, a climb to a 0.65 m hairpin, a long back straight,
    a 0.9 m corner, a fast sweeper the other way and two more corners (0.8 and
    1.2 m) onto the start straight.
    """
    rng = _rng(seed)
    vertices = _jitter_points(
        rng,
        [(0.0, 0.0), (22.0, 0.0), (24.0, 10.0), (8.0, 4.0), (4.0, 9.0), (-3.0, 7.0), (-5.0, 1.0)],
        0.4,
    )
    radii = [1.2, 2.0, 0.65, 0.9, 2.5, 0.8, 1.2]
    return track_from_pieces(
        rounded_polygon(vertices, radii), "spielberg_like", half_width=half_width
    )


def silverstone_like(*, seed: Optional[int] = None, half_width: float = HALF_WIDTH) -> Track:
    """A layout in the manner of the Silverstone 1:10 track, about 100 m, driven clockwise.

    A fast first corner, a 0.75 m corner, esses changing direction at 1.6-2 m,
    a long straight into a 0.9 m corner, and a 0.6 m corner before the start.
    """
    rng = _rng(seed)
    vertices = _jitter_points(
        rng,
        [
            (0.0, 0.0),
            (15.0, 0.0),
            (20.0, -6.0),
            (14.0, -14.0),
            (20.0, -20.0),
            (14.0, -26.0),
            (-6.0, -24.0),
            (-10.0, -18.0),
            (-4.0, -10.0),
            (-8.0, -4.0),
        ],
        0.4,
    )
    radii = [1.0, 2.5, 0.75, 2.0, 1.8, 1.6, 0.9, 1.5, 0.6, 2.0]
    return track_from_pieces(
        rounded_polygon(vertices, radii), "silverstone_like", half_width=half_width
    )


def tight_tracks(seed: int = 0) -> Dict[str, Track]:
    """The generated test tracks by name, all 2.2 m wide with corners tighter than 1.1 m."""
    return {
        "tight_corner": tight_corner(0.6, seed=seed),
        "chicane": chicane(0.9, seed=seed),
        "hairpins": hairpins(0.7, seed=seed),
        "spielberg_like": spielberg_like(seed=seed),
        "silverstone_like": silverstone_like(seed=seed),
    }
