"""``vorne.verify``: rebuild a recorded run, replay its inputs, and say where it parts.

The checks, in the order the report gives them:

1. Setup: every field of the configuration and of each agent (name, tier,
   integrator, parameters, initial state) against the digest the record took
   of it when the run was made, so a changed value is named by its field; the
   parameter digests and the configuration digest of the rebuilt simulation
   against the manifest's; the manifest's own run settings against the
   record's configuration.
2. Record: the parts of the record that repeat each other (checkpoint states
   against the per-step hashes, the first checkpoint against the initial
   states, the last against the final states, the results against the
   manifest), and every input row against the CRC taken when it was logged.
3. Replay: the run rebuilt from the record and stepped through its inputs; the
   first step after which an agent's state hash differs from the recorded one,
   with the state fields that differ at the first recorded state from there
   on (that very state when the step ends on a checkpoint); the trajectory
   hashes and final states. Then every later stretch between checkpoints is
   re-run from its own recorded starting state, which tells a change confined
   to one stretch (an edited input) from one that runs through all of them (a
   different build).

A build whose texts (compiler, flags, C library) differ from the recorded one
is reported as a note; it fails nothing when the hashes match.

Steps are counted as the simulation counts them: "step k" applies input row
``k`` and takes the simulation from ``step_count == k`` to ``k + 1``; its
state hash is ``state_hashes[k]``.
"""

from __future__ import annotations

import bisect
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

import _vorne
from vorne import _digests, _vorne_run_trace
from vorne.arrays import STATE_FIELDS, array_to_state, state_to_array
from vorne.run_record import PathLike, RunRecord, Trace, load_record, record_config, trace

# How many changed input rows and differing fields the report lists by name.
_LIST_AT_MOST = 8

_BUILD_KEYS = (
    "compiler_id",
    "compiler_version",
    "cxx_flags",
    "build_type",
    "system_name",
    "system_processor",
    "git_sha",
    "libc_id",
    "libc_version",
)


@dataclass
class FieldDifference:
    field: str
    recorded: float
    replayed: float


@dataclass
class Divergence:
    """Where a replay first parts from the record within one stretch between checkpoints.

    ``step`` is the input row whose step ends in a different state for each of
    ``agents`` (index, name); ``fields`` lists, per agent index, the state
    fields that differ from the recorded state at step count ``compared_at``.
    In a comparison of two records (``vorne.compare_records``) "recorded" is
    the first record and "replayed" the second, and ``compared_at`` is
    ``None`` when no state both hold follows the step (records of two
    lengths), so no field is known.
    """

    step: int
    agents: List[Tuple[int, str]]
    stretch: Tuple[int, int]
    compared_at: Optional[int]
    fields: Dict[int, List[FieldDifference]] = field(default_factory=dict)


@dataclass
class VerifyReport:
    """The outcome of ``verify``: ``status`` 0 when everything matches, else 1."""

    path: str
    steps: int
    agents: List[str]
    checkpoint_every: int
    problems: List[str] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)
    changed_fields: List[str] = field(default_factory=list)
    changed_inputs: List[Tuple[int, int]] = field(default_factory=list)
    divergence: Optional[Divergence] = None
    agent_divergences: List[Divergence] = field(default_factory=list)
    first_checkpoint: Optional[int] = None
    stretches: List[Divergence] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return not self.problems

    @property
    def status(self) -> int:
        return 0 if self.ok else 1

    def text(self) -> str:
        head = (
            f"record {self.path}: {self.steps} steps of {len(self.agents)} agent(s), "
            f"a checkpoint every {self.checkpoint_every} steps"
        )
        lines = [head]
        if self.ok:
            lines.append(
                "MATCH: the replay reproduces every recorded state hash, the trajectory "
                "hashes and the final states, and the setup is the recorded one"
            )
        else:
            lines.append(f"MISMATCH ({len(self.problems)} finding(s)):")
            lines.extend(f"- {p}" for p in self.problems)
        lines.extend(f"note: {n}" for n in self.notes)
        return "\n".join(lines)


def _who(names: Sequence[str], index: int) -> str:
    return f"agent {index} {names[index]!r}"


_PATH = re.compile(r"^agents\[(\d+)\]\.(\w+)(?:\.(.*))?$")


