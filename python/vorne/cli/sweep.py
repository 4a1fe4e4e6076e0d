"""``python -m vorne sweep SWEEP.toml --backend ray --workers 2 --out DIR``."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "sweep_file", metavar="SWEEP.toml", help="the sweep (layout: vorne.sweep.toml_layout)"
    )
    parser.add_argument(
        "--backend", default="serial", choices=["serial", "processes", "ray", "dask"]
    )
    parser.add_argument("--workers", type=int, default=1, help="runs at once (default 1)")
    parser.add_argument(
        "--out",
        required=True,
        metavar="DIR",
        help="results folder; a stopped sweep started again with it resumes",
    )
    parser.add_argument(
        "--address",
        default=None,
        help="a running cluster: Ray 'auto' or 'ray://host:10001', Dask "
        "'tcp://host:8786' (default: a local one for the sweep)",
    )
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")


def run(args: argparse.Namespace) -> int:
    from vorne._optional import require
    from vorne.sweep import load_sweep, run_sweep

    # Every optional part the command uses, before anything runs or is written.
    require("pyarrow", "vorne sweep")
    require("matplotlib", "vorne sweep")
    from vorne.sweep.plot import plot_sweep

    try:
        sweep = load_sweep(args.sweep_file)
        result = run_sweep(
            sweep,
            backend=args.backend,
            workers=args.workers,
            out=args.out,
            address=args.address,
            progress=not args.no_progress,
        )
    except (OSError, ValueError) as error:
        print(f"vorne sweep: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(
            "vorne sweep: stopped; finished runs are kept, run the same command to resume",
            file=sys.stderr,
        )
        return 130
    out = Path(args.out)
    print(
        f"{len(result.rows)} runs: {result.computed} computed, {result.reused} reused, "
        f"{len(result.failed)} failed"
    )
    print(f"merged digest (sha256): {result.digest}")
    try:
        figure = plot_sweep(result.rows, out / "sweep.png", sweep.name)
    except (OSError, ValueError) as error:
        print(f"results: {out / 'results.csv'}, {out / 'results.parquet'}")
        print(f"vorne sweep: cannot write the plot {out / 'sweep.png'}: {error}", file=sys.stderr)
        return 2
    print(f"results: {out / 'results.csv'}, {out / 'results.parquet'}; plot: {figure}")
    return 1 if result.failed else 0
