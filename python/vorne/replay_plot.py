"""Draw a recorded run: each agent's path, speed and yaw rate (matplotlib, Agg)."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Tuple, Union

import numpy as np
import numpy.typing as npt

from vorne import _vorne_run_trace
from vorne.arrays import STATE_FIELDS, STATE_SIZE
from vorne.run_record import RunRecord, record_config

_X, _Y = STATE_FIELDS.index("pos.x"), STATE_FIELDS.index("pos.y")
_VX, _VY = STATE_FIELDS.index("vel_body.x"), STATE_FIELDS.index("vel_body.y")
_YAW_RATE = STATE_FIELDS.index("rates.z")


def check_plot_path(out: Union[str, "os.PathLike[str]"]) -> None:
    """Raise ``ValueError`` saying why ``out`` cannot take the plot, before any work is done.

    The file type comes from the name's suffix, so a name without one, or with
    one matplotlib does not write, is refused rather than silently renamed or
    reported as a failed replay.
    """
    from matplotlib.backend_bases import FigureCanvasBase

    text = os.fspath(out)
    if not text.strip():
        raise ValueError("needs a file name, such as run.png")
    path = Path(text)
    kinds = FigureCanvasBase.get_supported_filetypes()
    suffix = path.suffix.lower().lstrip(".")
    if suffix not in kinds:
        known = ", ".join(f".{k}" for k in ("png", "svg", "pdf") if k in kinds)
        found = (
            f"'.{suffix}' is not an image type matplotlib writes"
            if suffix
            else "the name has no file type"
        )
        raise ValueError(f"{found}; name the image with one, e.g. {known}")
    if path.is_dir():
        raise ValueError("is a folder")
    if not path.parent.is_dir():
        raise ValueError(f"the folder {str(path.parent)!r} does not exist")


def replay_states(
    rec: RunRecord, samples: int = 5000
) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], str]:
    """Replay the record natively, keeping about ``samples`` states per agent.

    Returns (time (S,), states (S, agents, 28), replayed trajectory hash); the
    first row is the initial state, the last the final one.
    """
    stride = max(1, rec.steps // max(samples, 1))
    tracer = _vorne_run_trace.Tracer(record_config(rec), [a.spec() for a in rec.agents])
    marks = list(range(0, rec.steps, stride)) + [rec.steps]
    states = np.empty((len(marks), len(rec.agents), STATE_SIZE))
    states[0] = tracer.states()
    for row, (begin, end) in enumerate(zip(marks[:-1], marks[1:]), start=1):
        tracer.advance(rec.inputs[begin:end])
        states[row] = tracer.states()
    return np.array(marks, dtype=np.float64) * rec.config.dt, states, tracer.trajectory_hash()


def plot_record(rec: RunRecord, out: Union[str, "os.PathLike[str]"], samples: int = 5000) -> str:
    """Write the plot to ``out``; returns the replayed trajectory hash."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    time, states, replayed = replay_states(rec, samples)
    fig, (path_ax, speed_ax, yaw_ax) = plt.subplots(1, 3, figsize=(16, 5))
    for index, agent in enumerate(rec.agents):
        s = states[:, index]
        label = f"{agent.name} ({agent.tier.name})"
        path_ax.plot(s[:, _X], s[:, _Y], label=label, linewidth=1.0)
        speed_ax.plot(time, np.hypot(s[:, _VX], s[:, _VY]), label=label, linewidth=1.0)
        yaw_ax.plot(time, s[:, _YAW_RATE], label=label, linewidth=1.0)
    path_ax.set(title="paths", xlabel="x [m]", ylabel="y [m]")
    path_ax.set_aspect("equal", adjustable="datalim")
    speed_ax.set(title="speed", xlabel="t [s]", ylabel="speed [m/s]")
    yaw_ax.set(title="yaw rate", xlabel="t [s]", ylabel="yaw rate [rad/s]")
    for ax in (path_ax, speed_ax, yaw_ax):
        ax.grid(True, alpha=0.3)
    path_ax.legend(fontsize="small")
    fig.suptitle(f"recorded run: {rec.steps} steps, trajectory hash {rec.trajectory_hash}")
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return replayed
