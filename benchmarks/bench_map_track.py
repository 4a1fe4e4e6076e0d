"""How long a large occupancy-grid map takes to become a track, and how well its centreline and
widths fit the walls.

Draws a ``--size`` x ``--size`` map (0.05 m cells) of a corridor loop with a notch and pillars,
then times ``vorne.load_track`` on it (median of ``--repeat`` runs) beside building the same
centreline as a CSV track, and measures against the map itself:

* clearance: each centreline point's distance to the nearest wall, from a k-d tree over points
  every 1/10 cell along the walls (independent of the distance transform the loader uses);
* widths against the distance transform: the nearer width at each point minus the Euclidean
  distance transform of the free space there, less half a cell (where the wall lies);
* what the walls cost a step: placing 1000 cars (off-track from the walls' inside test) and a
  64-beam scan of 100 cars, beside the same on the centreline track without walls.

    python benchmarks/bench_map_track.py [--size 2000] [--repeat 3]
"""

from __future__ import annotations

import argparse
import resource
import statistics
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw
from scipy import ndimage
from scipy.spatial import cKDTree

import vorne
from vorne.race import RangeSensor, Track
from vorne.race.track_map import read_map
from vorne.race.track_mending import EdgeFoldWarning

RESOLUTION = 0.05


def draw(folder: Path, size: int) -> Path:
    """The benchmark map: a 1.6 m-ish corridor scaled to the image, a V notch and three pillars."""
    metres = size * RESOLUTION
    image = Image.new("L", (size, size), 0)
    d = ImageDraw.Draw(image)

    def px(x: float, y: float) -> tuple[float, float]:
        return x / RESOLUTION, size - y / RESOLUTION

    m, corridor = 0.04 * metres, 0.12 * metres
    d.polygon(
        [px(m, m), px(metres - m, m), px(metres - m, metres - m), px(m, metres - m)], fill=254
    )
    a, b = m + corridor, metres - m - corridor
    mid = metres / 2
    d.polygon(
        [
            px(a, a),
            px(b, a),
            px(b, b),
            px(mid + 0.1 * metres, b),
            px(mid, mid),
            px(mid - 0.1 * metres, b),
            px(a, b),
        ],
        fill=0,
    )
    for cx in (0.3, 0.5, 0.7):
        r = 0.01 * metres
        x, y = cx * metres, m + 0.3 * corridor
        x0, y0 = px(x - r, y + r)
        x1, y1 = px(x + r, y - r)
        d.ellipse([x0, y0, x1, y1], fill=0)
    image.save(folder / "big.png")
    path = folder / "big.yaml"
    path.write_text(
        f"image: big.png\nresolution: {RESOLUTION}\norigin: [0.0, 0.0, 0.0]\nnegate: 0\n"
        "occupied_thresh: 0.65\nfree_thresh: 0.196\n",
        encoding="utf-8",
    )
    return path


def timed(call, repeat: int) -> tuple[float, object]:
    times, result = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    warnings.simplefilter("ignore", EdgeFoldWarning)
    with tempfile.TemporaryDirectory() as tmp:
        path = draw(Path(tmp), args.size)
        map_time, track = timed(lambda: vorne.load_track(path), args.repeat)
        assert isinstance(track, Track)
        read_time, grid = timed(lambda: read_map(path), args.repeat)
        csv = track.to_csv(Path(tmp) / "centreline.csv")
        csv_time, _ = timed(lambda: Track.from_csv(csv, folds="ignore"), args.repeat)
    x, y = track.points.T
    plain = Track(x, y, *track.widths.T, folds="ignore")
    rng = np.random.default_rng(0)
    k = rng.integers(0, len(x), 1000)
    normal = track.geometry.bisectors[k]
    lateral = rng.uniform(-1.0, 1.0, 1000) * track.widths[k].min(axis=1)
    cx, cy = x[k] + lateral * normal[:, 0], y[k] + lateral * normal[:, 1]
    yaw = track.geometry.heading[k] + rng.uniform(-0.3, 0.3, 1000)
    size = np.full(1000, 0.2), np.full(1000, 0.2), np.full(1000, 0.15)
    step_cost = {}
    for label, t in (("walls", track), ("widths", plain)):
        place_time, _ = timed(lambda: t.geometry.place(cx, cy, yaw, *size), 20)
        sensor = RangeSensor(t, beams=64, max_range=10.0)
        scan_time, _ = timed(lambda: sensor.scan(cx[:100], cy[:100], yaw[:100]), 20)
        step_cost[label] = (place_time, scan_time)
    # Clearance, independently: wall points every tenth of a cell.
    samples = []
    for wall in track.walls:
        a, e = wall, np.roll(wall, -1, axis=0) - wall
        for k in range(len(a)):
            steps = max(int(np.ceil(np.hypot(*e[k]) / (0.1 * RESOLUTION))), 1)
            t = np.arange(steps) / steps
            samples.append(a[k] + t[:, None] * e[k])
    tree = cKDTree(np.vstack(samples))
    clearance, _ = tree.query(np.stack([x, y], axis=1))
    # The distance transform of the free space at each point (nearest cell, metres), less half a
    # cell.
    edt = ndimage.distance_transform_edt(grid.free) * RESOLUTION
    rows = np.clip(
        np.round(grid.free.shape[0] - y / RESOLUTION - 0.5).astype(int), 0, grid.free.shape[0] - 1
    )
    cols = np.clip(np.round(x / RESOLUTION - 0.5).astype(int), 0, grid.free.shape[1] - 1)
    dt = edt[rows, cols] - 0.5 * RESOLUTION
    nearer = track.widths.min(axis=1)
    print(
        f"map {args.size} x {args.size} cells at {RESOLUTION} m: {track!r}, {len(track.walls)} "
        f"walls, {sum(len(w) for w in track.walls)} wall segments"
    )
    print(
        f"load_track(map): {map_time:.2f} s (reading the image {read_time:.2f} s); the same "
        f"centreline as CSV: {csv_time * 1e3:.1f} ms; ratio {map_time / csv_time:.0f}"
    )
    (pw, sw), (pp, sp) = step_cost["walls"], step_cost["widths"]
    print(
        f"placing 1000 cars: {pw * 1e3:.2f} ms with walls, {pp * 1e3:.2f} ms by widths (ratio "
        f"{pw / pp:.2f}); a 64-beam scan of 100 cars: {sw * 1e3:.2f} ms with walls, "
        f"{sp * 1e3:.2f} ms by widths (ratio {sw / sp:.2f})"
    )
    print(
        "peak resident memory of the process: "
        f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB"
    )
    print(
        f"clearance (k-d tree over the walls): min {clearance.min():.3f} m, median "
        f"{np.median(clearance):.3f} m; inside the walls: {bool(track.inside(x, y).all())}"
    )
    print(
        f"nearer width - clearance: max |.| {np.abs(nearer - clearance).max():.4f} m, "
        f"mean {np.mean(nearer - clearance):+.4f} m"
    )
    print(
        f"nearer width - distance transform: max |.| {np.abs(nearer - dt).max():.4f} m, "
        f"mean {np.mean(nearer - dt):+.4f} m (one cell is {RESOLUTION} m)"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
