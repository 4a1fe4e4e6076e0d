#!/usr/bin/env python3
"""The native racing layer against the numpy code it replaced, side by side in one run.

1. Range scan on the speedway (2 188 edge segments) at 64 and 1080 beams, from
   the centre of gravity, edges only: vorne.race.range_sensor against the
   former numpy scan (every segment with every ray), per car-scan.
2. A 64-beam scan against the physics of one env step: L1 and L2 cars stepped
   by vorne.Batch, per car, at --cars cars.
3. Judging per car-step at --cars cars: placement (s, d, heading error,
   footprint, track limits) with last step's segments as hints, and lap
   counting, against the former numpy placement and LapBook; contacts of the
   same cars in races of 8 against the former all-pairs test, race by race.
4. Track construction (checks, derived arrays, indexes) of a wavy closed
   centreline of 10^4, 10^5 and 10^6 points, and of the former constructor's
   work (its crossing check and arrays) where it finishes in reasonable time.
   Reading a 10^6-point track file is timed beside it.

Every figure is the median of --repeats runs after a warm-up, in CPU time of
this process (so that other load on the machine skews the ratios little); all
of it runs on one thread (the native suite's race_place/.../threads:2 shows a
Workers pool of two). The former code is python/tests/race_reference.py. Run
it pinned, with nothing else running, e.g.
    taskset -c 0,1 python3 benchmarks/bench_race_native.py [--cars 1024] [--repeats 5] [--quick]
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, List, Tuple

import numpy as np

import vorne
from vorne import _vorne_race
from vorne.race import Track, load_track
from vorne.race.judge import place
from vorne.race.laps import LapBook
from vorne.race.range_sensor import RangeSensor

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))
import race_reference as ref  # type: ignore[import-not-found]  # noqa: E402  (the former numpy code)


def median_time(fn: Callable[[], object], repeats: int) -> float:
    """Median CPU time of fn() over repeats runs [s], after one warm-up run."""
    fn()
    times = []
    for _ in range(repeats):
        start = time.process_time()
        fn()
        times.append(time.process_time() - start)
    return statistics.median(times)


def cars_on(track: Track, n: int, seed: int = 0) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Cars spread over the track, within the edges, heading roughly along it."""
    rng = np.random.default_rng(seed)
    k = rng.integers(0, len(track.points), n)
    lateral = rng.uniform(-0.8, 0.8, n) * track.widths[k, 0]
    bis = track.geometry.bisectors
    x = track.points[k, 0] + lateral * bis[k, 0]
    y = track.points[k, 1] + lateral * bis[k, 1]
    yaw = track.geometry.heading[k] + rng.uniform(-0.3, 0.3, n)
    return x, y, yaw


def row(cells: List[str], widths: List[int]) -> str:
    return "  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths)))


def us(seconds: float) -> str:
    return f"{seconds * 1e6:,.3f}"


def scan_section(cars: int, repeats: int, quick: bool) -> float:
    track = load_track("speedway")
    reference = ref.ReferenceTrack(
        track.points[:, 0], track.points[:, 1], track.widths[:, 0], track.widths[:, 1]
    )
    x, y, yaw = cars_on(track, cars)
    c, s = ref.headings(yaw)
    print(
        f"1. Range scan, speedway ({2 * len(track.points)} edge segments), max range 10 m, fov "
        "270 deg [us per car-scan]"
    )
    widths = [6, 10, 12, 8]
    print(row(["beams", "native", "former numpy", "ratio"], widths))
    native_64 = 0.0
    for beams in (64, 1080):
        sensor = RangeSensor(track, beams=beams, fov=1.5 * math.pi, max_range=10.0)
        native = median_time(lambda: sensor.scan(x, y, yaw), repeats) / cars
        few = 2 if quick else (64 if beams == 64 else 8)
        scanner = ref.Scanner(reference, beams, 10.0, 1.5 * math.pi)
        former = (
            median_time(lambda: scanner.scan(x[:few], y[:few], c[:few], s[:few]), repeats) / few
        )
        assert np.array_equal(
            sensor.scan(x[:few], y[:few], yaw[:few]),
            scanner.scan(x[:few], y[:few], c[:few], s[:few]),
        )
        print(row([str(beams), us(native), us(former), f"{former / native:,.0f}x"], widths))
        if beams == 64:
            native_64 = native
    return native_64


def physics_section(cars: int, repeats: int, scan_64: float) -> None:
    print(
        f"\n2. A 64-beam scan against the physics of an env step, {cars} cars through vorne.Batch, "
        "cornering at 5 m/s, dt 0.01 s [us per car]"
    )
    widths = [16, 9, 9, 13]
    print(row(["tier", "physics", "scan", "scan/physics"], widths))
    inputs = np.zeros((cars, 2))
    inputs[:, 0] = 0.1  # steer [rad]
    inputs[:, 1] = 0.5  # accel [m/s^2]
    vx = vorne.STATE_FIELDS.index("vel_body.x")
    for tier in (vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack):
        batch = vorne.Batch(tier, vorne.VehicleParams(), count=cars)
        batch.states[:, vx] = 5.0
        batch.step(inputs, 0.01, steps=100)  # into the corner
        start = np.array(batch.states)

        def step() -> None:
            batch.states = start  # the same corner every round
            batch.step(inputs, 0.01, steps=10)

        physics = median_time(step, repeats) / (10 * cars)
        print(row([tier.name, us(physics), us(scan_64), f"{scan_64 / physics:.2f}x"], widths))


