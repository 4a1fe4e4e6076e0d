#!/usr/bin/env python3
"""Racelines against a peer: vorne.raceline and the iterated minimum-curvature QP of TUM's
trajectory_planning_helpers, on the generated tight tracks and the bundled ones, under the
same margin, the same curvature bound and the same speed profile (vorne's, L1, default car).

For each track it prints both lap times and their ratio (vorne / peer), each line's largest
curvature, its least room to the edges (what the margin should leave) and its slowest
speed, and the time each took. The peer's line is judged by the same measures as
vorne's: a line that leaves the margin or bends beyond the steering limit is marked.

The peer is not a dependency of vorne; install it in a throwaway environment:
    python -m venv /tmp/peer-venv --system-site-packages
    /tmp/peer-venv/bin/pip install --no-deps trajectory-planning-helpers quadprog
then run this script pinned, with that environment's python and vorne importable, e.g.
    PYTHONPATH=<vorne's site> taskset -c 0 /tmp/peer-venv/bin/python benchmarks/bench_raceline_peer.py [--markdown]
Without the peer installed it says so and exits 2. The linear algebra runs on one thread
(the peer's dense QP would otherwise take every core), so the times compare one core each.
"""  # noqa: E501  (a command to copy as it stands)

from __future__ import annotations

import argparse
import os

# One BLAS thread each, set before numpy loads (hence the imports below it).
for _threads in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_threads, "1")

import importlib  # noqa: E402
import math  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from typing import Dict, Tuple  # noqa: E402

import numpy as np  # noqa: E402

import vorne  # noqa: E402
from vorne.control.limits import CarLimits  # noqa: E402
from vorne.race.track_shapes import tight_tracks  # noqa: E402

raceline_module = importlib.import_module("vorne.control.raceline")


def peer_line(
    track: vorne.Track, margin: float, kappa_bound: float, spacing: float
) -> Tuple[np.ndarray, np.ndarray]:
    """The peer's iterated minimum-curvature line (its own pipeline, as its examples run
    it): the centreline sampled every ``spacing`` metres, splines and normals from the
    peer, then its iterated QP with the vehicle width set to twice the margin."""
    import trajectory_planning_helpers as tph  # noqa: PLC0415  (optional, the peer)

    count = max(16, int(round(track.length / spacing)))
    s = np.arange(count) * (track.length / count)
    x, y, _ = track.pose_at(s)
    sd = track.frenet(x, y)[0]
    s0 = np.concatenate(
        ([0.0], np.cumsum(np.hypot(*(np.roll(track.points, -1, axis=0) - track.points).T))[:-1])
    )
    widths = track.widths
    wr = np.interp(sd, np.append(s0, track.length), np.append(widths[:, 0], widths[0, 0]))
    wl = np.interp(sd, np.append(s0, track.length), np.append(widths[:, 1], widths[0, 1]))
    reftrack = np.column_stack([x, y, wr, wl])
    closed = np.vstack([reftrack[:, :2], reftrack[0, :2]])
    coeffs_x, coeffs_y, a_matrix, normals = tph.calc_splines.calc_splines(path=closed)
    spline_len = tph.calc_spline_lengths.calc_spline_lengths(coeffs_x=coeffs_x, coeffs_y=coeffs_y)
    psi, kappa, dkappa = tph.calc_head_curv_an.calc_head_curv_an(
        coeffs_x=coeffs_x,
        coeffs_y=coeffs_y,
        ind_spls=np.arange(count),
        t_spls=np.zeros(count),
        calc_dcurv=True,
    )
    alpha, ref, normals_used = tph.iqp_handler.iqp_handler(
        reftrack=reftrack,
        normvectors=normals,
        A=a_matrix,
        spline_len=spline_len,
        psi=psi,
        kappa=kappa,
        dkappa=dkappa,
        kappa_bound=kappa_bound,
        w_veh=2.0 * margin,
        print_debug=False,
        plot_debug=False,
        stepsize_interp=spacing,
        iters_min=3,
        curv_error_allowed=0.01,
    )[:3]
    line = tph.create_raceline.create_raceline(
        refline=ref[:, :2], normvectors=normals_used, alpha=alpha, stepsize_interp=spacing
    )[0]
    return line[:, 0], line[:, 1]


def judge(
    track: vorne.Track, x: np.ndarray, y: np.ndarray, params: vorne.VehicleParams, spacing: float
) -> Dict[str, float]:
    """Lap time under vorne's profile, largest curvature, least room to the edges, slowest speed."""
    s, xs, ys, _psi, kappa, length = raceline_module._geometry(
        np.asarray(x, float), np.asarray(y, float), spacing
    )
    vx, _ax = raceline_module._speed_profile(
        s, kappa, length, CarLimits.of(params, vorne.Tier.L1_Bicycle), 0.9
    )
    ds = np.diff(np.append(s, length))
    lap = float(np.sum(2.0 * ds / (vx + np.roll(vx, -1))))
    sd, d = track.frenet(xs, ys)
    s0 = np.concatenate(
        ([0.0], np.cumsum(np.hypot(*(np.roll(track.points, -1, axis=0) - track.points).T))[:-1])
    )
    widths = track.widths
    wr = np.interp(sd, np.append(s0, track.length), np.append(widths[:, 0], widths[0, 0]))
    wl = np.interp(sd, np.append(s0, track.length), np.append(widths[:, 1], widths[0, 1]))
    room = float(np.min(np.minimum(wr + d, wl - d)))
    return {
        "lap": lap,
        "kappa": float(np.abs(kappa).max()),
        "room": room,
        "vmin": float(vx.min()),
        "inside": bool(track.inside(xs, ys).all()),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument("--seed", type=int, default=0, help="seed of the generated tracks")
    parser.add_argument(
        "--figure", help="also draw the generated tracks with both lines there (PNG)"
    )
    args = parser.parse_args()
    try:
        import trajectory_planning_helpers  # noqa: F401, PLC0415
    except ImportError:
        print(
            "bench_raceline_peer: trajectory_planning_helpers is not installed (see this "
            "script's note)",
            file=sys.stderr,
        )
        return 2
    params = vorne.VehicleParams()
    margin = vorne.control.default_margin(params)
    steering = raceline_module.steering_curvature(params)
    bound = raceline_module.CURVATURE_SHARE * steering
    spacing = 0.25
    tracks = dict(tight_tracks(args.seed))
    for name in vorne.bundled_tracks():
        tracks[f"{name} (bundled)"] = vorne.load_track(name)
    header = (
        "track",
        "vorne lap [s]",
        "peer lap [s]",
        "ratio",
        "vorne max kappa",
        "peer max kappa",
        "vorne room [m]",
        "peer room [m]",
        "vorne v min",
        "peer v min",
        "vorne [s]",
        "peer [s]",
    )
    if args.markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
    else:
        print(
            f"margin {margin:.3f} m, curvature bound {bound:.3f} 1/m (steering limit "
            f"{steering:.3f} 1/m)"
        )
    drawn: Dict[str, Tuple[vorne.Track, np.ndarray, np.ndarray, np.ndarray, np.ndarray]] = {}
    for name, track in tracks.items():
        start = time.perf_counter()
        line = vorne.raceline(track, params, spacing=spacing)
        ours_time = time.perf_counter() - start
        ours = judge(track, line.x, line.y, params, spacing)
        start = time.perf_counter()
        try:
            px, py = peer_line(track, margin, bound, spacing)
            theirs = judge(track, px, py, params, spacing)
            if "bundled" not in name:
                drawn[name] = (track, line.x, line.y, px, py)
            failed = ""
        except Exception as error:  # the peer's own refusal, reported as such
            theirs = {
                "lap": math.nan,
                "kappa": math.nan,
                "room": math.nan,
                "vmin": math.nan,
                "inside": False,
            }
            failed = f" (peer failed: {type(error).__name__}: {error})"
        peer_time = time.perf_counter() - start
        mark = "" if theirs["inside"] else " (peer line leaves the track)"
        row = (
            name,
            f"{ours['lap']:.3f}",
            f"{theirs['lap']:.3f}",
            f"{ours['lap'] / theirs['lap']:.4f}",
            f"{ours['kappa']:.3f}",
            f"{theirs['kappa']:.3f}",
            f"{ours['room']:.3f}",
            f"{theirs['room']:.3f}",
            f"{ours['vmin']:.2f}",
            f"{theirs['vmin']:.2f}",
            f"{ours_time:.2f}",
            f"{peer_time:.2f}",
        )
        if args.markdown:
            print("| " + " | ".join(row) + " |" + mark + failed)
        else:
            print("  ".join(f"{h}={v}" for h, v in zip(header, row)) + mark + failed)
    if args.figure:
        draw(drawn, args.figure)
    return 0


def draw(
    drawn: Dict[str, Tuple[vorne.Track, np.ndarray, np.ndarray, np.ndarray, np.ndarray]], path: str
) -> None:
    """Each generated track's edges with vorne's line and the peer's."""
    import matplotlib  # noqa: PLC0415

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # noqa: PLC0415

    columns = min(3, len(drawn))
    rows = -(-len(drawn) // columns)
    fig, axes = plt.subplots(rows, columns, figsize=(5.5 * columns, 4.6 * rows), squeeze=False)
    for ax in axes.flat[len(drawn) :]:
        ax.axis("off")
    for ax, (name, (track, x, y, px, py)) in zip(axes.flat, drawn.items()):
        left, right = track.edges()
        for edge in (left, right):
            ax.plot(*np.vstack([edge, edge[:1]]).T, color="0.6", lw=0.8)
        ax.plot(np.append(x, x[0]), np.append(y, y[0]), color="tab:blue", lw=1.2, label="vorne")
        ax.plot(
            np.append(px, px[0]),
            np.append(py, py[0]),
            color="tab:orange",
            lw=1.0,
            ls="--",
            label="peer",
        )
        ax.set_aspect("equal")
        ax.set_title(f"{name} ({track.length:.0f} m)")
        ax.axis("off")
    axes.flat[0].legend(loc="lower left")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    sys.exit(main())
