"""Draws the bundled tracks into python/vorne/race/tracks/*.csv.

Each centreline is a closed centripetal Catmull-Rom spline through a few hand
placed waypoints (or, for the oval, straights and half circles), resampled to
points about 0.25 m apart. Run again only to change a track; the files are
what the package ships.
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from vorne.race.track import Track  # noqa: E402

OUT = ROOT / "python" / "vorne" / "race" / "tracks"
SPACING = 0.25


def resample(points: np.ndarray, spacing: float) -> np.ndarray:
    closed = np.vstack([points, points[:1]])
    seg = np.hypot(*np.diff(closed, axis=0).T)
    s = np.concatenate([[0.0], np.cumsum(seg)])
    count = int(round(s[-1] / spacing))
    target = np.arange(count) * (s[-1] / count)
    return np.stack(
        [np.interp(target, s, closed[:, 0]), np.interp(target, s, closed[:, 1])], axis=1
    )


def catmull_rom(waypoints: list, per_segment: int = 200) -> np.ndarray:
    p = np.asarray(waypoints, dtype=float)
    n = len(p)
    out = []
    for i in range(n):
        p0, p1, p2, p3 = p[(i - 1) % n], p[i], p[(i + 1) % n], p[(i + 2) % n]
        t0 = 0.0
        t1 = t0 + np.linalg.norm(p1 - p0) ** 0.5
        t2 = t1 + np.linalg.norm(p2 - p1) ** 0.5
        t3 = t2 + np.linalg.norm(p3 - p2) ** 0.5
        for t in np.linspace(t1, t2, per_segment, endpoint=False):
            a1 = (t1 - t) / (t1 - t0) * p0 + (t - t0) / (t1 - t0) * p1
            a2 = (t2 - t) / (t2 - t1) * p1 + (t - t1) / (t2 - t1) * p2
            a3 = (t3 - t) / (t3 - t2) * p2 + (t - t2) / (t3 - t2) * p3
            b1 = (t2 - t) / (t2 - t0) * a1 + (t - t0) / (t2 - t0) * a2
            b2 = (t3 - t) / (t3 - t1) * a2 + (t - t1) / (t3 - t1) * a3
            out.append((t2 - t) / (t2 - t1) * b1 + (t - t1) / (t2 - t1) * b2)
    return np.array(out)


def oval() -> np.ndarray:
    straight, radius = 24.0, 8.0
    pts = []
    for x in np.arange(0.0, straight, 0.05):  # bottom straight, left to right
        pts.append((x - straight / 2, -radius))
    for a in np.linspace(-math.pi / 2, math.pi / 2, 400, endpoint=False):
        pts.append((straight / 2 + radius * math.cos(a), radius * math.sin(a)))
    for x in np.arange(0.0, straight, 0.05):
        pts.append((straight / 2 - x, radius))
    for a in np.linspace(math.pi / 2, 3 * math.pi / 2, 400, endpoint=False):
        pts.append((-straight / 2 + radius * math.cos(a), radius * math.sin(a)))
    return np.array(pts)


# A technical circuit: a long start straight, two hairpins, an S-bend chicane
# and a tight infield; about 130 m.
HAIRPINS = [
    (0, 0),
    (14, 0),
    (24, 0),
    (28, 3),
    (27, 7),
    (22, 8),
    (17, 9.5),
    (14, 13),
    (17, 16),
    (23, 16),
    (28, 18),
    (28, 23),
    (23, 24.5),
    (12, 24.5),
    (6, 22),
    (3, 18),
    (6, 14),
    (6, 10),
    (1, 9),
    (-4, 8),
    (-6, 4),
    (-4, 0.5),
]

# A long fast circuit: sweeping bends, one long straight; about 280 m.
SPEEDWAY = [
    (0, 0),
    (30, 0),
    (60, 0),
    (78, 6),
    (84, 20),
    (76, 34),
    (60, 38),
    (48, 46),
    (40, 60),
    (26, 66),
    (10, 60),
    (4, 46),
    (-8, 36),
    (-18, 24),
    (-16, 8),
]


def write(name: str, centre: np.ndarray, half_width: float) -> None:
    pts = resample(centre, SPACING)
    w = np.full(len(pts), half_width)
    track = Track(pts[:, 0], pts[:, 1], w, w, name=name)
    track.to_csv(OUT / f"{name}.csv")
    print(f"{name}: {len(pts)} points, {track.length:.1f} m")


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    write("oval", oval(), 1.5)
    write("hairpins", catmull_rom(HAIRPINS), 1.1)
    write("speedway", catmull_rom(SPEEDWAY), 2.0)


if __name__ == "__main__":
    main()
