"""Running a race: the cars on a ``vorne.Race``, judged by the steward after every step.

The same loop runs a live race (entrants' drivers) and judges a recorded one
again (``ReplayDriver``s), so both see the same states and give the same
results. Each car's pose, speed, lateral acceleration and progress are kept
every ``stride`` steps for the replay page.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.event.drivers import Driver, ReplayDriver, StepClock
from vorne.event.rules import RaceRules
from vorne.event.steward import Steward
from vorne.race import CarStanding, Race

FloatArray = npt.NDArray[np.float64]

# Car-samples kept for the page at most (each is a few doubles): sets the stride of long races.
FRAME_BUDGET = 1_000_000

CHANNELS = ("x", "y", "yaw", "speed", "lateral_acceleration", "progress")


@dataclass
class Frames:
    """Every car's ``CHANNELS`` at step counts ``steps`` (0, stride, 2 stride, ... and the last)."""

    steps: List[int] = field(default_factory=list)
    rows: List[FloatArray] = field(
        default_factory=list
    )  #: one (cars, channels) array per step count

    def add(self, step_count: int, row: FloatArray) -> None:
        if self.steps and self.steps[-1] == step_count:
            self.rows[-1] = row
        else:
            self.steps.append(step_count)
            self.rows.append(row)

    def array(self) -> FloatArray:
        """(samples, cars, channels)."""
        return np.stack(self.rows) if self.rows else np.zeros((0, 0, len(CHANNELS)))


@dataclass
class RaceRun:
    """A race as it ran: what the steward judged, the frames, and the simulation it ran in."""

    rules: RaceRules
    names: List[str]
    steward: Steward
    frames: Frames
    steps: int  #: input rows run
    simulation: _vorne.Simulation
    declared: List[Tuple[int, int, str]]  #: (car, input row, reason) of the drivers that stopped
    kept_driving: Dict[int, int] = field(
        default_factory=dict
    )  #: replays: car -> first row not parked


def time_trial_start(rules: RaceRules) -> _vorne.VehicleState:
    """Where every car of a time trial starts: on the centreline ``run_up`` metres behind the
    line."""
    x, y, heading = rules.track.pose_at(rules.track.length - rules.run_up)
    state = _vorne.VehicleState()
    state.pos = _vorne.Vec3(float(x), float(y), 0.0)
    state.yaw = float(heading)
    state.vel_body = _vorne.Vec3(rules.start_speed, 0.0, 0.0)
    return state


def build_race(rules: RaceRules, names: Sequence[str], drivers: Sequence[Driver]) -> Race:
    """The ``Race`` of the rules with one car per driver, reset to its start."""
    race = Race(
        rules.track,
        dt=rules.dt,
        integrator=rules.integrator,
        seed=rules.seed,
        contacts=rules.format == "race",
        start="grid",
        start_speed=rules.start_speed,
        grid_spacing=rules.grid_spacing,
        grid_lateral=rules.grid_lateral,
        shuffle_grid=rules.grid_shuffle,
        math=rules.math,
    )
    for name, driver in zip(names, drivers):
        race.add_agent(name, tier=rules.tier, car=rules.car, controller=driver)
    if rules.format == "time_trial":
        start = time_trial_start(rules)
        race.reset(seed=rules.seed, states=[start] * len(drivers))
    else:
        race.reset(seed=rules.seed)
    return race


def frame_stride(rules: RaceRules, cars: int) -> int:
    return max(1, math.ceil(rules.max_steps * max(cars, 1) / FRAME_BUDGET))


