"""Laps of one controller in a ``vorne.Race``, measured as the lap-time table reports them.

``drive_laps(controller, laps=3)`` starts the controller's car on its raceline
a little before the start line, at the trim there (a flying start), and runs
the race until the car has completed ``laps`` laps, left the track, or run
stalled, or run out of time. It reports the lap times (the race credits a lap
only when driven), the largest distance from the raceline, whether the car
stayed on the track, and the controller's solve times and counts: failed
solves, stalls and excursions in this run.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import List, Optional

import numpy as np

import _vorne

from vorne.control.follower import RacelineFollower
from vorne.control.linearize import linear_to_state
from vorne.race.race import Race


@dataclass
class LapReport:
    """What one controller did in one race."""

    controller: str
    track: str
    tier: str
    raceline_lap_time: float  #: the raceline's own lap time [s]
    lap_times: List[float]  #: each completed lap [s]
    max_deviation: float  #: largest distance from the raceline [m]
    stayed_on_track: bool  #: no corner of the footprint ever left the track
    failed_solves: int
    solve_times: List[float] = field(default_factory=list)  #: per solve [s]
    stalls: int = 0  #: spells of crawling or reversing (``vorne.control.watch``)
    excursions: int = 0  #: times the car's footprint went past an edge of the track

    @property
    def lap_time(self) -> float:
        """Mean of the completed laps [s]; NaN when none was completed."""
        return float(np.mean(self.lap_times)) if self.lap_times else math.nan

    @property
    def gap(self) -> float:
        """Relative excess of the lap time over the raceline's."""
        return self.lap_time / self.raceline_lap_time - 1.0

    def solve_time_quantile(self, q: float) -> float:
        return float(np.quantile(self.solve_times, q)) if self.solve_times else math.nan


def start_state(controller: RacelineFollower, before_line: float = 3.0) -> _vorne.VehicleState:
    """The trim of the controller's raceline ``before_line`` metres before the start."""
    ref = controller.reference
    place = ref.locate(*_point_at(controller, -before_line))
    trim, _ = ref.trim_at(place)
    state = linear_to_state(trim, controller.tier)
    if controller.tier == _vorne.Tier.L2_DoubleTrack:
        state.soc = 1.0
        wheel = (trim[0]) / controller.params.wheel_radius
        state.omega_w = [wheel, wheel, wheel, wheel]
    return state


def _point_at(controller: RacelineFollower, s: float) -> tuple[float, float]:
    sample = controller.line.sample(s)
    return float(sample["x"]), float(sample["y"])


def drive_laps(
    controller: RacelineFollower,
    laps: int = 3,
    *,
    time_limit: Optional[float] = None,
    progress: Optional[float] = None,
) -> LapReport:
    """Race the controller's car alone (see the module's note). ``progress`` stops the race
    after that many metres instead (a short run for tests)."""
    line = controller.line
    race = Race(
        controller.track, dt=controller.dt, integrator=controller.integrator, contacts=False
    )
    race.add_agent(
        controller.name, tier=controller.tier, car=controller.params, controller=controller
    )
    controller.reset()
    before = controller.counts()
    solves_before = len(controller.solve_times)
    race.reset(seed=0, states=[start_state(controller)])
    limit = time_limit if time_limit is not None else 3.0 * laps * line.lap_time + 10.0
    steps = int(math.ceil(limit / controller.dt))
    monitor = controller.reference
    hint: Optional[int] = None
    worst = 0.0
    on_track = True
    for _ in range(steps):
        race.step()
        state = race.simulation.state(0)
        place = monitor.locate(state.pos.x, state.pos.y, hint)
        hint = place.index
        worst = max(worst, abs(place.lateral))
        if bool(race.off_track[0]):
            on_track = False
            break
        if controller.stalls > before["stalls"]:
            break  # stuck: the rest of the time would tell nothing more
        standing = race.standings()[0]
        if standing.laps >= laps or (progress is not None and standing.progress >= progress):
            break
    # A last look at where the car ended: a controller sees each state before the step it
    # commands, so it has not yet seen the one that left the track.
    controller.place(race.state(0), race.time)
    standing = race.standings()[0]
    counts = {key: value - before[key] for key, value in controller.counts().items()}
    return LapReport(
        controller.name,
        controller.track.name,
        controller.tier.name,
        line.lap_time,
        list(standing.lap_times),
        worst,
        on_track,
        counts["failed_solves"],
        list(controller.solve_times[solves_before:]),
        counts["stalls"],
        counts["excursions"],
    )
