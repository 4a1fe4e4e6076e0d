"""The rules of a race: everything that decides how it runs and how it is judged.

``RaceRules`` is read from a race file (``vorne.event.race_file``) and travels
inside the race's run record as plain data (``to_dict`` / ``rules_from_dict``),
track points and car parameters included, so a record can be judged again
anywhere without the race file, the bundled tracks or the bundled cars of the
version that ran it. Doubles go through JSON by ``repr`` and come back bit for
bit.
"""

from __future__ import annotations

import hashlib
import json
import math
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Tuple

import numpy as np

import _vorne

from vorne.race import Track
from vorne.value_dicts import from_dict, to_dict

FORMATS = ("race", "time_trial")
OFF_RULES = ("any_corner", "all_corners", "centre")
BLAME_RULES = ("behind", "both", "none")

# A race longer than this many steps is refused: its frames alone would not fit in memory.
MAX_STEPS = 20_000_000
# Longest time a race, its step, a penalty or a stewarding period may be [s] (some 30 years):
# penalties summed over every step of the longest race stay finite, and each period is a whole
# number of steps.
MAX_SECONDS = 1e9


@dataclass(frozen=True)
class TrackLimits:
    """When a car is off the track, and what that costs."""

    off: str = (
        "all_corners"  #: "any_corner", "all_corners" (of the footprint) or "centre" off the track
    )
    penalty: float = 2.0  #: seconds added to the race time for each excursion
    rejoin: float = (
        1.0  #: seconds back on the track that end an excursion; going off sooner continues it
    )
    retire_after: float = 10.0  #: seconds continuously off after which the car retires; 0 never


@dataclass(frozen=True)
class Contacts:
    """When two cars touching is an incident, who is to blame, and what that costs."""

    blame: str = "behind"  #: "behind" (the car behind along the track), "both" or "none"
    penalty: float = 5.0  #: seconds added to the race time of each car to blame
    separation: float = (
        1.0  #: seconds apart before the same two cars touching again is a new incident
    )
    alongside: float = (
        0.1  #: cars closer than this along the track [m] are side by side: nobody to blame
    )


@dataclass(frozen=True)
class Stewarding:
    """The judging rules beyond laps and the finish."""

    track_limits: TrackLimits = field(default_factory=TrackLimits)
    contacts: Contacts = field(default_factory=Contacts)
    #: a car that gains less than ``STALL_DISTANCE`` along the track in this many seconds retires;
    #: 0 never
    stall_time: float = 10.0


STALL_DISTANCE = 1.0  # [m]


