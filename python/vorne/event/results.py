"""``results.json``: what a race gave, computed from the run alone.

The document (``build_results``), every number a JSON number written by
``repr`` so it reads back bit for bit::

    format, version          "vorne-race-results", 1
    vorne_version            the version that judged the race
    race                     name, format, track {name, source, length, digest}, laps, dt, tier,
                             integrator, seed, time_limit, event_digest (the rules),
                             definition_digest (the rules, entrants and declared retirements
                             as the run record holds them)
    record                   file, steps, duration [s], trajectory_hash,
                             agent_trajectory_hashes {name: hash}, configuration_digest,
                             params_digests {name: digest}
    classification           one row per car, in finishing order:
                             position, name, status ("finished", "unfinished": still running at
                             the time limit, "retired"), laps, lap_times [s], best_lap
                             {lap, time} or null, elapsed (timing start to finish) [s] or null,
                             finish_time (the finishing crossing, from the start) [s] or null,
                             penalty_time [s], penalties (count), race_time (elapsed + penalties)
                             [s] or null, gap (race_time behind the winner) [s] or null,
                             progress (along the track) [m], retirement {step, time, reason,
                             declared} or null
    fastest_lap              {name, lap, time} or null
    penalties                {name, step, time, seconds, kind, reason} per penalty paid
    incidents                {step, time, kind, cars, blame, seconds, reason}: every excursion
                             and contact, penalised or not
    retirements              {name, step, time, reason, declared}
    refused                  {name, source, reason}: submitted records that did not race
    entrant_keys             {name: fingerprint} of the entrants whose submitted records were
                             signed (only when there are any)
    signature                the signature of whoever held the race, when signed
                             (``vorne.event.signing``; not part of what a replay gives)

Finished cars are ranked by race time; the others after them by laps, then
progress. A retirement's ``step`` is the first input row the car was parked
for; ``declared`` retirements are those its driver stopped for (a controller
that raised, submitted inputs that ran out), which the record declares and a
replay cannot re-derive; every other retirement is judged from the run.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from _vorne import core_version

from vorne.event.entrants import EntrantSpec
from vorne.event.rules import RaceRules, digest
from vorne.event.runner import RaceRun
from vorne.event.signing import entrant_keys
from vorne.input_files import InputFileError, read_input
from vorne.json_guard import JsonProblem, parse
from vorne.run_record import RunRecord

FORMAT = "vorne-race-results"
VERSION = 1
SECTION = "race"  #: the key of the race's definition in the run record's record.json
SECTION_FORMAT = "vorne-race"
SECTION_VERSION = 1
RECORD_FILE = "record.zip"
RESULTS_FILE = "results.json"
PAGE_FILE = "replay.html"

PathLike = Union[str, "os.PathLike[str]"]


class ResultsFormatError(ValueError):
    """A results file that cannot be read: missing, not JSON, or not results of this format."""


def race_section(
    rules: RaceRules,
    entrants: Sequence[EntrantSpec],
    declared: Sequence[Tuple[int, int, str]],
    refused: Sequence[Dict[str, str]] = (),
    signatures: Optional[Dict[str, Dict[str, Any]]] = None,
) -> Dict[str, Any]:
    """The race's definition as the run record keeps it: rules, the entrants that raced, the
    retirements their drivers declared (car, input row, reason), the submissions refused
    before the start (name, source, reason) and the signatures of the submitted records that
    raced (name -> statement with what it signed; kept only when there are any, so unsigned
    races define themselves as they always did)."""
    section = {
        "format": SECTION_FORMAT,
        "version": SECTION_VERSION,
        "rules": rules.to_dict(),
        "entrants": [e.to_dict() for e in entrants],
        "retirements": [
            {"name": entrants[car].name, "step": step, "reason": reason}
            for car, step, reason in declared
        ],
        "refused": [dict(r) for r in refused],
    }
    if signatures:
        section["signatures"] = {name: dict(statement) for name, statement in signatures.items()}
    return section


def build_results(run: RaceRun, record: RunRecord, section: Dict[str, Any]) -> Dict[str, Any]:
    """The results document of a race run recorded in ``record`` (see the module's note)."""
    rules, names, steward = run.rules, run.names, run.steward
    manifest = record.manifest
    rows: List[Dict[str, Any]] = []
    for k, (name, car) in enumerate(zip(names, steward.cars)):
        best: Optional[Dict[str, Any]] = None
        if car.lap_times:
            lap = min(range(len(car.lap_times)), key=lambda i: (car.lap_times[i], i))
            best = {"lap": lap + 1, "time": car.lap_times[lap]}
        elapsed = race_time = None
        if car.finish_time is not None:
            start = 0.0 if rules.format == "race" else (car.timing_start or 0.0)
            elapsed = car.finish_time - start
            race_time = elapsed + car.penalty_time
        retirement = None
        if car.retirement is not None:
            r = car.retirement
            retirement = {
                "step": r.step,
                "time": r.time,
                "reason": r.reason,
                "declared": r.declared,
            }
        rows.append(
            {
                "position": 0,
                "name": name,
                "status": car.status,
                "laps": car.laps,
                "lap_times": list(car.lap_times),
                "best_lap": best,
                "elapsed": elapsed,
                "finish_time": car.finish_time,
                "penalty_time": car.penalty_time,
                "penalties": sum(1 for i in steward.incidents if k in i.blame and i.seconds > 0),
                "race_time": race_time,
                "gap": None,
                "progress": car.progress,
                "retirement": retirement,
            }
        )
    finished = sorted(
        (r for r in rows if r["status"] == "finished"),
        key=lambda r: (r["race_time"], r["finish_time"], r["name"]),
    )
    others = sorted(
        (r for r in rows if r["status"] != "finished"),
        key=lambda r: (-r["laps"], -r["progress"], r["status"] == "retired", r["name"]),
    )
    ordered = finished + others
    for position, row in enumerate(ordered, start=1):
        row["position"] = position
        if row["status"] == "finished":
            row["gap"] = row["race_time"] - finished[0]["race_time"]
    laps = [(t, r["name"], i + 1) for r in rows for i, t in enumerate(r["lap_times"])]
    fastest = None
    if laps:
        t, who, lap = min(laps)
        fastest = {"name": who, "lap": lap, "time": t}
    incidents = [
        {
            "step": i.step,
            "time": i.time,
            "kind": i.kind,
            "cars": [names[c] for c in i.cars],
            "blame": [names[c] for c in i.blame],
            "seconds": i.seconds,
            "reason": i.reason,
        }
        for i in steward.incidents
    ]
    penalties = [
        {
            "name": names[c],
            "step": i.step,
            "time": i.time,
            "seconds": i.seconds,
            "kind": i.kind,
            "reason": i.reason,
        }
        for i in steward.incidents
        if i.seconds > 0
        for c in i.blame
    ]
    retirements = sorted(
        ({"name": r["name"], **r["retirement"]} for r in rows if r["retirement"] is not None),
        key=lambda r: (r["step"], r["name"]),
    )
    agents = manifest.get("agents", [])
    document = {
        "format": FORMAT,
        "version": VERSION,
        "vorne_version": core_version,
        "race": {
            "name": rules.name,
            "format": rules.format,
            "track": {
                "name": rules.track.name,
                "source": rules.track_source,
                "length": rules.track.length,
                "digest": rules.track_digest(),
            },
            "laps": rules.laps,
            "dt": rules.dt,
            "tier": rules.tier.name,
            "integrator": rules.integrator.name,
            "seed": rules.seed,
            "time_limit": rules.time_limit,
            "event_digest": rules.event_digest(),
            "definition_digest": digest(section),
            **({} if rules.math == "libm" else {"math": rules.math}),
        },
        "record": {
            "file": RECORD_FILE,
            "steps": record.steps,
            "duration": record.steps * rules.dt,
            "trajectory_hash": record.trajectory_hash,
            "agent_trajectory_hashes": dict(zip(names, record.agent_trajectory_hashes)),
            "configuration_digest": manifest.get("configuration_digest"),
            "params_digests": {name: a.get("params_digest") for name, a in zip(names, agents)},
        },
        "classification": ordered,
        "fastest_lap": fastest,
        "penalties": penalties,
        "incidents": incidents,
        "retirements": retirements,
        "refused": section.get("refused", []),
    }
    keys = entrant_keys(section)
    if keys:
        document["entrant_keys"] = keys
    # Through JSON once, so the document compares equal to what a reader gets back.
    plain: Dict[str, Any] = json.loads(json.dumps(document, allow_nan=False))
    return plain


def results_text(document: Dict[str, Any]) -> str:
    """The document as it is written: indented JSON, non-ASCII kept, a final newline."""
    return json.dumps(document, indent=1, ensure_ascii=False, allow_nan=False) + "\n"


#: Largest results file read: a long race's incidents are some megabytes at most.
MAX_RESULTS_BYTES = 64 * 1024 * 1024


def read_results_bytes(path: PathLike) -> bytes:
    """A results file's bytes, read once and in bounded memory (``vorne.input_files``: its
    size checked before it is read, anything but a regular file refused unread)."""
    source = Path(path)
    try:
        return read_input(source, "results file", MAX_RESULTS_BYTES)
    except FileNotFoundError:
        raise ResultsFormatError(f"{source}: no such file") from None
    except IsADirectoryError:
        raise ResultsFormatError(f"{source}: is a folder, not a results file") from None
    except InputFileError as error:
        raise ResultsFormatError(str(error)) from None
    except OSError as error:
        raise ResultsFormatError(f"{source}: cannot be read ({error.strerror or error})") from None


def parse_results(data: bytes, source: PathLike) -> Dict[str, Any]:
    """The results document in ``data`` (read from ``source``); ``ResultsFormatError`` says why
    it is not one. Hostile JSON (nesting, huge numbers, lone surrogates) is an error, not a
    crash."""
    try:
        document = parse(data, str(source))
    except JsonProblem as error:
        text = str(error)
        if text.startswith(f"{source} is not JSON text ("):  # the reader's own wording for bad JSON
            text = (
                f"{source}: not JSON text, or truncated ("
                + text[len(f"{source} is not JSON text (") :]
            )
        raise ResultsFormatError(text) from None
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        got = document.get("format") if isinstance(document, dict) else None
        raise ResultsFormatError(
            f"{source}: not race results (format {got!r:.80}, expected {FORMAT!r})"
        )
    if document.get("version") != VERSION:
        raise ResultsFormatError(
            f"{source}: unknown results version {document.get('version')!r:.40}; "
            f"this vorne reads version {VERSION}"
        )
    for key, kind in (("race", dict), ("record", dict), ("classification", list)):
        if not isinstance(document.get(key), kind):
            raise ResultsFormatError(
                f"{source}: key {key!r}: expected a {'table' if kind is dict else 'list'}"
            )
    return document


def load_results(path: PathLike) -> Dict[str, Any]:
    """Read a results file; ``ResultsFormatError`` says why it is not one."""
    return parse_results(read_results_bytes(path), path)


def summary(document: Dict[str, Any]) -> str:
    """The classification as a few lines of text."""
    race = document["race"]
    lines = [f"{race['name']}: {race['laps']} lap(s) of {race['track']['name']} ({race['format']})"]
    for row in document["classification"]:
        if row["status"] == "finished":
            what = f"{row['race_time']:.3f} s"
            if row["penalty_time"]:
                what += f" (incl. {row['penalty_time']:g} s penalties)"
        elif row["status"] == "retired":
            what = f"retired after {row['laps']} lap(s): {row['retirement']['reason']}"
        else:
            what = f"unfinished, {row['laps']} lap(s) at the time limit"
        best = f", best lap {row['best_lap']['time']:.3f} s" if row["best_lap"] else ""
        lines.append(f"{row['position']:>3}. {row['name']}  {what}{best}")
    lines.append(f"trajectory hash {document['record']['trajectory_hash']}")
    return "\n".join(lines)
