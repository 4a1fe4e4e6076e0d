"""A run as a Rerun recording (``.rrd``), for people who already look at their data there.

Needs ``rerun-sdk`` (the ``rerun`` extra). What the replay page shows goes in
on one timeline, ``time`` (seconds of simulated time): the track's edges (static),
each car's footprint outline at every sample under ``world/cars/<k>`` (labelled
with its name), and its speed and lateral acceleration under
``plots/speed/<k>`` and ``plots/lateral_acceleration/<k>``. Cars are numbered in
entity paths, so any name is safe; the names are labels.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Union

import numpy as np

from vorne.event.replay_page import Scene, car_colour

PathLike = Union[str, "os.PathLike[str]"]


def _rgb(colour: str) -> tuple[int, int, int]:
    return int(colour[1:3], 16), int(colour[3:5], 16), int(colour[5:7], 16)


def export_rrd(scene: Scene, out: PathLike) -> None:
    """Write ``scene`` as a Rerun recording to ``out``, whole or not at all."""
    import rerun as rr

    target = Path(out)
    partial = target.with_name(f".{target.name}.partial")
    try:
        rec = rr.RecordingStream("vorne_replay")
        rec.save(str(partial))
        times = np.asarray(scene.steps, dtype=np.float64) * scene.dt
        index = [rr.TimeColumn("time", duration=times)]
        ch = {name: k for k, name in enumerate(scene.channels)}
        if scene.track is not None:
            left, right = scene.track.edges()
            strips = [np.vstack([left, left[:1]]), np.vstack([right, right[:1]])]
            rec.log("world/track", rr.LineStrips2D(strips, colors=[(207, 211, 218)]), static=True)
        for k, (name, (front, rear, half)) in enumerate(zip(scene.names, scene.footprints)):
            colour = _rgb(car_colour(k))
            x = scene.series[:, k, ch["x"]]
            y = scene.series[:, k, ch["y"]]
            yaw = scene.series[:, k, ch["yaw"]]
            along = np.array([front, front, -rear, -rear, front])
            across = np.array([half, -half, -half, half, half])
            cos, sin = np.cos(yaw)[:, None], np.sin(yaw)[:, None]
            outline = np.stack(
                [x[:, None] + along * cos - across * sin, y[:, None] + along * sin + across * cos],
                axis=-1,
            )
            path = f"world/cars/{k}"
            rec.log(
                path,
                rr.LineStrips2D.from_fields(colors=[colour], labels=[name], show_labels=True),
                static=True,
            )
            rec.send_columns(
                path,
                indexes=index,
                columns=rr.LineStrips2D.columns(strips=outline).partition([1] * len(times)),
            )
            for channel in ("speed", "lateral_acceleration"):
                plot = f"plots/{channel}/{k}"
                rec.log(plot, rr.SeriesLines(colors=[colour], names=[name]), static=True)
                rec.send_columns(
                    plot,
                    indexes=index,
                    columns=rr.Scalars.columns(scalars=scene.series[:, k, ch[channel]]),
                )
        rec.flush()
        rec.disconnect()
        os.replace(partial, target)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise
