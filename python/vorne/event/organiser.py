"""Holding a race: entrants made into drivers, the race run, its record and results.

A Python entrant runs in a process of its own unless the organiser trusts it
(``vorne.event.isolation``); one that cannot be imported or set up still
takes its place on the grid and retires at the start with the reason; the
race goes on. A submitted record is checked before the race (it must be a
readable run record that verifies, of one car, with the race's car, tier,
integrator, step and time-trial start); one that fails is *refused*: it does not race, and the
results list it apart with the reason. After the race, the car of an accepted
record is checked to have driven the submitted run state for state. A signed
record must carry a valid signature for this race (``vorne.event.signing``),
or it is refused; its signature goes into the race's record.
"""

from __future__ import annotations

import contextlib
import os
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from vorne.arrays import state_to_array
from vorne.event.drivers import Driver, InputsDriver, PolicyDriver, StepClock
from vorne.event.entrant_process import ProcessDriver, start_entrants
from vorne.event.entrants import EntrantError, EntrantSpec, load_policy
from vorne.event.isolation import Isolation, entrant_search_path
from vorne.event.record_room import definition_problem
from vorne.event.results import SECTION, build_results, race_section
from vorne.event.rules import MAX_STEPS, RaceRules, grid_problem
from vorne.event.runner import RaceRun, build_race, run_race, time_trial_start
from vorne.event.signing import SigningError, submission_statement
from vorne.value_dicts import to_dict
from vorne.run_record import RecordFormatError, RunRecord, load_record, record_run
from vorne.verify import verify_record


class RaceError(RuntimeError):
    """The race cannot be held or recorded as asked; the message says why."""


@dataclass
class Submission:
    """A submitted record that passed its checks: its inputs and per-step state hashes."""

    inputs: npt.NDArray[np.float64]
    state_hashes: npt.NDArray[np.uint64]
    signature: Optional[Dict[str, Any]] = (
        None  #: the team's statement and what it signed, if signed
    )


@dataclass
class HeldRace:
    """A race as held: the run, its record (with the race's definition in it) and its results."""

    run: RaceRun
    record: RunRecord
    results: Dict[str, Any]
    refused: List[Dict[str, str]] = field(default_factory=list)


def check_submission(rules: RaceRules, spec: EntrantSpec) -> Submission:
    """A submitted record fit to enter the time trial; ``EntrantError`` says why it is refused."""
    if rules.format != "time_trial":
        raise EntrantError(
            'a submitted record can enter a time trial only (format = "time_trial"): '
            "in a race its car would need a place on the grid"
        )
    try:
        record = load_record(spec.source)
    except RecordFormatError as error:
        raise EntrantError(f"not a readable run record: {error}") from None
    except OSError as error:
        raise EntrantError(f"{spec.source}: cannot be read ({error})") from None
    report = verify_record(record, spec.source, rerun_stretches=False)
    if not report.ok:
        first = report.problems[0]
        more = (
            f" (and {len(report.problems) - 1} more finding(s))" if len(report.problems) > 1 else ""
        )
        raise EntrantError(f"the record does not verify: {first}{more}")
    if len(record.agents) != 1:
        raise EntrantError(f"a submitted record holds one car; this one holds {len(record.agents)}")
    agent = record.agents[0]
    expected = time_trial_start(rules)
    checks = [
        (
            "step",
            record.config.dt == rules.dt,
            f"{record.config.dt!r} s, the race's {rules.dt!r} s",
        ),
        ("maths", record.maths == rules.math, f"{record.maths}, the race's {rules.math}"),
        (
            "integrator",
            record.config.integrator == rules.integrator,
            f"{record.config.integrator.name}, the race's {rules.integrator.name}",
        ),
        ("tier", agent.tier == rules.tier, f"{agent.tier.name}, the race's {rules.tier.name}"),
        (
            "car",
            to_dict(agent.params) == to_dict(rules.car),
            f"parameters other than the race's car {rules.car_name!r}",
        ),
        (
            "start",
            np.array_equal(
                state_to_array(agent.initial_state).view(np.uint64),
                state_to_array(expected).view(np.uint64),
            ),
            "another place or speed than the time trial's start",
        ),
    ]
    for what, ok, detail in checks:
        if not ok:
            raise EntrantError(f"the record's {what} differs from the race's: {detail}")
    try:
        signature = submission_statement(record, spec.source, rules.event_digest())
    except SigningError as error:
        raise EntrantError(str(error)) from None
    return Submission(
        np.array(record.inputs[:, 0, :]), np.array(record.state_hashes[:, 0]), signature
    )


PathLike = Union[str, "os.PathLike[str]"]


@contextlib.contextmanager
def _importing_from(search_path: Sequence[str]) -> Iterator[None]:
    """``sys.path`` as the search path while trusted entrants are imported, then as it was."""
    saved = list(sys.path)
    sys.path[:] = list(search_path)
    try:
        yield
    finally:
        sys.path[:] = saved


