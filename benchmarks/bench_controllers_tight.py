#!/usr/bin/env python3
"""The controller table on tight tracks: every raceline controller at L1 and L2 on the
generated tracks whose corners are tighter than the half-width (vorne.race.track_shapes).

For each controller x tier x track: the raceline's lap and its steepest bend against the
steering lock, the controller's mean lap time over the laps it completed (from a flying
start on the line's trim), the ratio to the raceline's lap, the largest distance from the
line, whether the car stayed on the track, and its counts: failed solves, stalls,
excursions. A lap counts only when driven (vorne.race.laps). The goal it is measured
against: the MPCs within 5 % (L1) and 10 % (L2) of the raceline's lap, never off the track.

Heavy (the NMPC at L2 solves in about a quarter of a second for every 0.05 s driven): run it
pinned, with nothing else running, e.g.
    taskset -c 0 python3 benchmarks/bench_controllers_tight.py [--laps 2] [--markdown PATH]
--quick drives one lap of one track with the controllers that solve little (a smoke).
"""

import argparse
import sys
import time

import numpy as np

import vorne
from vorne import control
from vorne.control.follower import tier_of
from vorne.race import track_shapes

TRACKS = {
    "tight_corner": lambda: track_shapes.tight_corner(0.8),
    "chicane": lambda: track_shapes.chicane(0.9),
    "hairpins": lambda: track_shapes.hairpins(0.7),
    "spielberg_like": track_shapes.spielberg_like,
    "silverstone_like": track_shapes.silverstone_like,
}
CONTROLLERS = ["stanley", "lqr", "ltv_mpc", "nmpc"]
GOAL = {"L1": 0.05, "L2": 0.10}

HEADER = [
    "tier",
    "track",
    "controller",
    "lap [s]",
    "raceline [s]",
    "ratio",
    "max dev [m]",
    "on track",
    "failed solves",
    "stalls",
    "excursions",
]


def run(tracks, tiers, controllers, laps):
    params = vorne.VehicleParams()
    lock = control.steering_curvature(params)
    rows, lines = [], []
    for tier_name in tiers:
        tier = tier_of(tier_name)
        for track_name in tracks:
            track = TRACKS[track_name]()
            line = vorne.raceline(track, params, tier=tier)
            lines.append(
                [
                    tier_name,
                    track_name,
                    f"{track.length:.1f}",
                    f"{line.lap_time:.2f}",
                    f"{np.abs(line.kappa).max():.2f}",
                    f"{lock:.2f}",
                    f"{line.vx.min():.2f}",
                ]
            )
            for name in controllers:
                started = time.perf_counter()
                controller = control.CONTROLLERS[name](track, params, tier=tier, line=line)
                report = control.drive_laps(controller, laps)
                took = time.perf_counter() - started
                rows.append(row_of(tier_name, track_name, report))
                print("  ".join(rows[-1]) + f"   ({took:.0f} s)", flush=True)
    return lines, rows


def row_of(tier, track, r):
    done = bool(r.lap_times)
    return [
        tier,
        track,
        r.controller,
        f"{r.lap_time:.2f}" if done else "-",
        f"{r.raceline_lap_time:.2f}",
        f"{r.lap_time / r.raceline_lap_time:.3f}" if done else "-",
        f"{r.max_deviation:.2f}",
        "yes" if r.stayed_on_track else "no",
        str(r.failed_solves),
        str(r.stalls),
        str(r.excursions),
    ]


def markdown(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(out) + "\n"


def verdict(rows):
    """The MPC rows that miss the goal, or stay short of it (no lap, off the track)."""
    misses = []
    for tier, track, name, lap, _, ratio, _, on_track, failed, stalls, excursions in rows:
        if name not in ("ltv_mpc", "nmpc"):
            continue
        if lap == "-" or on_track != "yes" or abs(float(ratio) - 1.0) > GOAL[tier]:
            misses.append(f"{name} {tier} {track}: lap {lap}, ratio {ratio}, on track {on_track}")
    return misses


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--laps", type=int, default=2)
    parser.add_argument("--track", choices=list(TRACKS), action="append")
    parser.add_argument("--tier", choices=["L1", "L2"], action="append")
    parser.add_argument("--controller", choices=list(control.CONTROLLERS), action="append")
    parser.add_argument("--quick", action="store_true", help="a smoke: one lap of the tight corner")
    parser.add_argument("--markdown", help="also write both tables there as Markdown")
    args = parser.parse_args()
    if args.laps < 1:
        print("bench_controllers_tight: --laps must be at least 1", file=sys.stderr)
        return 2
    tracks = args.track or (["tight_corner"] if args.quick else list(TRACKS))
    controllers = args.controller or (["stanley", "lqr", "ltv_mpc"] if args.quick else CONTROLLERS)
    laps = 1 if args.quick else args.laps
    started = time.time()
    lines, rows = run(tracks, args.tier or ["L1", "L2"], controllers, laps)
    line_header = [
        "tier",
        "track",
        "length [m]",
        "raceline lap [s]",
        "max curvature [1/m]",
        "lock [1/m]",
        "min speed [m/s]",
    ]
    print(
        f"\nRacelines (default car); controllers over {laps} lap(s) from a flying start, "
        f"RK4, 0.01 s steps, {time.time() - started:.0f} s in all\n"
    )
    print(markdown(line_header, lines))
    print(markdown(HEADER, rows))
    misses = verdict(rows)
    print(
        "MPCs against the goal (5 % at L1, 10 % at L2, on the track):",
        "all within" if not misses else "; ".join(misses),
    )
    if args.markdown:
        with open(args.markdown, "w", encoding="utf-8") as out:
            out.write(markdown(line_header, lines) + "\n" + markdown(HEADER, rows))
        print(f"wrote {args.markdown}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
