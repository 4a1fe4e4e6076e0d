#!/usr/bin/env python3
"""Controls: what a linearisation costs, how closely the twin and the Jacobians agree, how
long a raceline takes, and the lap-time table of every controller on every bundled track.

1. Linearisation cost, per tier: one point through vorne.Linearizer (a Python call),
   and per point of a batch of 1024, set against 2 (n + m) + 1 steps of the same tier
   measured side by side (vorne.Batch, 1024 cars, per car-step).
2. Agreement: the twin's discrete step against the native step on 10 000 random
   points per tier and integrator (largest relative difference per entry, absolute
   below 1); the native Jacobians against the twin's exact ones at smooth points
   (each entry against the largest of its row; each entry of at least 1e-4 against
   itself); the smoothed twin's distance from the exact one.
3. Raceline: vorne.raceline for every bundled track, median of a few runs.
4. The lap-time table: every controller (vorne.control.CONTROLLERS) on every bundled
   track, default car, at L1 and L2: mean lap time over three laps, the raceline's,
   the gap, the largest distance from the raceline, whether the car stayed on the
   track, failed solves, stalls and excursions, and the solve time per solve (median and
   99th percentile).

Run it pinned, with nothing else running, e.g.
    taskset -c 0 python3 benchmarks/bench_control.py [--quick] [--markdown PATH]
--quick runs the table on one track and one lap (a smoke of the script).
"""

import argparse
import os
import sys
import time

import numpy as np
from tqdm import tqdm

import vorne
from vorne import control

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "tests")
)
from bench_python import median_time, table  # noqa: E402
from control_samples import random_input, random_params, random_state, smooth_point  # noqa: E402

TIERS = [vorne.Tier.L0_Kinematic, vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack]
DT = 0.01


def bench_linearize(repeats):
    print(
        f"Linearisation cost, median of {repeats} [us per point]; budget: 2 (n + m) + 1 steps of "
        "the tier (vorne.Batch, per car-step, same run)"
    )
    rows = []
    rng = np.random.default_rng(0)
    params = vorne.VehicleParams()
    for tier in TIERS:
        n = len(vorne.linear_state_fields(tier))
        lin = vorne.Linearizer(tier, params, vorne.Integrator.RK4, DT)
        points = [smooth_point(rng, tier, params) for _ in range(1024)]
        x = np.array([p[0] for p in points])
        u = np.array([p[1] for p in points])
        one = median_time(lambda: lin(x[0], u[0]), repeats) * 1e6
        batch = median_time(lambda: lin(x, u), repeats) * 1e6 / len(x)
        cars = vorne.Batch(tier, params, len(x))
        states = [vorne.linear_to_state(row, tier) for row in x]
        for k, s in enumerate(states):
            cars.states[k] = vorne.state_to_array(s)
        inputs = np.ascontiguousarray(u)

        def step_batch():
            cars.step(inputs, DT, 20)

        step = median_time(step_batch, repeats) * 1e6 / (20 * len(x))
        budget = (2 * (n + 2) + 1) * step
        rows.append(
            [
                tier.name,
                n,
                lin.steps_per_point,
                f"{step:.3f}",
                f"{budget:.2f}",
                f"{one:.2f}",
                f"{one / budget:.2f}",
                f"{batch:.2f}",
                f"{batch / budget:.2f}",
            ]
        )
    table(
        ["tier", "n", "steps/pt", "step", "budget", "one point", "ratio", "batched", "ratio"], rows
    )


