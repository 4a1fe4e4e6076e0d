"""Checking a race's results: replay its record, judge the replay, compare with ``results.json``.

What agreement proves: the run record verifies (``vorne.verify``: every
recorded state, hash and input agrees with a replay in this build); the cars
were set up as the rules in the record say (car, tier, integrator, step, start
places from the seed); the inputs, replayed, end in the recorded trajectory
hash; every car that finished or retired was parked from then on; and every
number of ``results.json`` is what the steward gives on that replay under
those rules. Signatures, where there are any, are checked too
(``vorne.event.signing``): the results', the record's own, and each signed
submission's, which must be for this race and for the inputs its car was
driven by; one that fails makes the results differ. What it cannot prove:
that the rules are the ones the organiser announced (give the race file to
compare them too), or why a declared retirement happened (an entrant's
controller failing is not re-run).

Status: 0 agree, 1 differ (the report says what), 2 something cannot be read.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from vorne.arrays import state_to_array
from vorne.event.drivers import Driver, ReplayDriver, StepClock
from vorne.event.entrants import EntrantSpec, check_name
from vorne.event.results import (
    RECORD_FILE,
    RESULTS_FILE,
    SECTION,
    SECTION_FORMAT,
    SECTION_VERSION,
    ResultsFormatError,
    build_results,
    load_results,
)
from vorne.event.rules import RaceRules, RulesError, rules_from_dict
from vorne.event.runner import RaceRun, build_race, run_race
from vorne.event.signing import (
    SIGNATURE,
    PublicKey,
    SigningError,
    check_entrant_statement,
    record_signer,
    results_signer,
)
from vorne.value_dicts import to_dict
from vorne.maths import MissingBackendError
from vorne.run_record import RecordFormatError, RunRecord, load_record, record_config
from vorne.verify import verify_record

PathLike = Union[str, "os.PathLike[str]"]

# Differences listed by name in a report, at most.
_LIST_AT_MOST = 12


class RaceRecordError(ValueError):
    """A run record without a readable race definition in it."""


@dataclass
class RaceDefinition:
    """The race section of a run record, read back."""

    rules: RaceRules
    entrants: List[EntrantSpec]
    retirements: List[Tuple[int, int, str]]  #: declared: (car, input row, reason)
    refused: List[Dict[str, str]]
    section: Dict[str, Any]


@dataclass
class ResultsReport:
    """The outcome of ``verify_results``."""

    source: str
    status: int = 0  #: 0 agree, 1 differ, 2 damaged
    problems: List[str] = field(default_factory=list)  #: the lines listed, headings among them
    notes: List[str] = field(default_factory=list)
    findings: int = 0  #: how many things differ: listed or summed up in an "and N more" line
    signer: Optional[PublicKey] = None  #: whose valid signature the results carry
    entrant_keys: Dict[str, PublicKey] = field(default_factory=dict)  #: signed submissions, checked
    holder_entrants: List[str] = field(
        default_factory=list
    )  #: entrants the race's holder ran (code)
    #: Set when the results and the record are of two maths backends: the one line
    #: said instead of a list of differences that would all follow from it.
    other_backends: Optional[str] = None

    def fail(self, status: int, problem: str, counts: int = 1) -> "ResultsReport":
        """Add a problem line; ``counts``: the findings it stands for (0 for a heading)."""
        self.status = max(self.status, status)
        self.problems.append(problem)
        self.findings += counts
        return self

    def text(self) -> str:
        if self.other_backends is not None:
            return f"results {self.source}: OTHER BACKENDS: {self.other_backends}"
        if self.status == 0:
            lines = [
                f"results {self.source}: AGREE: the record verifies, and judging its replay gives "
                "these results exactly"
            ]
        elif self.status == 1:
            lines = [f"results {self.source}: DIFFER ({self.findings} finding(s)):"]
            lines += [f"- {p}" for p in self.problems]
        else:
            lines = [f"results {self.source}: DAMAGED: " + "; ".join(self.problems)]
        lines += [f"note: {n}" for n in self.notes]
        return "\n".join(lines)


def read_definition(record: RunRecord, where: str) -> RaceDefinition:
    """The race definition a race's run record holds; ``RaceRecordError`` names what is wrong."""
    section = record.extra.get(SECTION)
    if not isinstance(section, dict) or section.get("format") != SECTION_FORMAT:
        raise RaceRecordError(
            f"{where}: not the record of a race (record.json has no {SECTION!r} section)"
        )
    if section.get("version") != SECTION_VERSION:
        raise RaceRecordError(f"{where}: unknown race section version {section.get('version')!r}")
    try:
        rules = rules_from_dict(section.get("rules"))
    except RulesError as error:
        raise RaceRecordError(f"{where}: record.json: race.rules.{error}") from None
    entrants: List[EntrantSpec] = []
    raw = section.get("entrants")
    if not isinstance(raw, list) or len(raw) != len(record.agents):
        raise RaceRecordError(
            f"{where}: record.json: race.entrants: expected one entrant per car "
            f"({len(record.agents)})"
        )
    for k, (entry, agent) in enumerate(zip(raw, record.agents)):
        ok = (
            isinstance(entry, dict)
            and check_name(entry.get("name")) is None
            and entry.get("name") == agent.name
            and isinstance(entry.get("source"), str)
            and entry.get("kind") in ("python", "record")
            and isinstance(entry.get("options"), dict)
        )
        if not ok:
            raise RaceRecordError(
                f"{where}: record.json: race.entrants[{k}]: expected name (car {k}'s, "
                f"{agent.name!r}), kind, source and options"
            )
        entrants.append(
            EntrantSpec(entry["name"], entry["kind"], entry["source"], entry["options"])
        )
    names = [e.name for e in entrants]
    retirements: List[Tuple[int, int, str]] = []
    declared = section.get("retirements")
    for k, entry in enumerate(declared if isinstance(declared, list) else [None]):
        fields = entry if isinstance(entry, dict) else {}
        name, step, reason = fields.get("name"), fields.get("step"), fields.get("reason")
        if not (
            name in names
            and isinstance(reason, str)
            and isinstance(step, int)
            and not isinstance(step, bool)
            and 0 <= step <= record.steps
        ):
            raise RaceRecordError(
                f"{where}: record.json: race.retirements[{k}]: expected the name of a car, "
                f"a step in [0, {record.steps}] and a reason"
            )
        retirements.append((names.index(name), step, reason))
    refused = section.get("refused", [])
    if not isinstance(refused, list) or not all(isinstance(r, dict) for r in refused):
        raise RaceRecordError(f"{where}: record.json: race.refused: expected a list of tables")
    return RaceDefinition(rules, entrants, retirements, refused, section)