def _label(path: str, names: Sequence[str]) -> str:
    """'agents[0].params.mass' -> "agent 0 'car0': parameter mass"."""
    match = _PATH.match(path)
    if path.startswith("config."):
        return f"configuration {path[len('config.') :]}"
    if not match:
        return path
    index, part, rest = int(match.group(1)), match.group(2), match.group(3)
    who = _who(names, index) if index < len(names) else f"agent {index}"
    kind = {"params": "parameter", "initial_state": "initial state field"}.get(part)
    return f"{who}: {kind} {rest}" if kind and rest else f"{who}: {part}"


def _bits(a: npt.NDArray[np.float64]) -> npt.NDArray[np.uint64]:
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def _differ_from_json(
    from_json: npt.NDArray[np.float64], exact: npt.NDArray[np.float64]
) -> npt.NDArray[np.bool_]:
    """Where a state read back from JSON differs from one kept bit for bit: every finite value
    bit for bit, but any NaN equal to any NaN, since JSON keeps neither a NaN's sign nor its
    payload (a diverged car's -NaN comes back as +NaN)."""
    nan = np.isnan(from_json) & np.isnan(exact)
    differ: npt.NDArray[np.bool_] = (_bits(from_json) != _bits(exact)) & ~nan
    return differ


def _field_differences(
    recorded: npt.NDArray[np.float64], replayed: npt.NDArray[np.float64], *, json_side: bool = False
) -> List[FieldDifference]:
    differ = (
        _differ_from_json(recorded, replayed) if json_side else _bits(recorded) != _bits(replayed)
    )
    return [
        FieldDifference(STATE_FIELDS[k], float(recorded[k]), float(replayed[k]))
        for k in np.flatnonzero(differ)
    ]


def _fields_text(
    diffs: List[FieldDifference], sides: Tuple[str, str] = ("recorded", "replayed")
) -> str:
    first, second = sides
    shown = ", ".join(
        f"{d.field} {first} {d.recorded!r} {second} {d.replayed!r}" for d in diffs[:_LIST_AT_MOST]
    )
    more = f" and {len(diffs) - _LIST_AT_MOST} more" if len(diffs) > _LIST_AT_MOST else ""
    return shown + more if diffs else "no field differs there"


def _check_setup(rec: RunRecord, report: VerifyReport, names: List[str]) -> None:
    current = _digests.fingerprints(rec.setup())
    for path, digest in current.items():
        recorded = rec.fingerprints.get(path)
        if recorded is None:
            report.problems.append(
                f"{_label(path, names)}: the record holds no digest of this field"
            )
        elif recorded != digest:
            value = dict(_digests.flatten("", rec.setup()))[path]
            report.changed_fields.append(path)
            report.problems.append(
                f"{_label(path, names)} differs from the recorded run (now {value!r})"
            )
    for path in rec.fingerprints.keys() - current.keys():
        report.problems.append(f"{_label(path, names)}: recorded, but the record has no such field")
    for index, agent in enumerate(rec.agents):
        if agent.integrator != rec.config.integrator:
            report.problems.append(
                f"{_who(names, index)}: integrator {agent.integrator.name} differs from the "
                f"configuration's {rec.config.integrator.name}; a simulation has one integrator"
            )


def _configuration_digest(
    fresh: _vorne.RunManifest, recorded: Dict[str, Any], maths: str = "libm"
) -> str:
    """The native configuration digest of the rebuilt setup (stepped in ``maths``), with
    the recorded build texts."""
    build = recorded.get("build", {})
    h = _digests.Fnv1a()
    h.update_text(str(recorded.get("vorne_core_version", "")))
    h.update_text(fresh.schema_version)
    h.update_double(fresh.dt)
    h.update_text(fresh.integrator)
    if maths != "libm":  # only a backend other than libm enters the digest, as natively
        h.update_text(maths)
    h.update_u64(fresh.master_seed)
    for agent in fresh.agents:
        h.update_text(agent.name)
        h.update_text(agent.tier)
        h.update_text(agent.params_digest)
        h.update_u64(agent.seed)
    for key in _BUILD_KEYS:
        h.update_text(str(build.get(key, "")))
    return h.hex()


def _check_manifest(
    rec: RunRecord, fresh: _vorne.RunManifest, report: VerifyReport, names: List[str]
) -> None:
    recorded = rec.manifest
    run = recorded["run"]
    for key, mine in (
        ("dt", fresh.dt),
        ("integrator", fresh.integrator),
        ("master_seed", fresh.master_seed),
    ):
        if run.get(key) != mine:
            report.problems.append(
                f"configuration {key}: the manifest records {run.get(key)!r}, "
                f"the record's configuration gives {mine!r}"
            )
    if recorded.get("schema_version") != fresh.schema_version:
        report.problems.append(
            f"configuration schema_version: the manifest records "
            f"{recorded.get('schema_version')!r}, the record's configuration "
            f"gives {fresh.schema_version!r}"
        )
    if run.get("steps") != rec.steps:
        report.problems.append(
            f"the manifest records {run.get('steps')!r} steps, the input log holds {rec.steps}"
        )
    for index, (agent, theirs) in enumerate(zip(fresh.agents, recorded["agents"])):
        for key in ("name", "tier", "seed", "params_digest"):
            if theirs.get(key) != getattr(agent, key):
                what = "parameters give" if key == "params_digest" else "record gives"
                report.problems.append(
                    f"{_who(names, index)}: {key}: the manifest records "
                    f"{theirs.get(key)!r}, the {what} {getattr(agent, key)!r}"
                )
    digest = _configuration_digest(fresh, recorded, rec.maths)
    if recorded.get("configuration_digest") != digest:
        report.problems.append(
            f"configuration_digest: the manifest records "
            f"{recorded.get('configuration_digest')!r}, the record's setup gives {digest!r}"
        )
    here = {
        "vorne_core_version": fresh.vorne_core_version,
        **{key: getattr(fresh, key) for key in _BUILD_KEYS},
    }
    there = {"vorne_core_version": recorded.get("vorne_core_version"), **recorded.get("build", {})}
    for key, value in here.items():
        if there.get(key) != value:
            report.notes.append(
                f"build differs: {key} recorded {there.get(key)!r}, this build {value!r}"
            )


def _check_record(rec: RunRecord, report: VerifyReport, names: List[str]) -> None:
    """The parts of the record that repeat each other, and the inputs against their CRCs."""
    initial = np.array([state_to_array(a.initial_state) for a in rec.agents])
    for index in range(len(names)):
        if _differ_from_json(initial[index], rec.checkpoint_states[0, index]).any():
            diffs = _field_differences(
                rec.checkpoint_states[0, index], initial[index], json_side=True
            )
            report.problems.append(
                f"{_who(names, index)}: the checkpoint at step count 0 differs from "
                f"the initial state in record.json: " + ", ".join(d.field for d in diffs)
            )
        if _differ_from_json(rec.final_states[index], rec.checkpoint_states[-1, index]).any():
            diffs = _field_differences(
                rec.checkpoint_states[-1, index], rec.final_states[index], json_side=True
            )
            report.problems.append(
                f"{_who(names, index)}: the final state in record.json differs from "
                f"the last checkpoint: " + ", ".join(d.field for d in diffs)
            )
    marks = rec.checkpoint_steps[1:].astype(np.int64)
    later = rec.checkpoint_states[1:]
    hashes = _vorne_run_trace.state_hashes(later.reshape(-1, later.shape[-1])).reshape(
        later.shape[:2]
    )
    for c, index in np.argwhere(hashes != rec.state_hashes[marks - 1]):
        report.problems.append(
            f"{_who(names, int(index))}: the checkpoint state at step count "
            f"{int(marks[c])} does not match the state hash recorded for it"
        )
    manifest = rec.manifest
    if manifest.get("trajectory_hash") != rec.trajectory_hash:
        report.problems.append(
            f"trajectory hash: record.json says {rec.trajectory_hash}, "
            f"the manifest {manifest.get('trajectory_hash')!r}"
        )
    for index, (mine, theirs) in enumerate(zip(rec.agent_trajectory_hashes, manifest["agents"])):
        if theirs.get("trajectory_hash") != mine:
            report.problems.append(
                f"{_who(names, index)}: trajectory hash: record.json says {mine}, "
                f"the manifest {theirs.get('trajectory_hash')!r}"
            )
    changed = np.argwhere(_digests.input_crc(rec.inputs) != rec.input_crc)
    if len(changed):
        report.changed_inputs = [(int(s), int(a)) for s, a in changed]
        shown = "; ".join(
            f"step {s}, {_who(names, a)} (now steer_cmd {float(rec.inputs[s, a, 0])!r}, "
            f"accel_cmd {float(rec.inputs[s, a, 1])!r})"
            for s, a in report.changed_inputs[:_LIST_AT_MOST]
        )
        more = f"; and {len(changed) - _LIST_AT_MOST} more" if len(changed) > _LIST_AT_MOST else ""
        report.problems.append(
            f"inputs: {len(changed)} input row(s) differ from those logged (CRC): {shown}{more}"
        )


def _first_divergence(
    recorded: npt.NDArray[np.uint64],
    replayed: npt.NDArray[np.uint64],
    offset: int,
    names: List[str],
) -> Optional[Tuple[int, List[Tuple[int, str]]]]:
    rows = np.flatnonzero((recorded != replayed).any(axis=1))
    if not len(rows):
        return None
    row = int(rows[0])
    agents = [(int(a), names[int(a)]) for a in np.flatnonzero(recorded[row] != replayed[row])]
    return offset + row, agents


def _divergence_at(
    step: int, agents: List[Tuple[int, str]], marks: Sequence[int], end: int
) -> Divergence:
    """A divergence at ``step``, compared at the first of ``marks`` from that step's end on."""
    c = bisect.bisect_left(marks, step + 1)
    if c == len(marks):
        return Divergence(step, agents, (marks[-1], end), None)
    return Divergence(step, agents, (marks[c - 1], marks[c]), marks[c])


def divergences(
    hashes_a: npt.NDArray[np.uint64],
    hashes_b: npt.NDArray[np.uint64],
    marks: Sequence[int],
    states_a: npt.NDArray[np.float64],
    states_b: npt.NDArray[np.float64],
    names: List[str],
) -> Tuple[Optional[Divergence], List[Divergence]]:
    """Where two runs' per-step state hashes (steps, agents) part: the first step, with
    every agent whose state it ends in differs, and each differing agent's own first step.

    Each is compared field by field at the first of ``marks`` (ascending step counts,
    starting with 0, at which ``states_a`` and ``states_b`` hold both runs' full states)
    from the end of its step on; past the last mark no field is known. ``(None, [])``
    when the hashes agree.
    """
    first = _first_divergence(hashes_a, hashes_b, 0, names)
    if first is None:
        return None, []
    step, agents = first
    overall = _divergence_at(step, agents, marks, len(hashes_a))
    differ = hashes_a != hashes_b
    own = []
    for column in np.flatnonzero(differ.any(axis=0)):
        index = int(column)
        div = _divergence_at(
            int(np.flatnonzero(differ[:, index])[0]), [(index, names[index])], marks, len(hashes_a)
        )
        if div.compared_at is not None:
            k = bisect.bisect_left(marks, div.compared_at)
            div.fields[index] = _field_differences(states_a[k, index], states_b[k, index])
        if index in dict(agents) and index in div.fields:
            overall.fields[index] = div.fields[index]
        own.append(div)
    return overall, own


def _rerun_stretches(rec: RunRecord, after: int, names: List[str]) -> List[Divergence]:
    """Re-run every stretch from index ``after`` on from its recorded start; the ones that
    differ."""
    found = []
    marks: List[int] = rec.checkpoint_steps.tolist()
    specs = [a.spec() for a in rec.agents]
    for c in range(after, len(marks) - 1):
        begin, end = marks[c], marks[c + 1]
        for index, spec in enumerate(specs):
            spec.initial_state = array_to_state(rec.checkpoint_states[c, index])
        tracer = _vorne_run_trace.Tracer(record_config(rec), specs)
        replayed = tracer.advance(rec.inputs[begin:end])
        first = _first_divergence(rec.state_hashes[begin:end], replayed, begin, names)
        if first is not None:
            states = tracer.states()
            div = Divergence(first[0], first[1], (begin, end), end)
            for index, _ in first[1]:
                div.fields[index] = _field_differences(
                    rec.checkpoint_states[c + 1, index], states[index]
                )
            found.append(div)
    return found


def _compare_replay(
    rec: RunRecord, replay: Trace, report: VerifyReport, names: List[str], rerun: bool
) -> None:
    marks: List[int] = rec.checkpoint_steps.tolist()
    divergence, own = divergences(
        rec.state_hashes,
        replay.state_hashes,
        marks,
        rec.checkpoint_states,
        replay.checkpoint_states,
        names,
    )
    if divergence is not None:
        step, agents = divergence.step, divergence.agents
        c = bisect.bisect_left(marks, step + 1)  # the checkpoint that ends the stretch
        report.divergence = divergence
        report.first_checkpoint = marks[c]
        report.problems.append(
            f"replay: the first state that differs is the one step {step} ends in (input row "
            f"{step}; step count {step + 1}, t = {(step + 1) * rec.config.dt!r} s), for "
            + ", ".join(_who(names, i) for i, _ in agents)
            + f"; the first checkpoint whose hash differs is at step count {marks[c]}"
        )
        # Each agent that differs: its own first step, and its fields at the next recorded state.
        for div in own:
            index = div.agents[0][0]
            report.agent_divergences.append(div)
            where = (
                "that state itself"
                if div.compared_at == div.step + 1
                else f"the next recorded state, step count {div.compared_at}"
            )
            report.problems.append(
                f"replay: {_who(names, index)} first differs in the state step {div.step} ends "
                f"in; fields differing at {where}: {_fields_text(div.fields[index])}"
            )
        if rerun:
            report.stretches = [report.divergence] + _rerun_stretches(rec, c, names)
            later = report.stretches[1:]
            if later:
                listed = "; ".join(
                    f"steps {d.stretch[0]}-{d.stretch[1]} (first at step {d.step}, "
                    + ", ".join(_who(names, i) for i, _ in d.agents)
                    + ")"
                    for d in later[:_LIST_AT_MOST]
                )
                more = (
                    f"; and {len(later) - _LIST_AT_MOST} more" if len(later) > _LIST_AT_MOST else ""
                )
                report.problems.append(
                    f"replay: re-run from their recorded starting states, {len(later)} later "
                    f"stretch(es) of {len(marks) - 1 - c} differ as well: {listed}{more}"
                )
            elif c < len(marks) - 1:
                report.notes.append(
                    f"every later stretch re-run from its recorded starting state reproduces the "
                    f"record: the difference is confined to steps {marks[c - 1]}-{marks[c]}"
                )
    final = np.flatnonzero(_differ_from_json(rec.final_states, replay.final_states).any(axis=1))
    for row in final:
        diffs = _field_differences(rec.final_states[row], replay.final_states[row], json_side=True)
        report.problems.append(
            f"{_who(names, int(row))}: final state differs: {_fields_text(diffs)}"
        )
    if replay.trajectory_hash != rec.trajectory_hash:
        report.problems.append(
            f"trajectory hash: recorded {rec.trajectory_hash}, replayed {replay.trajectory_hash}"
        )
        for index, (mine, theirs) in enumerate(
            zip(replay.manifest.agent_trajectory_hashes, rec.agent_trajectory_hashes)
        ):
            if mine != theirs:
                report.problems.append(
                    f"{_who(names, index)}: trajectory hash recorded {theirs}, replayed {mine}"
                )


def verify_record(
    rec: RunRecord, path: str = "<record>", *, rerun_stretches: bool = True
) -> VerifyReport:
    """``verify`` for a record already in memory. A record naming a backend this
    build lacks raises ``vorne.maths.MissingBackendError`` before anything is checked."""
    config = record_config(rec)
    names = [a.name for a in rec.agents]
    report = VerifyReport(str(path), rec.steps, names, rec.checkpoint_every)
    recorded_maths = rec.manifest["run"].get("maths", "libm")
    if recorded_maths != rec.maths:
        # Every hash would differ, and for that one reason: say it once.
        report.problems.append(
            f"maths backend: record.json names {rec.maths!r}, its manifest "
            f"{recorded_maths!r}; a run of one backend does not replay in the other"
        )
        return report
    _check_setup(rec, report, names)
    _check_record(rec, report, names)
    try:
        replay = trace(config, [a.spec() for a in rec.agents], rec.inputs, rec.checkpoint_steps)
    except ValueError as error:
        report.problems.append(f"the run cannot be rebuilt from the record: {error}")
        return report
    _check_manifest(rec, replay.manifest, report, names)
    _note_machine(rec, report)
    _compare_replay(rec, replay, report, names, rerun_stretches)
    return report


def _note_machine(rec: RunRecord, report: VerifyReport) -> None:
    """A libm record made where glibc took other maths code than here: a note, since
    that alone can move every hash."""
    from vorne.run_record import machine_record

    there = rec.extra.get("machine")
    if rec.maths != "libm" or not isinstance(there, dict):
        return
    variant, here = there.get("glibc_maths_variant"), machine_record()["glibc_maths_variant"]
    if isinstance(variant, str) and variant != here:
        report.notes.append(
            f"glibc's maths code differs: the record's machine took its {variant} "
            f"code, this one takes {here} (libm runs may differ there)"
        )


def verify(path: PathLike, *, rerun_stretches: bool = True) -> VerifyReport:
    """Rebuild the run recorded in ``path``, replay it and compare; see the module's notes.

    A file that is not a readable record raises ``vorne.RecordFormatError``.
    ``rerun_stretches=False`` skips re-running the stretches after a
    difference from their recorded starting states.
    """
    return verify_record(load_record(path), str(Path(path)), rerun_stretches=rerun_stretches)
