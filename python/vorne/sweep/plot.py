"""One figure per sweep: peak lateral acceleration against the swept quantity, a line per tier."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any, Dict, List, Sequence, Tuple

from vorne.sweep.results import replace_file


def swept_axis(rows: Sequence[Dict[str, Any]]) -> Tuple[str, List[Any]]:
    """The quantity the x axis shows, and its value per row: the first manoeuvre
    setting that varies, else the duration, else the car (as categories)."""
    settings = [json.loads(row["settings"]) for row in rows]
    names: List[str] = []
    for s in settings:
        names.extend(name for name in s if name not in names)
    for name in names:
        values = [s.get(name) for s in settings]
        if len(set(values)) > 1 and all(v is not None for v in values):
            return name, values
    for column in ("duration", "car", "manoeuvre", "integrator"):
        values = [row[column] for row in rows]
        if len(set(values)) > 1:
            return column, values
    return "run_id", [row["run_id"] for row in rows]


def plot_sweep(rows: Sequence[Dict[str, Any]], path: Path, title: str = "sweep") -> Path:
    """Draws the finished rows into ``path`` (PNG); returns it."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    done = [row for row in rows if row["error"] is None]
    fig, ax = plt.subplots(figsize=(7, 4.5))
    if done:
        x_name, xs = swept_axis(done)
        categorical = any(isinstance(x, str) for x in xs)
        order = sorted(set(xs)) if categorical else None
        others = [
            c
            for c in ("car", "integrator", "manoeuvre")
            if c != x_name and len({row[c] for row in done}) > 1
        ]
        # A colour per tier, a line style per combination of the other axes.
        lines: Dict[Tuple[str, str], List[Tuple[Any, float]]] = {}
        for row, x in zip(done, xs):
            group = " ".join(str(row[c]) for c in others)
            position = order.index(x) if order is not None else x
            lines.setdefault((row["tier"], group), []).append((position, row["peak_lateral_accel"]))
        tiers = sorted({tier for tier, _ in lines})
        groups = sorted({group for _, group in lines})
        styles = ["-", "--", ":", "-."]
        for (tier, group), points in sorted(lines.items()):
            points.sort()
            ax.plot(
                [p[0] for p in points],
                [p[1] for p in points],
                marker="o",
                color=f"C{tiers.index(tier) % 10}",
                linestyle=styles[groups.index(group) % len(styles)],
                label=f"{tier} {group}".strip(),
            )
        if order is not None:
            ax.set_xticks(range(len(order)))
            ax.set_xticklabels(order)
        ax.set_xlabel(x_name)
        ax.legend(fontsize="small")
    failed = len(rows) - len(done)
    ax.set_ylabel("peak lateral acceleration [m/s²]")
    ax.set_title(f"{title}: {len(done)} runs" + (f", {failed} failed" if failed else ""))
    ax.grid(True, alpha=0.3)
    fig.tight_layout()
    try:
        # Whole or not at all, under a temporary name of this writer's own.
        replace_file(Path(path), lambda target: fig.savefig(target, dpi=110, format="png"))
    finally:
        plt.close(fig)
    return Path(path)