def run_race(
    race: Race,
    rules: RaceRules,
    drivers: Sequence[Driver],
    clock: StepClock,
    *,
    planned: Optional[Sequence[Tuple[int, int, str]]] = None,
    stop_after: Optional[int] = None,
    on_progress: Optional[Callable[[int], None]] = None,
) -> RaceRun:
    """Run the race until every car has finished or retired, or the time limit.

    ``race`` is ``build_race``'s, with these drivers. Live (``planned`` None): a
    driver that stops itself retires its car there. Judging a record again:
    ``planned`` lists the recorded (car, row, reason) retirements, and
    ``stop_after`` the record's rows (the run stops there at the latest).
    """
    names = race.names
    steward = Steward(rules, names)
    standings = race.standings()
    steward.begin(np.array([c.s for c in standings]))
    stride = frame_stride(rules, len(names))
    frames = Frames()
    vy_before = np.array(race.car_arrays()["vy"], dtype=np.float64)
    frames.add(0, _frame_row(race, standings, np.zeros(len(names))))
    declared: List[Tuple[int, int, str]] = []
    pending = sorted(planned or [], key=lambda d: (d[1], d[0]))
    limit = rules.max_steps if stop_after is None else min(rules.max_steps, stop_after)
    seen_stops: List[Optional[Tuple[int, str]]] = [None] * len(drivers)
    ahead = [car for car, driver in enumerate(drivers) if driver.asks_ahead]
    steps = 0
    for step in range(limit):
        clock.step = step
        due = [d for d in pending if d[1] == step]
        for car, _, _ in due:
            drivers[car].park()
        for car in ahead:  # every out-of-process entrant is asked before any answer is awaited
            if not drivers[car].parked:
                drivers[car].prepare(race.state(car), race.time, race.stream_seed(car))
        race.step()
        steps = step + 1
        now: List[Tuple[int, int, str]] = list(due)
        if planned is None:
            for car, driver in enumerate(drivers):
                if driver.stopped is not None and driver.stopped is not seen_stops[car]:
                    seen_stops[car] = driver.stopped
                    now.append((car, driver.stopped[0], driver.stopped[1]))
        for car, row, reason in now:
            steward.retire(car, row, reason, declared=True)
            declared.append((car, row, reason))
        standings = race.standings()
        arrays = race.car_arrays()
        progress = np.array([c.progress for c in standings])
        s = np.array([c.s for c in standings])
        # NaN or infinite when any part of a car's state is (see the steward's note on diverged
        # cars).
        finite = np.isfinite(
            arrays["x"]
            + arrays["y"]
            + arrays["yaw"]
            + arrays["vx"]
            + arrays["vy"]
            + arrays["yaw_rate"]
            + arrays["steer"]
        )
        ended = steward.observe(
            step,
            progress,
            s,
            arrays["x"],
            arrays["y"],
            arrays["corners"],
            list(race.contact_pairs),
            finite,
        )
        for car in ended:
            drivers[car].park()
        vy = np.asarray(arrays["vy"], dtype=np.float64)
        lateral = (vy - vy_before) / rules.dt + np.asarray(arrays["vx"]) * np.asarray(
            arrays["yaw_rate"]
        )
        vy_before = vy.copy()
        if steps % stride == 0 or steward.done or steps == limit:
            frames.add(steps, _frame_row(race, standings, lateral))
        if on_progress is not None:
            on_progress(steps)
        if steward.done:
            break
    # The race's lockstep simulation, rebuilt from its command log as it now stands.
    sim = race.simulation
    kept = {
        car: d.kept_driving
        for car, d in enumerate(drivers)
        if isinstance(d, ReplayDriver) and d.kept_driving is not None
    }
    return RaceRun(
        rules,
        list(names),
        steward,
        frames,
        steps,
        sim,
        declared,
        {car: int(row) for car, row in kept.items() if row is not None},
    )


def _frame_row(race: Race, standings: Sequence[CarStanding], lateral: FloatArray) -> FloatArray:
    arrays = race.car_arrays()
    speed = np.hypot(np.asarray(arrays["vx"]), np.asarray(arrays["vy"]))
    progress = np.array([c.progress for c in standings])
    return np.stack(
        [
            np.asarray(arrays["x"]),
            np.asarray(arrays["y"]),
            np.asarray(arrays["yaw"]),
            speed,
            lateral,
            progress,
        ],
        axis=1,
    ).astype(np.float64)
