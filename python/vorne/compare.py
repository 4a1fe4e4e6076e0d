"""``vorne.compare_records``: two run records of one configuration, compared as recorded.

Two parties run the same configuration and each saves a run record; the
comparison says whether the two runs are the same, bit for bit, and where they
part if not. Neither record is replayed (``vorne.verify`` replays one); what
each recorded is compared, in this order, the first two settling it in one line:

1. The setup: every field of the configuration and of each agent, by the
   digests records fingerprint them with. Runs of two setups are not compared
   step by step ("OTHER CONFIGURATIONS").
2. The maths backend. Runs of two backends part at their first transcendental,
   so they are not compared step by step either ("OTHER BACKENDS").
3. The run ("MATCH" or "DIFFER"): the lengths, every input row, the state
   hash after every step (the first step and agents where they part, and each
   agent's own first step with the state fields that differ at the next state
   both records hold: the divergence report ``vorne.verify`` gives), the full
   states at every step count both records hold a checkpoint at (bit for bit,
   which also sees the sign of a zero the state hash takes alike), and the
   trajectory hashes.

Builds and machines that differ are notes. A difference gets a likely reason
where one is known: inputs that part before the states do, or, for two libm
records, the two machines' ``machine`` keys showing that glibc took its FMA
maths code on one and not on the other.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from vorne import _digests
from vorne.maths import MissingBackendError, check_math
from vorne.run_record import PathLike, RunRecord, load_record
from vorne.verify import (
    _BUILD_KEYS,
    _LIST_AT_MOST,
    Divergence,
    _bits,
    _field_differences,
    _fields_text,
    _label,
    _who,
    divergences,
)

MATCH = "MATCH"
DIFFER = "DIFFER"
OTHER_BACKENDS = "OTHER BACKENDS"
OTHER_CONFIGURATIONS = "OTHER CONFIGURATIONS"

# The machine keys compared as notes; the glibc maths variant is also a likely reason.
_MACHINE_KEYS = ("libc", "processor", "glibc_maths_variant")


@dataclass
class CompareReport:
    """The outcome of ``compare_records``: ``status`` 0 when the two runs are the same, else 1.

    ``outcome`` is ``"MATCH"``, ``"DIFFER"``, ``"OTHER BACKENDS"`` or ``"OTHER
    CONFIGURATIONS"``; the last two are said in one line (``problems`` holds
    just it), since every step would differ for that one reason. In the
    divergences "recorded" is the first record (A) and "replayed" the second
    (B). ``changed_fields`` names the setup fields that differ (dotted paths,
    as in ``RunRecord.fingerprints``), ``changed_inputs`` the (step, agent)
    input rows, ``compared_steps`` how many steps both records hold.
    """

    first: str
    second: str
    steps: Tuple[int, int]
    agents: List[str]
    outcome: str = MATCH
    problems: List[str] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)
    likely_reason: Optional[str] = None
    changed_fields: List[str] = field(default_factory=list)
    changed_inputs: List[Tuple[int, int]] = field(default_factory=list)
    compared_steps: int = 0
    divergence: Optional[Divergence] = None
    agent_divergences: List[Divergence] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return self.outcome == MATCH

    @property
    def status(self) -> int:
        return 0 if self.ok else 1

    def text(self) -> str:
        head = f"records A = {self.first}, B = {self.second}"
        if self.outcome in (OTHER_BACKENDS, OTHER_CONFIGURATIONS):
            return f"{head}: {self.outcome}: {self.problems[0]}"
        a, b = self.steps
        length = f"{a} steps" if a == b else f"A {a} steps, B {b} steps"
        lines = [f"{head}: {length} of {len(self.agents)} agent(s)"]
        if self.ok:
            lines.append(
                "MATCH: the same setup and maths backend, the same inputs, the same state hash "
                "after every step, the same states wherever both hold one, and the same "
                "trajectory hashes (as recorded: neither record was replayed)"
            )
        else:
            lines.append(f"DIFFER ({len(self.problems)} finding(s)):")
            lines.extend(f"- {p}" for p in self.problems)
        if self.likely_reason is not None:
            lines.append(f"likely reason: {self.likely_reason}")
        lines.extend(f"note: {n}" for n in self.notes)
        return "\n".join(lines)


def _value(values: Dict[str, Any], path: str) -> str:
    return repr(values[path]) if path in values else "nothing"


def _setup_differences(a: RunRecord, b: RunRecord, report: CompareReport) -> List[str]:
    """The setup fields that differ, each as a short text; agents only one record has are
    counted, not listed field by field."""
    found = []
    if len(a.agents) != len(b.agents):
        found.append(f"A has {len(a.agents)} agent(s), B {len(b.agents)}")
    setup_a, setup_b = a.setup(), b.setup()
    shared = min(len(a.agents), len(b.agents))
    setup_a["agents"], setup_b["agents"] = setup_a["agents"][:shared], setup_b["agents"][:shared]
    prints_a, prints_b = _digests.fingerprints(setup_a), _digests.fingerprints(setup_b)
    values_a = dict(_digests.flatten("", setup_a))
    values_b = dict(_digests.flatten("", setup_b))
    names = report.agents
    for path in list(prints_a) + [p for p in prints_b if p not in prints_a]:
        if prints_a.get(path) == prints_b.get(path):
            continue
        report.changed_fields.append(path)
        found.append(
            f"{_label(path, names)}: A {_value(values_a, path)}, B {_value(values_b, path)}"
        )
    return found


def _inputs(a: RunRecord, b: RunRecord, steps: int, report: CompareReport) -> Optional[str]:
    """The finding for the input rows that differ (bit for bit) in the steps both hold:
    how many, and each agent's first, since the later ones mostly follow from it."""
    mine, theirs = a.inputs[:steps], b.inputs[:steps]
    changed = np.argwhere((_bits(mine) != _bits(theirs)).any(axis=2))
    if not len(changed):
        return None
    report.changed_inputs = [(int(s), int(i)) for s, i in changed]
    names = report.agents
    firsts: Dict[int, int] = {}
    for s, i in report.changed_inputs:
        firsts.setdefault(i, s)

    def row(inputs: Any, s: int, i: int) -> str:
        return f"steer_cmd {float(inputs[s, i, 0])!r}, accel_cmd {float(inputs[s, i, 1])!r}"

    shown = "; ".join(
        f"step {s}, {_who(names, i)} (A {row(mine, s, i)}; B {row(theirs, s, i)})"
        for i, s in sorted(firsts.items())[:_LIST_AT_MOST]
    )
    more = f"; and {len(firsts) - _LIST_AT_MOST} more" if len(firsts) > _LIST_AT_MOST else ""
    return (
        f"inputs: {len(changed)} input row(s) differ, each agent's first: {shown}{more}"
        if len(changed) > 1
        else f"inputs: 1 input row differs: {shown}"
    )


