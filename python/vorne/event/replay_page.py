"""The replay page: one self-contained HTML file that shows a race or any run record.

The page needs no network: its script, styles and data are inside it, and its
content security policy forbids every fetch. The run travels compactly: each
car's channels quantised to integers (0.1 mm, 0.1 mrad, 1 mm/s, ...),
stored as differences from sample to sample, deflated and base64-encoded; the
browser inflates them with its own ``DecompressionStream``. Long runs are
thinned to ``PAGE_BUDGET`` car-samples. Every text from the run (names,
reasons) reaches the page as JSON inside a script element, with ``<``, ``>``
and ``&`` escaped, and the page's script sets it as text, never as markup.

``Scene`` is what a page shows; ``race_scene`` and ``record_scene`` make one
from a judged race and from any run record; ``write_page`` writes it.
"""

from __future__ import annotations

import base64
import colorsys
import html
import json
import os
import zlib
from dataclasses import dataclass, field
from importlib import resources
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from _vorne import core_version

from vorne.arrays import STATE_FIELDS
from vorne.event.runner import CHANNELS, RaceRun
from vorne.race import Track, footprint_of
from vorne.replay_plot import replay_states
from vorne.run_record import RunRecord
from vorne.verify import VerifyReport
from vorne.replaced_file import replacing

FloatArray = npt.NDArray[np.float64]
PathLike = Union[str, "os.PathLike[str]"]

#: Car-samples a page carries at most; longer runs are thinned evenly (the last state is kept).
PAGE_BUDGET = 400_000

# Quantum of each channel in the page.
_SCALES = {
    "x": 1e-4,
    "y": 1e-4,
    "yaw": 1e-4,
    "speed": 1e-3,
    "lateral_acceleration": 1e-3,
    "progress": 1e-3,
}
_INT32 = 2**31 - 1

_PALETTE = [
    "#ff3b30",
    "#ffd60a",
    "#0a84ff",
    "#ff9f0a",
    "#bf5af2",
    "#64d2ff",
    "#ff2d92",
    "#30d158",
    "#5e5ce6",
    "#66d4cf",
    "#c9a26b",
    "#b4f000",
]


def car_colour(index: int) -> str:
    """The page's colour of car ``index``: a fixed palette, then hues a golden angle apart."""
    if index < len(_PALETTE):
        return _PALETTE[index]
    hue = (index * 0.381966) % 1.0
    r, g, b = colorsys.hls_to_rgb(hue, 0.6, 0.9)
    return f"#{round(r * 255):02x}{round(g * 255):02x}{round(b * 255):02x}"


@dataclass
class Scene:
    """What a replay page shows. ``series`` is (samples, cars, channels) in ``channels`` order,
    at step counts ``steps``."""

    title: str
    subtitle: str
    dt: float
    steps: List[int]
    series: FloatArray
    channels: Tuple[str, ...]
    names: List[str]
    footprints: List[Tuple[float, float, float]]  #: (front, rear, half width) per car [m]
    track: Optional[Track] = None
    laps: int = 0  #: laps to finish, 0 outside races
    events: Dict[str, Any] = field(
        default_factory=lambda: {"laps": [], "finishes": [], "retirements": [], "incidents": []}
    )
    results: Optional[Dict[str, Any]] = None
    verify: Optional[Dict[str, Any]] = None
    meta: List[Tuple[str, str]] = field(default_factory=list)


def _encode(values: npt.ArrayLike, scales: npt.ArrayLike) -> Dict[str, Any]:
    """Rows of numbers, row ``r`` quantised by ``scales[r]``, as differences along the row,
    deflated and base64-encoded (the page's ``decodeRows`` undoes it)."""
    array = np.atleast_2d(np.asarray(values, dtype=np.float64))
    quanta = np.broadcast_to(np.asarray(scales, dtype=np.float64), (array.shape[0],))
    ints = np.clip(np.round(np.nan_to_num(array / quanta[:, None])), -_INT32, _INT32).astype(
        np.int64
    )
    steps = np.diff(ints, axis=1, prepend=0)
    if np.abs(steps).max(initial=0) > _INT32:
        raise ValueError("a value moves too far between two samples for the page's encoding")
    return {
        "rows": int(array.shape[0]),
        "length": int(array.shape[1]),
        "scales": [float(q) for q in quanta],
        "data": base64.b64encode(zlib.compress(steps.astype("<i4").tobytes(), 9)).decode("ascii"),
    }


