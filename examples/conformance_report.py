#!/usr/bin/env python3
"""Run the conformance scenario on every implemented tier with both integrators.

Prints one line per run (tier, integrator, trajectory hash, configuration
digest), writes each run's manifest as JSON into the output folder and reads it
back, and draws the runs into conformance.png in the same folder: the x-y paths
of the step-steer manoeuvre, yaw rate and lateral specific force against time
(RK4 runs), and in a panel of its own the distance between the RK4 and the
semi-implicit Euler position of each tier, a few millimetres, which would not
show on the other panels.

    python3 examples/conformance_report.py [OUT] [--duration SECONDS]

The hashes printed are the reference hashes only at the canonical duration
(5 s); a shorter run gives other, equally reproducible, hashes.
"""

import argparse
import json
import math
import os
import sys
import time

import vorne

TIER_COLOURS = {
    "L0_Kinematic": "#1f77b4",
    "L1_Bicycle": "#d62728",
    "L2_DoubleTrack": "#2ca02c",
}
REFERENCE_INTEGRATOR = "rk4"


class Progress:
    """One line on stderr, rewritten in place while the runs go; into a pipe,
    one line per finished run instead, so a log does not fill with bars."""

    def __init__(self, runs, steps_per_run):
        self.runs = runs
        self.steps_per_run = max(steps_per_run, 1)
        self.runs_done = 0
        self.stream = sys.stderr
        self.live = self.stream.isatty()
        self.width = 0
        self.last_draw = 0.0

    def update(self, label, steps_done_in_run):
        now = time.perf_counter()
        if not self.live or now - self.last_draw < 0.1:
            return
        self.last_draw = now
        fraction = (self.runs_done + steps_done_in_run / self.steps_per_run) / self.runs
        filled = int(fraction * 30)
        text = (
            f"[{'#' * filled}{'.' * (30 - filled)}] {fraction * 100:3.0f}%  "
            f"run {self.runs_done + 1}/{self.runs}: {label}"
        )
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = max(self.width, len(text))

    def finish_run(self, label):
        self.runs_done += 1
        if not self.live:
            self.stream.write(f"run {self.runs_done}/{self.runs} done: {label}\n")
            self.stream.flush()

    def close(self):
        if self.live and self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()


def implemented_tiers():
    """Tiers the factory builds; the others are refused, never substituted."""
    tiers, refused = [], []
    for tier in vorne.Tier.__members__.values():
        spec = vorne.ConformanceSpec()
        spec.tier = tier
        try:
            vorne.make_conformance_run(spec)
        except ValueError as error:
            refused.append((tier.name, str(error)))
        else:
            tiers.append(tier)
    return tiers, refused


def run_scenario(tier, integrator, steps, progress, label):
    """One conformance run, sampled at every step."""
    spec = vorne.ConformanceSpec()
    spec.tier = tier
    spec.integrator = integrator
    sim = vorne.make_conformance_run(spec)
    state = sim.state(0)  # a live view: it follows the simulation
    diagnostics = sim.diagnostics(0)
    trace = {
        "t": [0.0],
        "x": [state.pos.x],
        "y": [state.pos.y],
        "yaw_rate": [state.yaw_rate],
        "ay": [float("nan")],
    }
    for k in range(steps):
        sim.advance()
        pos = state.pos
        trace["t"].append(sim.time)
        trace["x"].append(pos.x)
        trace["y"].append(pos.y)
        trace["yaw_rate"].append(state.yaw_rate)
        trace["ay"].append(diagnostics.ay)
        if k % 100 == 0:
            progress.update(label, k)
    return sim, trace


def write_manifest(sim, folder):
    """Write the run's manifest and check that the file parses back to the same run."""
    manifest = sim.manifest()
    path = os.path.join(folder, f"conformance_{manifest.agents[0].tier}_{manifest.integrator}.json")
    if not manifest.write(path):
        raise RuntimeError(f"could not write {path}")
    with open(path, encoding="utf-8") as f:
        parsed = json.load(f)
    if (
        parsed["trajectory_hash"] != manifest.trajectory_hash
        or parsed["configuration_digest"] != manifest.configuration_digest()
        or parsed["run"]["steps"] != manifest.steps
    ):
        raise RuntimeError(f"{path} does not read back as the run it records")
    return manifest, path


def plot(runs, duration, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    step_spec = vorne.StepSteerSpec()
    # The tiers differ most in the first few tenths of a second after the
    # steering step; the lower row zooms in on it.
    zoom = (step_spec.t_step - 0.05, step_spec.t_step + 0.45)
    fig = plt.figure(figsize=(16, 8.4))
    grid = fig.add_gridspec(2, 3, height_ratios=[1, 1])
    ax_path = fig.add_subplot(grid[0, 0])
    ax_diff = fig.add_subplot(grid[1, 0])
    ax_yaw = fig.add_subplot(grid[0, 1])
    ax_ay = fig.add_subplot(grid[0, 2])
    ax_yaw_zoom = fig.add_subplot(grid[1, 1])
    ax_ay_zoom = fig.add_subplot(grid[1, 2])

    # The integrators agree to a few millimetres, so the other panels show the
    # RK4 runs alone and the difference gets a panel of its own.
    reference = {
        run["tier"]: run["trace"] for run in runs if run["integrator"] == REFERENCE_INTEGRATOR
    }
    for tier, trace in reference.items():
        colour = TIER_COLOURS.get(tier, None)
        ax_path.plot(trace["x"], trace["y"], color=colour, lw=2.0)
        for ax in (ax_yaw, ax_yaw_zoom):
            ax.plot(trace["t"], trace["yaw_rate"], color=colour, lw=2.0)
        for ax in (ax_ay, ax_ay_zoom):
            ax.plot(trace["t"], trace["ay"], color=colour, lw=2.0)
    for run in runs:
        base = reference.get(run["tier"])
        if run["integrator"] == REFERENCE_INTEGRATOR or base is None:
            continue
        trace = run["trace"]
        gap_mm = [
            1000.0 * math.hypot(x - bx, y - by)
            for x, y, bx, by in zip(trace["x"], trace["y"], base["x"], base["y"])
        ]
        ax_diff.plot(trace["t"], gap_mm, color=TIER_COLOURS.get(run["tier"], None), lw=1.5)

    ax_path.set_title("Path of the centre of gravity (RK4)")
    ax_diff.set_title("Position difference, RK4 against semi-implicit Euler")
    ax_diff.set_xlabel("time [s]")
    ax_diff.set_ylabel("distance [mm]")
    ax_path.set_xlabel("x [m]")
    ax_path.set_ylabel("y [m]")
    ax_path.set_aspect("equal", adjustable="datalim")
    ax_yaw.set_title("Yaw rate (RK4)")
    ax_ay.set_title("Lateral specific force (RK4)")
    ax_yaw_zoom.set_title("Yaw rate, just after the steering step")
    ax_ay_zoom.set_title("Lateral specific force, just after the steering step")
    for ax in (ax_yaw, ax_yaw_zoom):
        ax.set_ylabel("yaw rate [rad/s]")
    for ax in (ax_ay, ax_ay_zoom):
        ax.set_ylabel("a_y [m/s²]")
    for ax in (ax_yaw, ax_ay, ax_yaw_zoom, ax_ay_zoom):
        ax.set_xlabel("time [s]")
        if step_spec.t_step <= duration:
            ax.axvline(step_spec.t_step, color="0.6", lw=0.8, ls=":")
    for ax in (ax_yaw_zoom, ax_ay_zoom):
        ax.set_xlim(zoom[0], min(zoom[1], duration))
    for ax in (ax_path, ax_diff, ax_yaw, ax_ay, ax_yaw_zoom, ax_ay_zoom):
        ax.grid(True, alpha=0.3)

    tiers = list(dict.fromkeys(run["tier"] for run in runs))
    handles = [Line2D([], [], color=TIER_COLOURS.get(t, None), lw=2.0, label=t) for t in tiers]
    fig.legend(handles=handles, loc="lower center", ncol=len(handles), frameon=False)
    fig.suptitle(
        f"Conformance scenario, step steer: {step_spec.target_speed:g} m/s, "
        f"{step_spec.steer:g} rad from t = {step_spec.t_step:g} s, {duration:g} s"
    )
    fig.tight_layout(rect=(0, 0.04, 1, 1))
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("out", nargs="?", default="out", help="output folder (default: out)")
    parser.add_argument(
        "--duration",
        type=float,
        default=vorne.ConformanceSpec().duration,
        help="scenario length [s] (default: the canonical %(default)g s)",
    )
    args = parser.parse_args(argv)
    if not args.duration > 0.0:
        parser.error("--duration must be positive")

    os.makedirs(args.out, exist_ok=True)
    dt = vorne.ConformanceSpec().dt
    steps = int(round(args.duration / dt))
    tiers, refused = implemented_tiers()
    integrators = list(vorne.Integrator.__members__.values())
    plan = [(tier, integ) for tier in tiers for integ in integrators]

    started = time.perf_counter()
    progress = Progress(len(plan), steps)
    runs = []
    for tier, integrator in plan:
        label = f"{tier.name} {integrator.name}"
        sim, trace = run_scenario(tier, integrator, steps, progress, label)
        manifest, path = write_manifest(sim, args.out)
        runs.append(
            {
                "tier": tier.name,
                "integrator": manifest.integrator,
                "manifest": manifest,
                "path": path,
                "trace": trace,
            }
        )
        progress.finish_run(label)
    progress.close()

    elapsed = time.perf_counter() - started

    # The table first: it is the result, the plot only illustrates it.
    print(
        f"vorne {vorne.__version__}: conformance scenario, dt {dt:g} s, {steps} steps "
        f"({steps * dt:g} s)"
    )
    header = ("tier", "integrator", "trajectory hash", "configuration digest")
    rows = [
        (
            r["tier"],
            r["integrator"],
            r["manifest"].trajectory_hash,
            r["manifest"].configuration_digest(),
        )
        for r in runs
    ]
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
    for name, reason in refused:
        print(f"{name}: not run, refused by the factory: {reason}")
    print(f"wrote {len(runs)} manifests to {args.out}{os.sep} (each parsed back)")
    print(f"ran in {elapsed:.1f} s; plotting", flush=True)

    png = os.path.join(args.out, "conformance.png")
    plot(runs, args.duration, png)
    print(f"wrote {png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