def _common_marks(a: RunRecord, b: RunRecord) -> Tuple[List[int], Any, Any]:
    """The step counts both records hold a checkpoint at, with each one's states there."""
    where_a = {int(m): k for k, m in enumerate(a.checkpoint_steps.tolist())}
    where_b = {int(m): k for k, m in enumerate(b.checkpoint_steps.tolist())}
    marks = sorted(where_a.keys() & where_b.keys())  # 0 is always among them
    return (
        marks,
        a.checkpoint_states[[where_a[m] for m in marks]],
        b.checkpoint_states[[where_b[m] for m in marks]],
    )


def _compare_runs(a: RunRecord, b: RunRecord, report: CompareReport) -> None:
    names = report.agents
    steps = report.compared_steps
    if a.steps != b.steps:
        report.problems.append(
            f"lengths: A holds {a.steps} steps, B {b.steps}; the first {steps} are compared"
        )
    inputs = _inputs(a, b, steps, report)
    marks, states_a, states_b = _common_marks(a, b)
    divergence, own = divergences(
        a.state_hashes[:steps], b.state_hashes[:steps], marks, states_a, states_b, names
    )
    report.divergence, report.agent_divergences = divergence, own
    if divergence is not None:
        step = divergence.step
        report.problems.append(
            f"the first state that differs is the one step {step} ends in (input row {step}; "
            f"step count {step + 1}, t = {(step + 1) * a.config.dt!r} s), for "
            + ", ".join(_who(names, i) for i, _ in divergence.agents)
        )
        for div in own:
            index = div.agents[0][0]
            start = f"{_who(names, index)} first differs in the state step {div.step} ends in"
            if div.compared_at is None:
                report.problems.append(f"{start}; no state both records hold follows it")
                continue
            where = (
                "that state itself"
                if div.compared_at == div.step + 1
                else f"the next state both records hold, step count {div.compared_at}"
            )
            report.problems.append(
                f"{start}; fields differing at {where}: "
                f"{_fields_text(div.fields[index], ('A', 'B'))}"
            )
    else:
        # The hashes take +0.0 and -0.0 alike; the checkpoint states keep every bit.
        differ = np.argwhere((_bits(states_a) != _bits(states_b)).any(axis=2))
        if len(differ):
            k, index = (int(v) for v in differ[0])
            diffs = _field_differences(states_a[k, index], states_b[k, index])
            # The hash takes every field and tells all but the sign of a zero apart, so any
            # other difference is a state that is not the one its hash was taken of.
            zero_signs = all(d.recorded == 0.0 and d.replayed == 0.0 for d in diffs)
            why = (
                "where the state hash does not look (the sign of a zero)"
                if zero_signs
                else "though every state hash agrees: a record's states are not the ones its "
                "hashes were taken of (changed after its run)"
            )
            report.problems.append(
                f"{_who(names, index)}: the states at step count {marks[k]} differ {why}: "
                f"{_fields_text(diffs, ('A', 'B'))}"
            )
    if inputs is not None:
        report.problems.append(inputs)
    if a.steps == b.steps and a.trajectory_hash != b.trajectory_hash:
        report.problems.append(f"trajectory hash: A {a.trajectory_hash}, B {b.trajectory_hash}")
    if report.problems:
        report.outcome = DIFFER
        report.likely_reason = _likely_reason(a, b, report)


def _variant(rec: RunRecord) -> Optional[str]:
    machine = rec.extra.get("machine")
    variant = machine.get("glibc_maths_variant") if isinstance(machine, dict) else None
    return variant if isinstance(variant, str) else None


def _likely_reason(a: RunRecord, b: RunRecord, report: CompareReport) -> Optional[str]:
    first_input = report.changed_inputs[0] if report.changed_inputs else None
    first_state = report.divergence.step if report.divergence is not None else None
    if first_input is not None and first_state is None:
        step, index = first_input
        return (
            f"the inputs differ (first at step {step}, {_who(report.agents, index)}) while no "
            "state does: commands that move no state (beyond a limit), or a record changed "
            "after its run"
        )
    if first_input is not None and first_state is not None and first_input[0] <= first_state:
        step, index = first_input
        return (
            f"the inputs part first, at step {step} for {_who(report.agents, index)}: the "
            "commands differ (a policy that gave other commands, or a record changed after "
            "its run)"
        )
    variant_a, variant_b = _variant(a), _variant(b)
    if a.maths == "libm" and variant_a and variant_b and variant_a != variant_b:
        return (
            f"A was made where glibc took its {variant_a} maths code, B where it took its "
            f"{variant_b} code; libm runs of the same inputs part there (the portable backend "
            "gives the same bits on both)"
        )
    return None


def _notes(a: RunRecord, b: RunRecord, report: CompareReport) -> None:
    for side, rec in (("A", a), ("B", b)):
        edited = rec.fingerprints != _digests.fingerprints(rec.setup()) or bool(
            (_digests.input_crc(rec.inputs) != rec.input_crc).any()
        )
        if edited:
            name = report.first if side == "A" else report.second
            report.notes.append(
                f"{side}'s setup or inputs no longer agree with the digests it recorded: it was "
                f"changed after the run (python -m vorne verify {name} names what)"
            )
    manifest_a, manifest_b = a.manifest, b.manifest
    build_a = {"vorne_core_version": manifest_a.get("vorne_core_version"), **manifest_a["build"]}
    build_b = {"vorne_core_version": manifest_b.get("vorne_core_version"), **manifest_b["build"]}
    for key in ("vorne_core_version", *_BUILD_KEYS):
        if build_a.get(key) != build_b.get(key):
            report.notes.append(
                f"builds differ: {key} A {build_a.get(key)!r}, B {build_b.get(key)!r}"
            )
    machine_a, machine_b = a.extra.get("machine"), b.extra.get("machine")
    if isinstance(machine_a, dict) and isinstance(machine_b, dict):
        for key in _MACHINE_KEYS:
            said = key == "glibc_maths_variant" and report.likely_reason is not None
            if machine_a.get(key) != machine_b.get(key) and not said:
                report.notes.append(
                    f"machines differ: {key} A {machine_a.get(key)!r}, B {machine_b.get(key)!r}"
                )


def _with_backend(rec: RunRecord, name: str) -> RunRecord:
    try:
        check_math(rec.maths, "record.json: maths")
    except MissingBackendError as error:
        raise MissingBackendError(f"{name}: {error}") from None
    return rec


def _named(source: Union[PathLike, RunRecord], fallback: str) -> Tuple[RunRecord, str]:
    if isinstance(source, RunRecord):
        return source, fallback
    return load_record(source), str(Path(source))


def compare_records(
    a: Union[PathLike, RunRecord],
    b: Union[PathLike, RunRecord],
    *,
    names: Optional[Sequence[str]] = None,
) -> CompareReport:
    """Compare two run records (files or ``RunRecord`` objects); see the module's notes.

    ``names`` (two texts) names them in the report; by default a file by its
    path. A file that is not a readable record raises ``vorne.RecordFormatError``
    and a record naming a backend this build lacks
    ``vorne.maths.MissingBackendError``, each naming the record.
    """
    rec_a, name_a = _named(a, "<record 1>")
    rec_b, name_b = _named(b, "<record 2>")
    if names is not None:
        if isinstance(names, str) or len(names) != 2:
            raise ValueError(f"names must be two texts, one a record, got {names!r}")
        name_a, name_b = (str(name) for name in names)
    _with_backend(rec_a, name_a)
    _with_backend(rec_b, name_b)
    agents = [x.name for x in rec_a.agents] + [x.name for x in rec_b.agents[len(rec_a.agents) :]]
    report = CompareReport(name_a, name_b, (rec_a.steps, rec_b.steps), agents)
    report.compared_steps = min(rec_a.steps, rec_b.steps)
    setup = _setup_differences(rec_a, rec_b, report)
    if setup:
        report.outcome = OTHER_CONFIGURATIONS
        shown = "; ".join(setup[:_LIST_AT_MOST])
        more = f"; and {len(setup) - _LIST_AT_MOST} more" if len(setup) > _LIST_AT_MOST else ""
        backends = (
            f"; they are of two maths backends as well, {rec_a.maths} and {rec_b.maths}"
            if rec_a.maths != rec_b.maths
            else ""
        )
        report.problems.append(
            f"the two are runs of different setups ({shown}{more}){backends}; "
            "their steps are not compared"
        )
        return report
    if rec_a.maths != rec_b.maths:
        report.outcome = OTHER_BACKENDS
        report.problems.append(
            f"A was made with the {rec_a.maths} maths backend, B with the {rec_b.maths} one; "
            "runs of two backends part at their first transcendental, so their steps are not "
            "compared"
        )
        return report
    _compare_runs(rec_a, rec_b, report)
    _notes(rec_a, rec_b, report)
    return report