def drawable_series(
    series: FloatArray,
    steps: Sequence[int],
    dt: float,
    channels: Sequence[str],
    names: Sequence[str],
) -> Tuple[FloatArray, List[Tuple[str, str]]]:
    """The series with every car held at its last drawable sample from the first one that is not
    (a value not finite, or beyond what the page's integers reach), and a note per such car: a
    car whose simulation diverged is drawn as far as it went, and the page says so."""
    series = np.array(series, dtype=np.float64)
    if not series.size:
        return series, []
    reach = np.array([_SCALES[name] for name in channels]) * (_INT32 // 2)
    drawable = np.isfinite(series) & (np.abs(series) <= reach)
    bad: npt.NDArray[np.bool_] = np.logical_not(np.all(drawable, axis=2))  # (samples, cars)
    notes: List[Tuple[str, str]] = []
    for car in np.flatnonzero(bad.any(axis=0)).tolist():
        first = int(np.argmax(bad[:, car]))
        if first:
            series[first:, car] = series[first - 1, car]
        else:
            series[:, car] = 0.0
        notes.append(
            (
                "diverged",
                f"{names[car]}: from t = {steps[first] * dt:.6g} s its state is not "
                "finite or too large to draw; drawn as it last was",
            )
        )
    return series, notes


def _thin(scene: Scene) -> Tuple[List[int], FloatArray]:
    count, cars = scene.series.shape[:2]
    if count * max(cars, 1) <= PAGE_BUDGET:
        return scene.steps, scene.series
    keep = np.unique(
        np.append(
            np.linspace(0, count - 1, max(2, PAGE_BUDGET // max(cars, 1))).astype(int), count - 1
        )
    )
    return [scene.steps[i] for i in keep], scene.series[keep]


def page_data(scene: Scene) -> Dict[str, Any]:
    """The page's embedded JSON."""
    steps, series = _thin(scene)
    series = series.copy()
    if "yaw" in scene.channels:
        yaw = scene.channels.index("yaw")
        series[:, :, yaw] = np.unwrap(series[:, :, yaw], axis=0)
    # Channel-major, then car, then sample: each row one car's channel, with the channel's quantum.
    rows = np.concatenate([series[:, :, c].T for c in range(len(scene.channels))])
    scales = np.repeat([_SCALES[name] for name in scene.channels], series.shape[1])
    finite = series[:, :, :2].reshape(-1, 2)
    finite = finite[np.isfinite(finite).all(axis=1)]
    points = [finite] if len(finite) else [np.zeros((1, 2))]
    track = None
    if scene.track is not None:
        left, right = scene.track.edges()
        points += [left, right]
        track = {
            "left": _encode(left.reshape(1, -1), 1e-4),
            "right": _encode(right.reshape(1, -1), 1e-4),
            "start": [float(left[0, 0]), float(left[0, 1]), float(right[0, 0]), float(right[0, 1])],
        }
        if scene.track.has_walls:
            # A map's track: the page draws the walls (pillars included) as the track's outline.
            walls = scene.track.walls
            points += walls
            track["walls"] = [_encode(w.reshape(1, -1), 1e-4) for w in walls]
    everything = np.vstack(points)
    low, high = everything.min(axis=0), everything.max(axis=0)
    cars = [
        {"name": name, "colour": car_colour(k), "front": f, "rear": r, "half_width": h}
        for k, (name, (f, r, h)) in enumerate(zip(scene.names, scene.footprints))
    ]
    return {
        "version": 1,
        "title": scene.title,
        "subtitle": scene.subtitle,
        "dt": scene.dt,
        "laps": scene.laps,
        "channels": list(scene.channels),
        "steps": _encode(np.array([steps], dtype=np.float64), 1.0),
        "series": _encode(rows, scales),
        "track": track,
        "bounds": [float(low[0]), float(low[1]), float(high[0]), float(high[1])],
        "cars": cars,
        "events": scene.events,
        "results": scene.results,
        "verify": scene.verify,
        "meta": [[k, v] for k, v in scene.meta],
    }


def _asset(name: str) -> str:
    return resources.files("vorne.event").joinpath("page", name).read_text(encoding="utf-8")


def render_page(scene: Scene) -> str:
    """The page's HTML text."""
    data = json.dumps(page_data(scene), ensure_ascii=True, separators=(",", ":"), allow_nan=False)
    # Inside a script element: no '<' may open a tag, no '&' an entity.
    data = data.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    page = _asset("replay.html")
    page = page.replace("@TITLE@", html.escape(scene.title))
    page = page.replace("@DATA@", data, 1)
    return page.replace(
        "<script>@SCRIPT@</script>", "<script>" + _asset("replay.js") + "</script>", 1
    )


def write_page(scene: Scene, out: PathLike) -> int:
    """Write the page to ``out`` whole or not at all; returns its size in bytes."""
    target = Path(out)
    text = render_page(scene).encode("utf-8")
    with replacing(target) as partial:
        partial.write_bytes(text)
    return len(text)


# --- scenes -----------------------------------------------------------------------------------


def verify_summary(report: VerifyReport, dt: float, names: Sequence[str]) -> Dict[str, Any]:
    """What the page shows of a verify report: a headline, the findings, where the runs part."""
    if report.ok:
        return {
            "ok": True,
            "headline": "Verified: the replay reproduces every recorded state and hash.",
            "lines": list(report.notes),
            "time": None,
            "step": None,
            "ghosts": None,
        }
    div = report.divergence
    if div is not None:
        who = ", ".join(name for _, name in div.agents)
        headline = (
            f"The replay parts from the record at step {div.step} (t = {(div.step + 1) * dt:.3f} "
            f"s) for {who}."
        )
        time: Optional[float] = (div.step + 1) * dt
    else:
        headline = "The record does not verify (its replay does not part from it: see the report)."
        time = None
    return {
        "ok": False,
        "headline": headline,
        "lines": list(report.problems) + [f"note: {n}" for n in report.notes],
        "time": time,
        "step": None if div is None else div.step,
        "ghosts": None,
    }


def _ghosts(record: RunRecord) -> Dict[str, Any]:
    x, y, yaw = (STATE_FIELDS.index(f) for f in ("pos.x", "pos.y", "yaw"))
    # A diverged car's checkpoints are held at its last finite pose: JSON has no NaN.
    states = record.checkpoint_states[:, :, [x, y, yaw]].copy()
    for c in range(1, len(states)):
        bad = ~np.isfinite(states[c]).all(axis=1)
        states[c, bad] = states[c - 1, bad]
    states[~np.isfinite(states)] = 0.0
    poses = [[[float(v) for v in pose] for pose in row] for row in states]
    return {"steps": [int(m) for m in record.checkpoint_steps], "poses": poses}


def _meta(record: RunRecord, source: str) -> List[Tuple[str, str]]:
    return [
        ("record", source),
        ("steps", f"{record.steps} of {record.config.dt!r} s"),
        ("integrator", record.config.integrator.name),
        ("maths", record.maths),
        ("trajectory hash", record.trajectory_hash),
        ("page by", f"vorne {core_version}"),
    ]


def race_scene(
    run: RaceRun,
    record: RunRecord,
    results: Dict[str, Any],
    source: str,
    report: Optional[VerifyReport] = None,
) -> Scene:
    """The scene of a judged race."""
    rules = run.rules
    steward = run.steward
    names = run.names
    finishes = sorted(
        ((k, c.finish_time) for k, c in enumerate(steward.cars) if c.finish_time is not None),
        key=lambda e: (e[1], e[0]),
    )
    position = {row["name"]: row["position"] for row in results["classification"]}
    events = {
        "laps": [
            [k, lap + 1, end, c.lap_times[lap]]
            for k, c in enumerate(steward.cars)
            for lap, end in enumerate(c.lap_ends)
        ],
        "finishes": [[k, t, position.get(names[k])] for k, t in finishes],
        "retirements": [
            [k, c.retirement.time, c.retirement.reason]
            for k, c in enumerate(steward.cars)
            if c.retirement is not None
        ],
        "incidents": [
            {
                "time": i.time,
                "kind": i.kind,
                "cars": i.cars,
                "blame": i.blame,
                "seconds": i.seconds,
                "reason": i.reason,
            }
            for i in steward.incidents
        ],
    }
    fp = footprint_of(rules.car)
    kind = "time trial" if rules.format == "time_trial" else "race"
    scene = Scene(
        title=rules.name,
        subtitle=(
            f"{kind} · {rules.laps} lap(s) of {rules.track.name} ({rules.track.length:.1f} m) · "
            f"{rules.tier.name}, {rules.integrator.name}, dt {rules.dt:g} s · {len(names)} car(s)"
        ),
        dt=rules.dt,
        steps=list(run.frames.steps),
        series=run.frames.array(),
        channels=CHANNELS,
        names=list(names),
        footprints=[(fp.front, fp.rear, fp.half_width)] * len(names),
        track=rules.track,
        laps=rules.laps,
        events=events,
        results=results,
        meta=_meta(record, source),
    )
    scene.series, diverged = drawable_series(
        scene.series, scene.steps, scene.dt, scene.channels, scene.names
    )
    scene.meta += diverged
    if report is not None:
        scene.verify = verify_summary(report, rules.dt, names)
        if not report.ok:
            scene.verify["ghosts"] = _ghosts(record)
    return scene


def record_scene(
    record: RunRecord, source: str, report: Optional[VerifyReport] = None, samples: int = 20_000
) -> Tuple[Scene, str]:
    """The scene of any run record (replayed natively); returns it with the replayed trajectory
    hash."""
    _, states, replayed = replay_states(record, samples)
    stride = max(1, record.steps // max(samples, 1))
    marks = list(range(0, record.steps, stride)) + [record.steps]
    dt = record.config.dt
    col = {
        f: STATE_FIELDS.index(f)
        for f in ("pos.x", "pos.y", "yaw", "vel_body.x", "vel_body.y", "rates.z")
    }
    vx, vy = states[:, :, col["vel_body.x"]], states[:, :, col["vel_body.y"]]
    gaps = np.diff(np.array(marks, dtype=np.float64)) * dt
    dvy = np.zeros_like(vy)
    if len(gaps):
        dvy[1:] = np.diff(vy, axis=0) / gaps[:, None]
    lateral = dvy + vx * states[:, :, col["rates.z"]]
    series = np.stack(
        [
            states[:, :, col["pos.x"]],
            states[:, :, col["pos.y"]],
            states[:, :, col["yaw"]],
            np.hypot(vx, vy),
            lateral,
        ],
        axis=2,
    )
    names = [a.name for a in record.agents]
    footprints = [footprint_of(a.params) for a in record.agents]
    tiers = sorted({a.tier.name for a in record.agents})
    scene = Scene(
        title=f"Run record {Path(source).name}",
        subtitle=(
            f"{len(names)} agent(s) · {record.steps} steps of {dt:g} s ({record.steps * dt:.2f} "
            f"s) · {', '.join(tiers)}, {record.config.integrator.name}"
        ),
        dt=dt,
        steps=marks,
        series=series,
        channels=CHANNELS[:5],
        names=names,
        footprints=[(f.front, f.rear, f.half_width) for f in footprints],
        meta=_meta(record, source),
    )
    scene.series, diverged = drawable_series(
        scene.series, scene.steps, scene.dt, scene.channels, scene.names
    )
    scene.meta += diverged
    if report is not None:
        scene.verify = verify_summary(report, dt, names)
        if not report.ok:
            scene.verify["ghosts"] = _ghosts(record)
    return scene, replayed
