"""The race file, ``RACE.toml``: a race's rules and, optionally, its entrants.

Layout (every key but ``race.track``, ``race.laps`` and ``race.time_limit``
has the default shown; ``docs/racing-events.md`` has the whole story)::

    [race]
    name = "Club race"          # shown on the results and the page
    track = "oval"              # a bundled track, or a track file (relative to this file)
    laps = 3
    time_limit = 120.0          # [s]
    format = "race"             # or "time_trial"
    seed = 0
    tier = "L1"                 # L0, L1, L2 (or the full names)
    integrator = "RK4"          # or "SemiImplicitEuler"
    math = "libm"               # or "portable": the same bits on every machine
    dt = 0.01                   # [s]
    car = "default"             # a bundled car, or a car directory (relative to this file)
    start_speed = 0.0           # [m/s]

    [grid]                      # races only
    spacing = 1.0               # rows [m]
    lateral = 0.3               # columns left and right of the centreline [m]
    shuffle = true              # draw the order from the seed; false: the order of entry

    [time_trial]                # time trials only
    run_up = 1.0                # the start lies this far behind the line [m]

    [stewarding]
    stall_time = 10.0           # [s] under 1 m of progress in this long retires the car; 0 never

    [stewarding.track_limits]
    off = "all_corners"         # "any_corner", "all_corners" or "centre" off the track
    penalty = 2.0               # [s] per excursion
    rejoin = 1.0                # [s] back on the track that end an excursion
    retire_after = 10.0         # [s] continuously off retires the car; 0 never

    [stewarding.contacts]
    blame = "behind"            # "behind", "both" or "none"
    penalty = 5.0               # [s] per incident, to each car to blame
    separation = 1.0            # [s] apart before the same two cars' next touch counts
    alongside = 0.1             # [m] closer along the track than this: nobody to blame

    [isolation]                 # how module:attribute entrants run (vorne.event.isolation)
    trusted = false             # true: in the organiser's process, without limits or deadline
    step_deadline = 1.0         # [s] to answer one step
    start_deadline = 60.0       # [s] to import and set up
    memory = 4096               # [MiB] address space
    cpu_time = 600.0            # [s] CPU time over the race
    open_files = 256
    user = ""                   # run them as this user (the organiser must be root); "": the organiser's

    [[entrant]]                 # as many as there are; --entrant adds more
    name = "red"
    controller = "vorne:PurePursuit"   # module:attribute ...
    options = { speed = 5.0 }          # ... called with these (and the track)
    # record = "submission.zip"        # ... or a submitted run record (time trials)

Every error names the file and the key, and says what was expected.
"""  # noqa: E501  (an example race file, its comments aligned)

from __future__ import annotations

import os
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Mapping, Tuple, Union

import _vorne

from vorne.cars import bundled_cars, load_car
from vorne.event.entrants import EntrantSpec, check_name, check_options
from vorne.event.isolation import Isolation
from vorne.event.rules import (
    BLAME_RULES,
    FORMATS,
    OFF_RULES,
    Contacts,
    RaceRules,
    Stewarding,
    TrackLimits,
    check_rules,
)
from vorne.input_files import InputFileError, read_input
from vorne.maths import KNOWN, MissingBackendError, check_math
from vorne.race import Track, bundled_tracks, load_track
from vorne.tiers import implemented_tiers

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

PathLike = Union[str, "os.PathLike[str]"]


class RaceFileError(ValueError):
    """A race file that cannot be used; the message names the file and the key."""


@dataclass
class RaceFile:
    """What a race file holds."""

    path: Path
    rules: RaceRules
    entrants: List[EntrantSpec] = field(default_factory=list)
    isolation: Isolation = field(
        default_factory=Isolation
    )  #: how its module:attribute entrants run


class _Table:
    """One table of the file, read key by key; ``done`` refuses the keys nobody asked for."""

    def __init__(self, source: Path, prefix: str, data: Mapping[str, Any]) -> None:
        self.source, self.prefix, self.data = source, prefix, data
        self.used: set[str] = set()

    def fail(self, key: str, problem: str) -> RaceFileError:
        return RaceFileError(f"{self.source}: {self.prefix}{key}: {problem}")

    def get(self, key: str, kind: Any, default: Any, what: str) -> Any:
        self.used.add(key)
        if key not in self.data:
            if default is _REQUIRED:
                raise self.fail(key, f"missing (expected {what})")
            return default
        value = self.data[key]
        if kind is float:
            ok = isinstance(value, (int, float)) and not isinstance(value, bool)
            value = float(value) if ok else value
        elif kind is int:
            ok = isinstance(value, int) and not isinstance(value, bool)
        else:
            ok = isinstance(value, kind)
        if not ok:
            raise self.fail(key, f"expected {what}, got {value!r:.80}")
        return value

    def choice(self, key: str, choices: Tuple[str, ...], default: str) -> str:
        value: str = self.get(key, str, default, "one of " + ", ".join(map(repr, choices)))
        if value not in choices:
            raise self.fail(
                key, f"expected one of {', '.join(map(repr, choices))}, got {value!r:.80}"
            )
        return value

    def table(self, key: str) -> "_Table":
        data = self.get(key, dict, {}, "a table")
        return _Table(self.source, f"{self.prefix}{key}.", data)

    def done(self) -> None:
        for key in self.data:
            if key not in self.used:
                raise self.fail(key, "unknown key")