def judge_record(
    record: RunRecord,
    definition: RaceDefinition,
    on_progress: Optional[Callable[[int], None]] = None,
) -> RaceRun:
    """Judge the recorded race again from its inputs alone."""
    clock = StepClock()
    drivers: List[Driver] = [
        ReplayDriver(definition.rules.car, clock, record.inputs[:, k, :])
        for k in range(len(record.agents))
    ]
    race = build_race(definition.rules, [e.name for e in definition.entrants], drivers)
    return run_race(
        race,
        definition.rules,
        drivers,
        clock,
        planned=definition.retirements,
        stop_after=record.steps,
        on_progress=on_progress,
    )


def setup_differences(record: RunRecord, rules: RaceRules, names: Sequence[str]) -> List[str]:
    """Where the record's setup is not the one the rules give (cars, start places, settings)."""
    race = build_race(rules, names, [Driver(rules.car, StepClock()) for _ in names])
    sim = race.simulation
    manifest = sim.manifest()
    found = []
    if record.maths != rules.math:
        found.append(
            f"maths backend: the record has {record.maths!r}, the rules give {rules.math!r}"
        )
    for what, mine, theirs in (
        ("dt", manifest.dt, record.config.dt),
        ("integrator", rules.integrator.name, record.config.integrator.name),
        ("master_seed", manifest.master_seed, record.config.master_seed),
    ):
        if mine != theirs:
            found.append(
                f"configuration {what}: the record has {theirs!r}, the rules give {mine!r}"
            )
    for k, agent in enumerate(record.agents):
        who = f"car {k} {agent.name!r}"
        if agent.tier != rules.tier:
            found.append(f"{who}: tier {agent.tier.name}, the rules give {rules.tier.name}")
        if to_dict(agent.params) != to_dict(rules.car):
            found.append(f"{who}: its parameters are not the rules' car {rules.car_name!r}")
        start = state_to_array(sim.state(k)).view(np.uint64)
        if not np.array_equal(state_to_array(agent.initial_state).view(np.uint64), start):
            found.append(f"{who}: it starts elsewhere than the rules' start place for it")
    return found