def bench_agreement(points):
    from vorne.control import twin, twin_params
    import casadi

    print(
        f"Twin against the native step, {points} random points per tier and integrator "
        "[largest relative difference per entry, absolute below 1]"
    )
    rows = []
    rng = np.random.default_rng(2026)
    for tier in TIERS:
        for integrator in vorne.Integrator.__members__.values():
            yaw = vorne.linear_state_fields(tier).index("yaw")
            kinds = (
                [
                    (lay, diff)
                    for lay in vorne.DriveLayout.__members__.values()
                    for diff in vorne.Differential.__members__.values()
                ]
                if tier == vorne.Tier.L2_DoubleTrack
                else [(vorne.DriveLayout.RearWheelDrive, vorne.Differential.Open)]
            )
            worst = 0.0
            for k, (layout, differential) in enumerate(kinds):
                count = points // len(kinds) + (1 if k < points % len(kinds) else 0)
                n = len(vorne.linear_state_fields(tier))
                cols = {
                    name: np.empty((size, count))
                    for name, size in (
                        ("x", n),
                        ("u", 2),
                        ("w", 4),
                        ("p", len(twin_params.PARAM_FIELDS)),
                        ("want", n),
                    )
                }
                for j in range(count):
                    prm = random_params(rng, layout, differential)
                    state, command = random_state(rng), random_input(rng)
                    cols["x"][:, j] = vorne.state_to_linear(state, tier)
                    cols["u"][:, j] = command.steer_cmd, command.accel_cmd
                    cols["w"][:, j] = vorne.wheel_speeds_of(state)
                    cols["p"][:, j] = twin_params.vector(prm)
                    stepped = vorne.linear_to_state(cols["x"][:, j], tier, state)
                    vorne.VehicleModel.create(tier, prm, integrator).step(stepped, command, DT)
                    cols["want"][:, j] = vorne.state_to_linear(stepped, tier)
                step = twin.parametric_step(tier, integrator, layout, differential).map(count)
                got = np.array(step(cols["x"], cols["u"], cols["w"], cols["p"], DT)[0])
                got[yaw] = np.arctan2(np.sin(got[yaw]), np.cos(got[yaw]))
                worst = max(
                    worst,
                    float(
                        (np.abs(got - cols["want"]) / np.maximum(np.abs(cols["want"]), 1.0)).max()
                    ),
                )
            rows.append([tier.name, integrator.name, f"{worst:.1e}"])
    table(["tier", "integrator", "max rel. diff"], rows)

    print("Native Jacobians against the twin's exact ones at 500 smooth points [largest error]")
    rows = []
    params = vorne.VehicleParams()
    for tier in TIERS:
        for integrator in vorne.Integrator.__members__.values():
            pts = [smooth_point(rng, tier, params) for _ in range(500)]
            x, u, w = (np.array([p[i] for p in pts]) for i in range(3))
            lin = vorne.linearize(tier, params, integrator, DT, x, u, wheel_speeds=w)
            model = vorne.casadi_model(tier, params, integrator, DT)
            xs, us, ws = casadi.SX.sym("x", model.nx), casadi.SX.sym("u", 2), casadi.SX.sym("w", 4)
            args = [xs, us, ws] if model.needs_wheel_speeds else [xs, us]
            y = model.F(*args)
            jac = casadi.Function("J", args, [casadi.jacobian(y, xs), casadi.jacobian(y, us)])
            row_rel, entry_rel = 0.0, 0.0
            for k in range(len(pts)):
                a = [x[k], u[k]] + ([w[k]] if model.needs_wheel_speeds else [])
                want = np.hstack([np.array(m) for m in jac(*a)])
                err = np.abs(np.hstack([lin.A[k], lin.B[k]]) - want)
                row_rel = max(row_rel, float((err / np.abs(want).max(axis=1, keepdims=True)).max()))
                big = np.abs(want) >= 1e-4
                entry_rel = max(entry_rel, float((err[big] / np.abs(want[big])).max()))
            smooth = vorne.casadi_model(tier, params, integrator, DT, smooth=True)
            dist = 0.0
            for k in range(len(pts)):
                a = [x[k], u[k]] + ([w[k]] if model.needs_wheel_speeds else [])
                e, s = np.array(model.F(*a)).ravel(), np.array(smooth.F(*a)).ravel()
                dist = max(dist, float((np.abs(e - s) / np.maximum(np.abs(e), 1.0)).max()))
            # And anywhere: random states and commands, limits and all.
            anywhere = []
            for _ in range(len(pts)):
                state, command = random_state(rng), random_input(rng)
                a = [vorne.state_to_linear(state, tier), [command.steer_cmd, command.accel_cmd]]
                a += [vorne.wheel_speeds_of(state)] if model.needs_wheel_speeds else []
                e, s = np.array(model.F(*a)).ravel(), np.array(smooth.F(*a)).ravel()
                anywhere.append(float((np.abs(e - s) / np.maximum(np.abs(e), 1.0)).max()))
            rows.append(
                [
                    tier.name,
                    integrator.name,
                    f"{row_rel:.1e}",
                    f"{entry_rel:.1e}",
                    f"{dist:.1e}",
                    f"{np.median(anywhere):.1e}",
                    f"{max(anywhere):.1e}",
                ]
            )
    table(
        [
            "tier",
            "integrator",
            "row-relative",
            "entry-relative (>=1e-4)",
            "smoothed, smooth points",
            "smoothed, random p50",
            "smoothed, random max",
        ],
        rows,
    )


def bench_raceline(repeats):
    print(f"vorne.raceline(track, tier=...), median of {repeats} [ms]")
    rows = []
    for name in vorne.bundled_tracks():
        track = vorne.load_track(name)
        for tier in (vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack):
            line = vorne.raceline(track, tier=tier)
            ms = median_time(lambda: vorne.raceline(track, tier=tier), repeats) * 1e3
            rows.append(
                [
                    name,
                    tier.name,
                    len(line),
                    f"{line.length:.1f}",
                    f"{line.lap_time:.2f}",
                    f"{ms:.1f}",
                ]
            )
    table(["track", "tier", "points", "length [m]", "lap [s]", "time [ms]"], rows)