_REQUIRED = object()


#: Largest race file read [bytes]: rules and entrants are a few lines each (tracks and cars are
#: files of their own).
MAX_RACE_FILE_BYTES = 4 << 20


def _read(source: Path) -> Dict[str, Any]:
    try:
        raw = read_input(source, "race file", MAX_RACE_FILE_BYTES)
    except FileNotFoundError:
        raise RaceFileError(f"{source}: no such race file") from None
    except IsADirectoryError:
        raise RaceFileError(f"{source}: is a folder, not a race file") from None
    except InputFileError as error:
        raise RaceFileError(str(error)) from None
    except OSError as error:
        raise RaceFileError(f"{source}: cannot be read ({error.strerror or error})") from None
    try:
        return tomllib.loads(raw.decode("utf-8"))
    except UnicodeDecodeError as error:
        raise RaceFileError(f"{source}: not UTF-8 text ({error})") from None
    except tomllib.TOMLDecodeError as error:
        raise RaceFileError(f"{source}: not valid TOML: {error}") from None


def _track(table: _Table, base: Path) -> Tuple[Track, str]:
    name = table.get(
        "track",
        str,
        _REQUIRED,
        f"a bundled track ({', '.join(bundled_tracks())}), a track file or a map's YAML",
    )
    if name in bundled_tracks():
        return load_track(name), name
    path = base / name
    if not path.is_file():
        raise table.fail(
            "track",
            f"{name!r} is neither a bundled track ({', '.join(bundled_tracks())}) "
            f"nor a track file (looked for {path})",
        )
    try:
        return load_track(path), name  # a track CSV or a map's YAML
    except (ValueError, OSError) as error:
        raise table.fail("track", str(error)) from None


def _car(table: _Table, base: Path) -> Tuple[_vorne.VehicleParams, str]:
    name = table.get("car", str, "default", "a bundled car or a car directory")
    target: PathLike = name if name in bundled_cars() else base / name
    try:
        return load_car(target), name
    except (ValueError, OSError) as error:
        raise table.fail("car", str(error)) from None


def _entrant(source: Path, index: int, data: Any) -> EntrantSpec:
    where = f"entrant[{index}]."
    if not isinstance(data, dict):
        raise RaceFileError(f"{source}: entrant[{index}]: expected a table")
    table = _Table(source, where, data)
    name = table.get("name", str, _REQUIRED, "the entrant's name")
    problem = check_name(name)
    if problem is not None:
        raise table.fail("name", problem)
    controller = table.get("controller", str, None, "module:attribute")
    record = table.get("record", str, None, "a run record file")
    options = table.get("options", dict, {}, "a table of keyword arguments")
    table.done()
    if (controller is None) == (record is None):
        raise RaceFileError(
            f"{source}: {where[:-1]}: give one of controller (module:attribute) "
            "or record (a run record file)"
        )
    if record is not None:
        if options:
            raise table.fail("options", "only a controller takes options")
        return EntrantSpec(name, "record", str(source.parent / record))
    from vorne.event.entrants import parse_entrant

    try:
        spec = parse_entrant(f"{name}={controller}")
        checked = check_options(options, f"{source}: {where}options")
    except ValueError as error:
        raise table.fail("controller", str(error)) from None
    if spec.kind != "python":
        raise table.fail("controller", f"expected module:attribute, got {controller!r:.80}")
    return EntrantSpec(name, "python", controller, checked)


def _isolation(top: _Table) -> Isolation:
    table = top.table("isolation")
    d = Isolation()
    isolation = Isolation(
        trusted=table.get("trusted", bool, d.trusted, "true or false"),
        step_deadline=table.get("step_deadline", float, d.step_deadline, "seconds"),
        start_deadline=table.get("start_deadline", float, d.start_deadline, "seconds"),
        memory=table.get("memory", int, d.memory, "a whole number of MiB"),
        cpu_time=table.get("cpu_time", float, d.cpu_time, "seconds"),
        open_files=table.get("open_files", int, d.open_files, "a whole number"),
        user=table.get("user", str, d.user, "a user name"),
    )
    table.done()
    problem = isolation.problem()
    if problem is not None:
        raise RaceFileError(f"{top.source}: isolation.{problem}")
    return isolation


def _tier(table: _Table) -> _vorne.Tier:
    implemented = {t.name: t for t in implemented_tiers()}
    shown = ", ".join(name.split("_")[0] for name in implemented)
    text = table.get("tier", str, "L1", f"a tier ({shown})")
    for name, tier in implemented.items():
        if text in (name, name.split("_")[0]):
            return tier
    raise table.fail("tier", f"expected one of {shown} (or the full names), got {text!r:.80}")