def make_drivers(
    rules: RaceRules,
    entrants: Sequence[EntrantSpec],
    clock: StepClock,
    submissions: Dict[str, Submission],
    isolation: Isolation = Isolation(),
    search_path: Sequence[str] = (),
) -> List[Driver]:
    """A driver per entrant, in their order: submitted inputs, an entrant's process, or (trusted)
    the entrant's policy called in this process."""
    path = list(search_path) or entrant_search_path()
    python = [spec for spec in entrants if spec.kind == "python"]
    remote: List[Driver] = []
    if not isolation.trusted and python:
        remote = list(start_entrants(python, rules.to_dict(), path, isolation, clock, rules.car))
    drivers: List[Driver] = []
    try:
        for spec in entrants:
            if spec.kind == "record":
                drivers.append(InputsDriver(rules.car, clock, submissions[spec.name].inputs))
            elif not isolation.trusted:
                drivers.append(remote.pop(0))
            else:
                try:
                    with _importing_from(path):
                        policy = load_policy(spec, rules.track, rules.car, rules.dt)
                except EntrantError as error:
                    drivers.append(PolicyDriver(rules.car, clock, None, str(error)))
                else:
                    drivers.append(PolicyDriver(rules.car, clock, policy))
    except BaseException:
        close_drivers(drivers + remote)
        raise
    return drivers


def close_drivers(drivers: Sequence[Driver]) -> None:
    """Stop every entrant's process (those still running)."""
    for driver in drivers:
        if isinstance(driver, ProcessDriver):
            driver.process.close()


#: Longest checkpoint stride a race records: a stride past the longest race's steps records the
#: same checkpoints, and the record reader takes whole numbers of a bounded size only.
MAX_CHECKPOINT_EVERY = MAX_STEPS


def entry_problem(
    rules: RaceRules, entrants: Sequence[EntrantSpec], checkpoint_every: int = 100
) -> Optional[str]:
    """Why the race cannot be held and recorded with these entrants, before anything runs: a
    grid they overlap on, a definition or stride its run record could not hold; None when it can."""
    if (
        isinstance(checkpoint_every, bool)
        or not isinstance(checkpoint_every, int)
        or not 1 <= checkpoint_every <= MAX_CHECKPOINT_EVERY
    ):
        return (
            f"checkpoint_every must be a whole number in [1, {MAX_CHECKPOINT_EVERY}], got "
            f"{checkpoint_every!r}"
        )
    problem = grid_problem(rules, len(entrants))
    if problem is not None:
        return problem
    return definition_problem(race_section(rules, entrants, []), len(entrants))


def hold_race(
    rules: RaceRules,
    entrants: Sequence[EntrantSpec],
    *,
    checkpoint_every: int = 100,
    on_progress: Optional[Callable[[int], None]] = None,
    isolation: Optional[Isolation] = None,
    race_folder: Optional[PathLike] = None,
) -> HeldRace:
    """Run the race with these entrants and record it; ``RaceError`` when nobody can race, or
    when the race could not be recorded as asked (``entry_problem``).

    ``isolation`` (default ``Isolation()``: every Python entrant in a process of its own) says
    how entrants run; their modules are looked for as on the command line: the current folder,
    the installed packages and ``race_folder`` (the race file's folder, if any). Every entrant's
    process is stopped before this returns or raises; ``ValueError`` for isolation settings that
    cannot be used."""
    isolation = isolation if isolation is not None else Isolation()
    problem = isolation.problem()
    if problem is not None:
        raise ValueError(f"isolation.{problem}")
    names = [e.name for e in entrants]
    if len(set(names)) != len(names):
        twice = next(n for n in names if names.count(n) > 1)
        raise RaceError(f"entrant {twice!r} is entered twice")
    problem = entry_problem(rules, entrants, checkpoint_every)
    if problem is not None:
        raise RaceError(problem)
    refused: List[Dict[str, str]] = []
    submissions: Dict[str, Submission] = {}
    racing: List[EntrantSpec] = []
    for spec in entrants:
        if spec.kind == "record":
            try:
                submissions[spec.name] = check_submission(rules, spec)
            except EntrantError as error:
                refused.append({"name": spec.name, "source": spec.source, "reason": str(error)})
                continue
        racing.append(spec)
    if not racing:
        raise RaceError(
            "no entrant can race: " + "; ".join(f"{r['name']}: {r['reason']}" for r in refused)
            if refused
            else "no entrants"
        )
    clock = StepClock()
    drivers = make_drivers(
        rules, racing, clock, submissions, isolation, entrant_search_path(race_folder)
    )
    try:
        race = build_race(rules, [e.name for e in racing], drivers)
        run = run_race(race, rules, drivers, clock, on_progress=on_progress)
    finally:
        close_drivers(drivers)
    record = record_run(run.simulation, checkpoint_every)
    _check_submitted_runs(run, record, racing, submissions)
    signatures = {name: s.signature for name, s in submissions.items() if s.signature is not None}
    section = race_section(rules, racing, run.declared, refused, signatures)
    record.extra[SECTION] = section
    results = build_results(run, record, section)
    return HeldRace(run, record, results, refused)


def _check_submitted_runs(
    run: RaceRun,
    record: RunRecord,
    racing: Sequence[EntrantSpec],
    submissions: Dict[str, Submission],
) -> None:
    for k, spec in enumerate(racing):
        if spec.kind != "record":
            continue
        car = run.steward.cars[k]
        parked: List[int] = [record.steps]
        if car.finish_step is not None:
            parked.append(car.finish_step + 1)
        if car.retirement is not None:
            parked.append(car.retirement.step)
        rows = min(min(parked), len(submissions[spec.name].state_hashes))
        ours = record.state_hashes[:rows, k]
        theirs = submissions[spec.name].state_hashes[:rows]
        differ = np.flatnonzero(ours != theirs)
        if len(differ):
            raise RaceError(
                f"entrant {spec.name!r}: the car did not drive the submitted run: its state "
                f"after step {int(differ[0])} differs from the submitted record's"
            )