@dataclass(frozen=True)
class RaceRules:
    """One race: the track, the cars, the start, the clock and the stewarding.

    ``format`` is ``"race"`` (every car on one grid behind the start line,
    contacts judged, the race time runs from the start) or ``"time_trial"``
    (every car alone from ``run_up`` metres behind the line, cars pass through
    each other, the race time runs from the first crossing of the line).
    """

    name: str  #: shown on the results and the replay page
    format: str  #: "race" or "time_trial"
    track: Track  #: the track (its points travel with the rules)
    track_source: str  #: the bundled track's name or the track file the race file named
    laps: int  #: laps to finish
    seed: int  #: seeds the grid order and the simulation's streams
    tier: _vorne.Tier  #: every car's model tier
    integrator: _vorne.Integrator
    dt: float  #: the fixed step [s]
    time_limit: float  #: the race stops here [s]; a car still running is classified unfinished
    car_name: str  #: the bundled car's name or the car directory the race file named
    car: _vorne.VehicleParams  #: every car's parameters
    start_speed: float = 0.0  #: initial forward speed [m/s]
    grid_spacing: float = 1.0  #: rows of the grid along the track [m]
    grid_lateral: float = 0.3  #: columns left and right of the centreline [m]
    grid_shuffle: bool = (
        True  #: the grid order is drawn from the seed; otherwise the order of entry
    )
    run_up: float = 1.0  #: time trials: the start lies this far behind the line [m]
    stewarding: Stewarding = field(default_factory=Stewarding)
    #: The maths backend every car steps with. Written into the rules only when it
    #: is not libm, so a libm race's rules, digests and records are as they were.
    math: str = "libm"

    @property
    def max_steps(self) -> int:
        """Steps in the time limit (the last one may end just past it)."""
        return int(math.ceil(self.time_limit / self.dt - 1e-9))

    def to_dict(self) -> Dict[str, Any]:
        """The rules as plain data (JSON-ready) laid out as a race file is, with the track's
        points and the car's parameters in place of their names."""
        points = np.column_stack([self.track.points, self.track.widths])
        st = self.stewarding
        return {
            "race": {
                "name": self.name,
                "format": self.format,
                "track": self._track_dict(points),
                "laps": self.laps,
                "seed": self.seed,
                "tier": self.tier.name,
                "integrator": self.integrator.name,
                "dt": self.dt,
                "time_limit": self.time_limit,
                "car": {"name": self.car_name, "params": to_dict(self.car)},
                "start_speed": self.start_speed,
                **({} if self.math == "libm" else {"math": self.math}),
            },
            "grid": {
                "spacing": self.grid_spacing,
                "lateral": self.grid_lateral,
                "shuffle": self.grid_shuffle,
            },
            "time_trial": {"run_up": self.run_up},
            "stewarding": {
                "stall_time": st.stall_time,
                "track_limits": dict(vars(st.track_limits)),
                "contacts": dict(vars(st.contacts)),
            },
        }

    def _track_dict(self, points: Any) -> Dict[str, Any]:
        track: Dict[str, Any] = {
            "name": self.track.name,
            "source": self.track_source,
            "points": points.tolist(),
        }
        if self.track.has_walls:
            # A map's walls judge the cars: a replay must have them to judge alike.
            track["walls"] = [wall.tolist() for wall in self.track.walls]
        return track

    def event_digest(self) -> str:
        """SHA-256 of the rules' plain form: two results with the same digest ran the same event."""
        return digest(self.to_dict())

    def track_digest(self) -> str:
        """SHA-256 of the track's points and widths (float64, little-endian), then of each wall's
        points for a track with walls."""
        points = np.column_stack([self.track.points, self.track.widths]).astype("<f8")
        sha = hashlib.sha256(points.tobytes())
        for wall in self.track.walls:
            sha.update(np.ascontiguousarray(wall, dtype="<f8").tobytes())
        return sha.hexdigest()


def digest(plain: Any) -> str:
    """SHA-256 of plain data written as canonical JSON (sorted keys, no spaces)."""
    text = json.dumps(
        plain, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=False
    )
    return hashlib.sha256(text.encode("ascii")).hexdigest()


class RulesError(ValueError):
    """Rules in a record that cannot be read back; the message names the key."""


def _get(data: Any, key: str, kind: Any, where: str) -> Any:
    if not isinstance(data, Mapping) or key not in data:
        raise RulesError(f"{where}{key}: missing")
    value = data[key]
    if kind is float:
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
    else:
        ok = isinstance(value, kind) and not (kind is int and isinstance(value, bool))
    if not ok:
        raise RulesError(
            f"{where}{key}: expected {getattr(kind, '__name__', kind)}, got {value!r:.60}"
        )
    return float(value) if kind is float else value