def load_race_file(path: PathLike) -> RaceFile:
    """Read a race file; ``RaceFileError`` names the file and the key of what is wrong."""
    source = Path(path)
    document = _read(source)
    base = source.parent
    top = _Table(source, "", document)
    if "race" not in document:
        raise RaceFileError(f"{source}: race: missing (the table with track, laps and time_limit)")
    race = top.table("race")
    track, track_source = _track(race, base)
    car, car_name = _car(race, base)
    fmt = race.choice("format", FORMATS, "race")
    tier = _tier(race)
    integrator_text = race.choice("integrator", tuple(_vorne.Integrator.__members__), "RK4")
    integrator = _vorne.Integrator.__members__[integrator_text]
    math = race.choice("math", KNOWN, "libm")
    laps = race.get("laps", int, _REQUIRED, "a whole number of laps")
    time_limit = race.get("time_limit", float, _REQUIRED, "a time in seconds")
    seed = race.get("seed", int, 0, "a whole number")
    dt = race.get("dt", float, 0.01, "a step in seconds")
    name = race.get("name", str, f"{track.name} race", "text")
    start_speed = race.get("start_speed", float, 0.0, "a speed in m/s")
    race.done()
    grid = top.table("grid")
    trial = top.table("time_trial")
    for other, table_name in (("time_trial", "grid"), ("race", "time_trial")):
        if fmt == other and table_name in document:
            raise RaceFileError(
                f"{source}: {table_name}: only for format = "
                f"{'race' if table_name == 'grid' else 'time_trial'!r}, "
                f"this race is a {fmt!r}"
            )
    spacing = grid.get("spacing", float, 1.0, "a distance in metres")
    lateral = grid.get("lateral", float, 0.3, "a distance in metres")
    shuffle = grid.get("shuffle", bool, True, "true or false")
    grid.done()
    run_up = trial.get("run_up", float, 1.0, "a distance in metres")
    trial.done()
    st = top.table("stewarding")
    limits_table = st.table("track_limits")
    contacts_table = st.table("contacts")
    defaults = Stewarding()
    lim, con = defaults.track_limits, defaults.contacts
    stewarding = Stewarding(
        track_limits=TrackLimits(
            off=limits_table.choice("off", OFF_RULES, lim.off),
            penalty=limits_table.get("penalty", float, lim.penalty, "seconds"),
            rejoin=limits_table.get("rejoin", float, lim.rejoin, "seconds"),
            retire_after=limits_table.get("retire_after", float, lim.retire_after, "seconds"),
        ),
        contacts=Contacts(
            blame=contacts_table.choice("blame", BLAME_RULES, con.blame),
            penalty=contacts_table.get("penalty", float, con.penalty, "seconds"),
            separation=contacts_table.get("separation", float, con.separation, "seconds"),
            alongside=contacts_table.get("alongside", float, con.alongside, "metres"),
        ),
        stall_time=st.get("stall_time", float, defaults.stall_time, "seconds"),
    )
    limits_table.done()
    contacts_table.done()
    st.done()
    entrant_docs = top.get("entrant", list, [], "an array of tables ([[entrant]])")
    isolation = _isolation(top)
    top.done()
    if isinstance(seed, int) and not 0 <= seed < 2**64:
        raise race.fail("seed", f"expected a whole number in [0, 2**64), got {seed}")
    rules = RaceRules(
        name=name,
        format=fmt,
        track=track,
        track_source=track_source,
        laps=laps,
        seed=seed,
        tier=tier,
        integrator=integrator,
        dt=dt,
        time_limit=time_limit,
        car_name=car_name,
        car=car,
        start_speed=start_speed,
        grid_spacing=spacing,
        grid_lateral=lateral,
        grid_shuffle=shuffle,
        run_up=run_up,
        stewarding=stewarding,
        math=math,
    )
    problem = check_rules(rules)
    if problem is not None:
        key, what, value = problem
        raise RaceFileError(f"{source}: {key}: {what}, got {value!r}")
    # The rules travel in the run record; a race whose record could not be read back is refused.
    from vorne.event.record_room import definition_problem

    room = definition_problem({"rules": rules.to_dict()}, 1)
    if room is not None:
        raise race.fail("track", room)
    try:
        check_math(math, "race.math")
        _vorne.VehicleModel.create(tier, car, integrator)
    except MissingBackendError as error:
        raise RaceFileError(f"{source}: {error}") from None
    except (ValueError, RuntimeError) as error:
        raise race.fail(
            "tier", f"{tier.name} cannot be built with car {car_name!r}: {error}"
        ) from None
    entrants = [_entrant(source, k, data) for k, data in enumerate(entrant_docs)]
    seen: Dict[str, int] = {}
    for k, spec in enumerate(entrants):
        if spec.name in seen:
            raise RaceFileError(
                f"{source}: entrant[{k}].name: {spec.name!r} is already entrant[{seen[spec.name]}]"
            )
        seen[spec.name] = k
    return RaceFile(source, rules, entrants, isolation)