def judging_section(cars: int, repeats: int, quick: bool) -> None:
    track = load_track("speedway")
    reference = ref.ReferenceTrack(
        track.points[:, 0], track.points[:, 1], track.widths[:, 0], track.widths[:, 1]
    )
    x, y, yaw = cars_on(track, cars, seed=1)
    fp = vorne.race.footprint_of(vorne.VehicleParams())
    front, rear, half = (
        np.full(cars, fp.front),
        np.full(cars, fp.rear),
        np.full(cars, fp.half_width),
    )
    hint = place(track, x, y, yaw, front, rear, half).segment
    s_new = np.mod(place(track, x, y, yaw, front, rear, half).s + 0.05, track.length)
    time_before = np.zeros(cars)
    book = LapBook(track.length, cars)
    former_book = ref.LapBook(track.length, cars)
    few = min(cars, 64 if quick else cars)
    # Races of 8 cars packed nose to tail, so that contacts are found.
    races = cars // 8
    gx = np.repeat(np.arange(races) * 50.0, 8) + np.tile(np.arange(8) * 0.4, races)
    gy = np.tile(np.array([0.0, 0.2] * 4), races)
    gyaw = np.zeros(len(gx))
    cos, sin = ref.headings(gyaw)
    corners = ref.corners(gx, gy, cos, sin, front[: len(gx)], rear[: len(gx)], half[: len(gx)])
    group = np.repeat(np.arange(races), 8)

    def former_contacts() -> None:
        for r in range(races):
            ref.contacts(corners[8 * r : 8 * r + 8])

    rows = [
        (
            "placement",
            lambda: place(track, x, y, yaw, front, rear, half, hint=hint),
            lambda: ref.place(
                reference, x[:few], y[:few], yaw[:few], front[:few], rear[:few], half[:few]
            ),
            few,
        ),
        (
            "laps",
            lambda: book.update(s_new, time_before, 0.01),
            lambda: former_book.update(s_new, time_before, 0.01),
            cars,
        ),
        (
            "contacts (races of 8)",
            lambda: _vorne_race.contacts(corners, group),
            former_contacts,
            len(gx),
        ),
    ]
    print(f"\n3. Judging, {cars} cars [us per car-step]")
    widths = [22, 10, 12, 8]
    print(row(["kernel", "native", "former numpy", "ratio"], widths))
    total_native = total_former = 0.0
    for name, native_fn, former_fn, former_cars in rows:
        n = len(gx) if name.startswith("contacts") else cars
        native = median_time(native_fn, repeats) / n
        former = median_time(former_fn, max(1, repeats // 2)) / former_cars
        total_native += native
        total_former += former
        print(row([name, us(native), us(former), f"{former / native:,.0f}x"], widths))
    print(
        row(
            [
                "all three",
                us(total_native),
                us(total_former),
                f"{total_former / total_native:,.0f}x",
            ],
            widths,
        )
    )


def wavy(n: int) -> Tuple[np.ndarray, ...]:
    """A closed wavy centreline of n points with 1 m widths, 0.25 m apart at n = 10^6 scale."""
    th = np.arange(n) * (2 * math.pi / n)
    radius = n * 0.25 / (2 * math.pi)
    r = radius * (1 + 0.05 * np.sin(7 * th))
    return r * np.cos(th), r * np.sin(th), np.ones(n), np.ones(n)


def construction_section(repeats: int, quick: bool) -> None:
    sizes = (2_000, 20_000) if quick else (10_000, 100_000, 1_000_000)
    print(
        "\n4. Track construction [s]: checks, derived arrays and indexes; former: its crossing "
        "check and arrays; then Track.frenet of 10^5 points within 2 m of the centreline [us per "
        "point]"
    )
    widths = [10, 10, 12, 12, 10]
    print(row(["points", "native", "former numpy", "from file", "frenet"], widths))
    rng = np.random.default_rng(2)
    for n in sizes:
        x, y, wr, wl = wavy(n)
        native = median_time(lambda: Track(x, y, wr, wl), max(1, repeats // 2))
        track = Track(x, y, wr, wl)
        k = rng.integers(0, n, 100_000)
        px = x[k] + rng.uniform(-2, 2, len(k))
        py = y[k] + rng.uniform(-2, 2, len(k))
        frenet = median_time(lambda: track.frenet(px, py), max(1, repeats // 2)) / len(k)
        former = "-"
        if n == sizes[0]:

            def former_build() -> None:
                ref.first_crossing(x, y)
                ref.ReferenceTrack(x, y, wr, wl)

            former = f"{median_time(former_build, 1):,.2f}"
        with tempfile.TemporaryDirectory() as tmp:
            path = Track(x, y, wr, wl, name="wavy").to_csv(Path(tmp) / "wavy.csv")
            from_file = median_time(lambda: Track.from_csv(path), 1)
        print(row([f"{n:,}", f"{native:,.3f}", former, f"{from_file:,.2f}", us(frenet)], widths))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cars", type=int, default=1024)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="a smoke run: few cars, small tracks")
    args = parser.parse_args()
    if args.cars < 8 or args.repeats < 1:
        parser.error("--cars must be at least 8 and --repeats at least 1")
    print(f"vorne {vorne.__version__}, numpy {np.__version__}, {os.cpu_count()} CPUs\n")
    scan_64 = scan_section(args.cars, args.repeats, args.quick)
    physics_section(args.cars, args.repeats, scan_64)
    judging_section(args.cars, args.repeats, args.quick)
    construction_section(args.repeats, args.quick)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
