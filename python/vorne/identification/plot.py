"""Measured against simulated states, before and after a fit."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Optional, Sequence, Union

import numpy as np

import _vorne

from vorne.arrays import STATE_FIELDS
from vorne.identification.result import IdentifyResult
from vorne.identification.shooting import Problem

PathLike = Union[str, "os.PathLike[str]"]


def plot_fit(
    result: IdentifyResult,
    path: PathLike,
    *,
    log: int = 0,
    fields: Optional[Sequence[str]] = None,
    start_params: Optional[_vorne.VehicleParams] = None,
) -> Path:
    """Draw one log's measured columns with the open-loop windows of the starting and fitted cars.

    Each window's scored part is drawn as its own line (the gaps are the
    run-ins). ``start_params`` is the starting car (default: the fitted car
    with every fitted parameter at its initial value). Needs matplotlib.
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from vorne.identification.parameters import with_values

    problem = result.problem
    if not isinstance(problem, Problem):
        raise ValueError(
            "plot_fit needs the result of identify() in this process (it keeps the windows)"
        )
    columns = list(fields or problem.fields)
    before = (
        start_params
        if start_params is not None
        else with_values(
            result.params,
            [p.name for p in result.parameters],
            [p.initial for p in result.parameters],
        )
    )
    chosen = [w for w, window in enumerate(problem.windows) if window.log == log]
    if not chosen:
        raise ValueError(f"log {log} has no windows (the fit had {len(problem.logs)} logs)")
    # A log's windows are consecutive: roll out those alone.
    own = slice(chosen[0], chosen[-1] + 1)
    runs = {
        "before": problem.simulate([before], windows=own),
        "after": problem.simulate([result.params], windows=own),
    }
    resampled = problem.logs[log]
    figure, axes = plt.subplots(
        len(columns), 1, figsize=(11, 2.0 * len(columns)), sharex=True, squeeze=False
    )
    scored = slice(problem.run_in, problem.span + 1)
    for row, name in enumerate(columns):
        ax = axes[row, 0]
        j = problem.fields.index(name)
        ax.plot(resampled.time, resampled.states[:, j], color="0.55", lw=0.8, label="measured")
        for label, states, colour in (
            ("before", runs["before"], "tab:red"),
            ("after", runs["after"], "tab:blue"),
        ):
            for n, w in enumerate(chosen):
                start = problem.windows[w].start
                t = resampled.time[start + problem.run_in : start + problem.span + 1]
                values = states[scored, n, STATE_FIELDS.index(name)]
                if name == "yaw":  # follow the measured, unwrapped heading
                    reference = resampled.states[start + problem.run_in, j]
                    values = (
                        reference
                        + np.unwrap(values - values[0])
                        + (values[0] - reference + np.pi) % (2 * np.pi)
                        - np.pi
                    )
                ax.plot(t, values, color=colour, lw=0.9, label=label if n == 0 else None)
        ax.set_ylabel(name)
        if row == 0:
            ax.legend(loc="upper right", fontsize=8, ncol=3)
    axes[-1, 0].set_xlabel("time [s]")
    figure.suptitle(f"{resampled.name}: measured and open-loop windows, before and after the fit")
    figure.tight_layout()
    target = Path(path)
    figure.savefig(target, dpi=110)
    plt.close(figure)
    return target