def raceline_figure(path):
    """Each bundled track with its L1 raceline coloured by speed, and the L1 and L2 profiles."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = vorne.bundled_tracks()
    fig, axes = plt.subplots(
        2, len(names), figsize=(5 * len(names), 8), gridspec_kw={"height_ratios": [3, 2]}
    )
    for col, name in enumerate(names):
        track = vorne.load_track(name)
        left, right = track.edges()
        ax = axes[0, col]
        for edge in (left, right):
            closed = np.vstack([edge, edge[:1]])
            ax.plot(closed[:, 0], closed[:, 1], color="0.3", lw=0.8)
        lines = {
            tier: vorne.raceline(track, tier=tier)
            for tier in (vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack)
        }
        line = lines[vorne.Tier.L1_Bicycle]
        dots = ax.scatter(line.x, line.y, c=line.vx, s=3, cmap="viridis")
        ax.set_aspect("equal")
        ax.set_title(
            f"{name}: L1 lap {line.lap_time:.2f} s, L2 "
            f"{lines[vorne.Tier.L2_DoubleTrack].lap_time:.2f} s"
        )
        ax.set_xlabel("x [m]")
        ax.set_ylabel("y [m]")
        fig.colorbar(dots, ax=ax, label="L1 speed [m/s]", shrink=0.7)
        prof = axes[1, col]
        for tier, line in lines.items():
            prof.plot(line.s, line.vx, label=f"{tier.name.split('_')[0]} speed [m/s]")
        prof.plot(line.s, 10 * line.kappa, color="0.5", lw=0.8, label="10 x curvature [1/m]")
        prof.set_xlabel("s along the line [m]")
        prof.legend(loc="lower right", fontsize=8)
        prof.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    print(f"wrote {path}")


def lap_table(tracks, laps, controllers):
    reports = []
    jobs = [
        (tier, track, name)
        for tier in (vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack)
        for track in tracks
        for name in controllers
    ]
    lines = {}
    for tier, track, name in tqdm(jobs, desc="lap-time table", unit="run"):
        if (tier, track) not in lines:
            lines[(tier, track)] = vorne.raceline(track, tier=tier)
        controller = control.CONTROLLERS[name](
            track, "default", tier=tier, line=lines[(tier, track)]
        )
        reports.append(control.drive_laps(controller, laps))
    return reports


def report_rows(reports):
    rows = []
    for r in reports:
        solves = r.solve_times
        rows.append(
            [
                r.tier.split("_")[0],
                r.track,
                r.controller,
                f"{r.lap_time:.2f}" if r.lap_times else "-",
                f"{r.raceline_lap_time:.2f}",
                f"{100 * r.gap:+.1f}" if r.lap_times else "-",
                f"{r.max_deviation:.2f}",
                "yes" if r.stayed_on_track and r.lap_times else "no",
                str(r.failed_solves),
                str(r.stalls),
                str(r.excursions),
                f"{1e3 * r.solve_time_quantile(0.5):.2f}" if solves else "-",
                f"{1e3 * r.solve_time_quantile(0.99):.2f}" if solves else "-",
            ]
        )
    return rows


HEADER = [
    "tier",
    "track",
    "controller",
    "lap [s]",
    "raceline [s]",
    "gap [%]",
    "max dev [m]",
    "on track",
    "failed",
    "stalls",
    "excursions",
    "solve p50 [ms]",
    "solve p99 [ms]",
]


def markdown(rows):
    out = ["| " + " | ".join(HEADER) + " |", "|" + "|".join("---" for _ in HEADER) + "|"]
    out += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument(
        "--quick", action="store_true", help="a smoke: one track, one lap, fewer points"
    )
    parser.add_argument("--markdown", help="also write the lap-time table there as Markdown")
    parser.add_argument("--figure", help="also draw the bundled tracks' racelines there (PNG)")
    parser.add_argument(
        "--only", choices=["cost", "agreement", "raceline", "laps"], action="append"
    )
    parser.add_argument(
        "--controller",
        choices=list(control.CONTROLLERS),
        action="append",
        help="only these controllers in the table (laps are deterministic; solve times are not)",
    )
    args = parser.parse_args()
    parts = args.only or ["cost", "agreement", "raceline", "laps"]
    if "cost" in parts:
        bench_linearize(args.repeats)
    if "agreement" in parts:
        bench_agreement(1000 if args.quick else 10_000)
    if "raceline" in parts:
        bench_raceline(3 if args.quick else args.repeats)
    if args.figure:
        raceline_figure(args.figure)
    if "laps" in parts:
        tracks = ["oval"] if args.quick else vorne.bundled_tracks()
        laps = 1 if args.quick else 3
        started = time.time()
        reports = lap_table(tracks, laps, args.controller or list(control.CONTROLLERS))
        print(
            f"Lap-time table: default car, {laps} laps from a flying start "
            f"({time.time() - started:.0f} s of wall time)"
        )
        rows = report_rows(reports)
        table(HEADER, rows, left=3)
        if args.markdown:
            with open(args.markdown, "w", encoding="utf-8") as f:
                f.write(markdown(rows))
        goals = {"L1_Bicycle": 0.05, "L2_DoubleTrack": 0.10}
        missed = [
            r
            for r in reports
            if r.controller in ("ltv_mpc", "nmpc")
            and (not r.stayed_on_track or not r.lap_times or not r.gap <= goals[r.tier])
        ]
        print(
            "MPC goals (within 5 % at L1, 10 % at L2, no lap off the track): "
            + (
                "met"
                if not missed
                else "missed by "
                + ", ".join(f"{r.controller} on {r.track} at {r.tier}" for r in missed)
            )
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