def rules_from_dict(data: Any) -> RaceRules:
    """The rules from their plain form (``RaceRules.to_dict``); ``RulesError`` names a bad key."""
    if not isinstance(data, Mapping):
        raise RulesError("rules: expected a table")
    race = _get(data, "race", dict, "")
    track_data = _get(race, "track", dict, "race.")
    raw = _get(track_data, "points", list, "race.track.")
    try:
        points = np.array(raw, dtype=np.float64)
        if points.ndim != 2 or points.shape[1] != 4:
            raise ValueError(f"expected rows of 4 numbers, got shape {points.shape}")
        walls = None
        if "walls" in track_data:
            walls = [
                np.array(w, dtype=np.float64)
                for w in _get(track_data, "walls", list, "race.track.")
            ]
        # The track was checked, and any folding edge told, when the race was set up.
        track = Track(
            points[:, 0],
            points[:, 1],
            points[:, 2],
            points[:, 3],
            name=_get(track_data, "name", str, "race.track."),
            walls=walls,
            folds="ignore",
        )
    except (ValueError, TypeError) as error:
        raise RulesError(f"race.track.points: {error}") from None
    car_data = _get(race, "car", dict, "race.")
    try:
        params = from_dict(_vorne.VehicleParams, _get(car_data, "params", dict, "race.car."))
    except ValueError as error:
        raise RulesError(f"race.car.params: {error}") from None
    tier = _get(race, "tier", str, "race.")
    integrator = _get(race, "integrator", str, "race.")
    if tier not in _vorne.Tier.__members__:
        raise RulesError(f"race.tier: unknown tier {tier!r}")
    if integrator not in _vorne.Integrator.__members__:
        raise RulesError(f"race.integrator: unknown integrator {integrator!r}")
    math = race.get("math", "libm")
    if math not in ("libm", "portable"):
        raise RulesError(f"race.math: expected libm or portable, got {math!r:.60}")
    grid = _get(data, "grid", dict, "")
    trial = _get(data, "time_trial", dict, "")
    st = _get(data, "stewarding", dict, "")
    limits = _get(st, "track_limits", dict, "stewarding.")
    contacts = _get(st, "contacts", dict, "stewarding.")
    lw, cw = "stewarding.track_limits.", "stewarding.contacts."
    rules = RaceRules(
        name=_get(race, "name", str, "race."),
        format=_get(race, "format", str, "race."),
        track=track,
        track_source=_get(track_data, "source", str, "race.track."),
        laps=_get(race, "laps", int, "race."),
        seed=_get(race, "seed", int, "race."),
        tier=_vorne.Tier.__members__[tier],
        integrator=_vorne.Integrator.__members__[integrator],
        math=math,
        dt=_get(race, "dt", float, "race."),
        time_limit=_get(race, "time_limit", float, "race."),
        car_name=_get(car_data, "name", str, "race.car."),
        car=params,
        start_speed=_get(race, "start_speed", float, "race."),
        grid_spacing=_get(grid, "spacing", float, "grid."),
        grid_lateral=_get(grid, "lateral", float, "grid."),
        grid_shuffle=_get(grid, "shuffle", bool, "grid."),
        run_up=_get(trial, "run_up", float, "time_trial."),
        stewarding=Stewarding(
            track_limits=TrackLimits(
                off=_get(limits, "off", str, lw),
                penalty=_get(limits, "penalty", float, lw),
                rejoin=_get(limits, "rejoin", float, lw),
                retire_after=_get(limits, "retire_after", float, lw),
            ),
            contacts=Contacts(
                blame=_get(contacts, "blame", str, cw),
                penalty=_get(contacts, "penalty", float, cw),
                separation=_get(contacts, "separation", float, cw),
                alongside=_get(contacts, "alongside", float, cw),
            ),
            stall_time=_get(st, "stall_time", float, "stewarding."),
        ),
    )
    problem = check_rules(rules)
    if problem is not None:
        raise RulesError(f"{problem[0]}: {problem[1]}, got {problem[2]!r}")
    return rules