def _differences(recorded: Any, recomputed: Any, path: str, out: List[str]) -> None:
    if isinstance(recorded, dict) and isinstance(recomputed, dict):
        for key in list(recomputed) + [k for k in recorded if k not in recomputed]:
            where = f"{path}.{key}" if path else str(key)
            if key not in recorded:
                out.append(
                    f"{where}: missing from results.json (the replay gives {recomputed[key]!r:.80})"
                )
            elif key not in recomputed:
                out.append(
                    f"{where}: in results.json ({recorded[key]!r:.80}), but the replay gives no "
                    "such entry"
                )
            else:
                _differences(recorded[key], recomputed[key], where, out)
        return
    if isinstance(recorded, list) and isinstance(recomputed, list):
        for k, (a, b) in enumerate(zip(recorded, recomputed)):
            _differences(a, b, f"{path}[{k}]", out)
        if len(recorded) != len(recomputed):
            out.append(
                f"{path}: results.json lists {len(recorded)}, the replay gives {len(recomputed)}"
            )
        return
    same = type(recorded) is type(recomputed) and (
        recorded == recomputed
        or (isinstance(recorded, float) and math.isnan(recorded) and math.isnan(recomputed))
    )
    if not same:
        out.append(
            f"{path}: results.json says {recorded!r:.80}, the replay gives {recomputed!r:.80}"
        )


def compare_results(recorded: Dict[str, Any], recomputed: Dict[str, Any]) -> List[str]:
    """Every difference between two results documents, by path (``classification[0].race_time``)."""
    out: List[str] = []
    _differences(recorded, recomputed, "", out)
    return out


def results_paths(path: PathLike) -> Tuple[Path, Path]:
    """(results.json, folder) of a results folder or of a results file."""
    source = Path(path)
    if source.is_dir():
        return source / RESULTS_FILE, source
    return source, source.parent


def verify_results(
    path: PathLike,
    *,
    rules: Optional[RaceRules] = None,
    on_progress: Optional[Callable[[int], None]] = None,
    on_record: Optional[Callable[[RunRecord], None]] = None,
    recorded: Optional[Dict[str, Any]] = None,
) -> ResultsReport:
    """Check the results in ``path`` (a race's output folder, or its results.json) against its
    record; ``rules`` (a race file's) must then be the record's too. See the module's note.
    ``recorded``: the results document already read from there (``load_results``), so that what
    is checked is what the caller goes on to use; read here when None."""
    results_file, folder = results_paths(path)
    report = ResultsReport(str(path))
    if recorded is None:
        if not Path(path).exists():
            return report.fail(2, f"{path}: no such folder or file")
        try:
            recorded = load_results(results_file)
        except ResultsFormatError as error:
            return report.fail(2, str(error))
    name = recorded["record"].get("file", RECORD_FILE)
    if not isinstance(name, str) or Path(name).name != name or name in ("", ".", ".."):
        return report.fail(
            2, f"{results_file}: record.file: expected a file name beside it, got {name!r:.80}"
        )
    record_path = folder / name
    try:
        # The reader takes regular files only: a FIFO or a device is refused, not read.
        record = load_record(record_path)
    except RecordFormatError as error:
        return report.fail(2, str(error))
    except OSError as error:
        return report.fail(2, f"{record_path}: cannot be read ({error})")
    try:
        definition = read_definition(record, str(record_path))
    except RaceRecordError as error:
        return report.fail(2, str(error))
    try:
        record_config(record)
    except MissingBackendError as error:
        return report.fail(2, f"{record_path}: {error}")
    results_maths = (
        recorded.get("race", {}).get("math", "libm")
        if isinstance(recorded.get("race"), dict)
        else "libm"
    )
    if results_maths != record.maths:
        report.other_backends = (
            f"{results_file} is of the {results_maths!r} maths backend, its record "
            f"{record_path} of {record.maths!r}; results of two backends are not compared"
        )
        return report.fail(1, report.other_backends)
    if on_record is not None:
        on_record(record)
    check = verify_record(record, str(record_path), rerun_stretches=False)
    if not check.ok:
        report.fail(1, f"the run record {record_path} does not verify:", counts=0)
        for problem in check.problems[:_LIST_AT_MOST]:
            report.fail(1, f"  {problem}")
        if len(check.problems) > _LIST_AT_MOST:
            unlisted = len(check.problems) - _LIST_AT_MOST
            report.fail(1, f"  and {unlisted} more finding(s)", counts=unlisted)
        return report
    _check_signatures(recorded, record, definition, results_file, record_path, report)
    if rules is not None:
        mine, theirs = rules.to_dict(), definition.rules.to_dict()
        for difference in compare_results(theirs, mine)[:_LIST_AT_MOST]:
            report.fail(
                1,
                "rules: "
                + difference.replace("results.json says", "the record has").replace(
                    "the replay gives", "the race file has"
                ),
            )
    names = [e.name for e in definition.entrants]
    for problem in setup_differences(record, definition.rules, names):
        report.fail(1, f"setup: {problem}")
    if report.status:
        return report
    run = judge_record(record, definition, on_progress)
    _check_run(record, run, report)
    recomputed = build_results(run, record, definition.section)
    # The signature is the holder's, not something a replay gives; it was checked above.
    differences = compare_results({k: v for k, v in recorded.items() if k != SIGNATURE}, recomputed)
    for difference in differences[:_LIST_AT_MOST]:
        report.fail(1, difference)
    if len(differences) > _LIST_AT_MOST:
        unlisted = len(differences) - _LIST_AT_MOST
        report.fail(1, f"and {unlisted} more difference(s)", counts=unlisted)
    if folder.is_dir():
        # A page or script dropped beside the results would be published under their name.
        from vorne.event.race_folder import FOLDER_FILES

        foreign = sorted(p.name for p in folder.iterdir() if p.name not in FOLDER_FILES)
        if foreign:
            report.fail(
                1,
                f"{folder} holds {len(foreign)} file(s) a race does not write: "
                f"{', '.join(foreign[:5])}{', ...' if len(foreign) > 5 else ''}",
            )
    if report.status == 0:
        report.notes.append(
            f"{len(names)} car(s), {record.steps} steps, trajectory hash {record.trajectory_hash}"
        )
        if report.signer is not None:
            report.notes.append(f"signed by key {report.signer.fingerprint}")
        for entrant, key in sorted(report.entrant_keys.items()):
            report.notes.append(
                f"entrant {entrant!r}: submitted a run signed by key {key.fingerprint}"
            )
        if definition.retirements:
            report.notes.append(
                f"{len(definition.retirements)} retirement(s) declared by the organiser "
                "(controllers that failed are not re-run)"
            )
    return report


def _check_signatures(
    recorded: Dict[str, Any],
    record: RunRecord,
    definition: RaceDefinition,
    results_file: Path,
    record_path: Path,
    report: ResultsReport,
) -> None:
    """Every signature the results and the record carry; a failing one is a finding."""
    try:
        report.signer = results_signer(recorded, str(results_file))
    except SigningError as error:
        report.fail(1, str(error))
    try:
        record_signer(record, str(record_path))
    except SigningError as error:
        report.fail(1, str(error))
    event = definition.rules.event_digest()
    kept = definition.section.get("signatures", {})
    if not isinstance(kept, dict):
        report.fail(1, f"{record_path}: race.signatures: expected a table of entrant names")
        kept = {}
    names = [e.name for e in definition.entrants]
    for name, statement in kept.items():
        where = f"{record_path}: race.signatures[{name!r:.40}]"
        if name not in names or definition.entrants[names.index(name)].kind != "record":
            report.fail(1, f"{where}: not an entrant that raced a submitted record")
            continue
        try:
            key = check_entrant_statement(statement, record, names.index(name), event, where)
        except SigningError as error:
            report.fail(1, str(error))
            continue
        report.entrant_keys[name] = key
    report.holder_entrants = [e.name for e in definition.entrants if e.kind == "python"]


def _check_run(record: RunRecord, run: RaceRun, report: ResultsReport) -> None:
    rules = run.rules
    if run.steps < record.steps:
        report.fail(
            1,
            f"the race was over after {run.steps} steps (every car had finished or retired), "
            f"but the record runs {record.steps}",
        )
    elif not run.steward.done and run.steps < rules.max_steps:
        racing = [run.names[k] for k in np.flatnonzero(run.steward.active)]
        report.fail(
            1,
            f"the record ends after {record.steps} steps while {', '.join(map(repr, racing))} "
            f"still raced, before the time limit ({rules.max_steps} steps)",
        )
    replayed = run.simulation.trajectory_hash()
    if run.steps == record.steps and replayed != record.trajectory_hash:
        report.fail(
            1,
            f"trajectory hash: the record says {record.trajectory_hash}, judging the replay "
            f"stepped to {replayed}",
        )
    for car, row in sorted(run.kept_driving.items()):
        report.fail(
            1,
            f"car {run.names[car]!r} was parked (finished or retired) but its input at step "
            f"{row} is not the parked command: it kept driving",
        )