def check_rules(rules: RaceRules) -> Optional[Tuple[str, str, Any]]:
    """The first value out of its range as (key in race-file layout, problem, value); None when
    every value is in range."""
    limits, contacts, st = (
        rules.stewarding.track_limits,
        rules.stewarding.contacts,
        rules.stewarding,
    )

    def positive(value: float) -> bool:
        return math.isfinite(value) and value > 0

    def at_least_zero(value: float) -> bool:
        return math.isfinite(value) and value >= 0

    def seconds(value: float) -> bool:
        return at_least_zero(value) and value <= MAX_SECONDS

    def one_of(choices: Tuple[str, ...]) -> str:
        return "expected one of " + ", ".join(map(repr, choices))

    checks: List[Tuple[str, bool, str, Any]] = [
        ("race.format", rules.format in FORMATS, one_of(FORMATS), rules.format),
        ("race.laps", rules.laps >= 1, "expected at least 1 lap", rules.laps),
        ("race.seed", 0 <= rules.seed < 2**64, "expected a whole number in [0, 2**64)", rules.seed),
        ("race.dt", positive(rules.dt), "expected a positive step [s]", rules.dt),
        (
            "race.time_limit",
            positive(rules.time_limit),
            "expected a positive time [s]",
            rules.time_limit,
        ),
        # Every time the results hold stays below about twice this, so none can overflow.
        ("race.dt", rules.dt <= MAX_SECONDS, f"expected at most {MAX_SECONDS:g} s", rules.dt),
        (
            "race.time_limit",
            rules.time_limit <= MAX_SECONDS,
            f"expected at most {MAX_SECONDS:g} s",
            rules.time_limit,
        ),
        (
            "race.start_speed",
            at_least_zero(rules.start_speed),
            "expected a speed >= 0 [m/s]",
            rules.start_speed,
        ),
        (
            "race.start_speed",
            rules.start_speed <= rules.car.v_max,
            f"expected at most the car's v_max ({rules.car.v_max!r} m/s)",
            rules.start_speed,
        ),
        (
            "grid.spacing",
            positive(rules.grid_spacing),
            "expected a positive distance [m]",
            rules.grid_spacing,
        ),
        (
            "grid.lateral",
            at_least_zero(rules.grid_lateral),
            "expected a distance >= 0 [m]",
            rules.grid_lateral,
        ),
        (
            "time_trial.run_up",
            math.isfinite(rules.run_up) and 0.01 <= rules.run_up < rules.track.length,
            "expected at least 0.01 m and less than the track's length",
            rules.run_up,
        ),
        (
            "stewarding.stall_time",
            seconds(st.stall_time),
            f"expected a time in [0, {MAX_SECONDS:g}] s",
            st.stall_time,
        ),
        ("stewarding.track_limits.off", limits.off in OFF_RULES, one_of(OFF_RULES), limits.off),
        (
            "stewarding.contacts.blame",
            contacts.blame in BLAME_RULES,
            one_of(BLAME_RULES),
            contacts.blame,
        ),
    ]
    for key, value in (
        ("track_limits.penalty", limits.penalty),
        ("track_limits.rejoin", limits.rejoin),
        ("track_limits.retire_after", limits.retire_after),
        ("contacts.penalty", contacts.penalty),
        ("contacts.separation", contacts.separation),
    ):
        checks.append(
            (
                f"stewarding.{key}",
                seconds(value),
                f"expected a time in [0, {MAX_SECONDS:g}] s",
                value,
            )
        )
    checks.append(
        (
            "stewarding.contacts.alongside",
            at_least_zero(contacts.alongside),
            "expected a value >= 0",
            contacts.alongside,
        )
    )
    for key, ok, problem, value in checks:
        if not ok:
            return key, problem, value
    if rules.max_steps > MAX_STEPS:
        return (
            "race.time_limit",
            f"the time limit is more than {MAX_STEPS} steps of {rules.dt!r} s",
            rules.time_limit,
        )
    return None


def grid_problem(rules: RaceRules, cars: int) -> Optional[str]:
    """Why ``cars`` cars cannot take the race's grid (it reaches round the track onto its own
    front, or two places overlap), as ``"grid.<key>: ..."``; None when they can. A time trial
    has no grid."""
    if rules.format != "race" or cars < 2:
        return None
    from vorne.race import footprint_of
    from vorne.race.collision import contacts, corners, headings
    from vorne.race.starts import grid_places

    fp = footprint_of(rules.car)
    rows = (cars + 1) // 2
    span = (
        rules.grid_spacing * (rows - 1) + fp.front + fp.rear
    )  # front row's nose to last row's tail
    if span >= rules.track.length:
        return (
            f"grid.spacing: {cars} cars in {rows} rows {rules.grid_spacing!r} m apart span "
            f"{span:.6g} m, more than the track's {rules.track.length:.6g} m: the grid reaches "
            "round onto its front row"
        )
    places = grid_places(
        rules.track,
        cars,
        _vorne.Rng(0),
        spacing=rules.grid_spacing,
        lateral=rules.grid_lateral,
        shuffle=False,
    )
    x, y = np.array([p.x for p in places]), np.array([p.y for p in places])
    cos, sin = headings([p.yaw for p in places])
    boxes = corners(
        x,
        y,
        cos,
        sin,
        np.full(cars, fp.front),
        np.full(cars, fp.rear),
        np.full(cars, fp.half_width),
    )
    _, pairs = contacts(boxes)
    if pairs:
        i, j = pairs[0]
        side = places[i].s == places[j].s
        key, value = ("lateral", rules.grid_lateral) if side else ("spacing", rules.grid_spacing)
        return (
            f"grid.{key}: places {i + 1} and {j + 1} of the grid overlap with {key} = {value!r} m "
            f"(the car is {fp.length:.3g} m long and {fp.width:.3g} m wide)"
        )
    return None
