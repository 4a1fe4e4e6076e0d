"""Many single-car episodes on one track, stepped together: the core of ``vorne/Race-v0``.

``SoloRaces`` is what the single environment (one car) and the vector
environment (``num_envs`` cars) both run, so a car's observations are the
same bits in either. Each car has its own episode: seed, episode count, step
count, start place, parameter draw, lap book, noise streams and delay queues.
Its cars go through ``vorne.race.stepping.Cars``, all in one native call a
step.

Episode ``k`` of a car seeded ``seed`` draws its start from the stream
``episode_seed(seed, 0, k)`` and, from sub-streams of that one, its car
parameters (``randomise``), its sensor's seed and the noise of each step,
so an episode is reproducible from (seed, environment index, episode): vector
environment ``i`` is seeded ``seed + i``.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

import _vorne

from vorne._vorne_race import Workers
from vorne.arrays import state_to_array
from vorne.envs.actions import ActionMap, DelayLine
from vorne.race.collision import footprint_of
from vorne.race.judge import Placement, centre_outside, place
from vorne.race.laps import LapBook
from vorne.envs.observation import Frame, Observer
from vorne.race.race import as_params, as_tier
from vorne.envs.randomise import as_randomisation
from vorne.race.range_sensor import sensor_seed
from vorne.race.seeds import stream
from vorne.envs.settings import RaceSettings, step_limit
from vorne.race.starts import episode_seed, grid_places, initial_state
from vorne.race.stepping import STEER, VX, VY, X, Y, YAW, YAW_RATE, Cars
from vorne.race.track import load_track

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]
IntArray = npt.NDArray[np.intp]
#: Some cars (their indices) or all of them (``slice(None)``, which indexes without copying).
Rows = Union[IntArray, slice]

#: The sub-stream of an episode's stream its car parameters are drawn from.
RANDOMISE_STREAM = 0x5241_4E44


def check_start_speed(speed: float, params: _vorne.VehicleParams) -> None:
    if speed > params.v_max:
        raise ValueError(
            f"start_speed must be at most the car's v_max ({params.v_max!r} m/s), got {speed!r}"
        )


class SoloRaces:
    """``count`` single-car episodes under ``settings`` (see the module's note)."""

    def __init__(self, settings: RaceSettings, count: int, *, threads: int = 1) -> None:
        s = settings
        self.settings = s
        self.count = n = int(count)
        self.track = load_track(s.track)
        self.tier = as_tier(s.tier)
        self.params = as_params(s.car)
        _vorne.VehicleModel.create(self.tier, self.params, s.integrator)
        check_start_speed(s.start_speed, self.params)
        self.start_mode = s.start or "random"
        self.dt = float(s.dt)
        self.max_steps = step_limit(s.time_limit, self.dt)
        self.randomisation = as_randomisation(s.randomise)
        if self.randomisation is not None:
            self.randomisation.check(self.params, self.tier)
        self.footprint = footprint_of(self.params)
        self.cars = Cars(
            [self.tier] * n,
            [self.params] * n,
            s.integrator,
            shared=self.randomisation is None,
            diagnostics=s.imu,
            threads=threads,
            math=s.math,
        )
        # The placement and the scan split the cars over as many threads as the physics.
        self.workers = Workers(threads) if threads > 1 else None
        self.book = LapBook(self.track.length, n, float(self.track.widths.max()))
        p, f = self.params, self.footprint
        self._front, self._rear, self._half = (
            np.full(n, f.front),
            np.full(n, f.rear),
            np.full(n, f.half_width),
        )
        self.action_map = ActionMap(
            np.full(n, p.steer_max),
            np.full(n, p.accel_max),
            np.full(n, p.decel_max),
            normalized=s.normalized_actions,
            accel_mapping=s.accel_mapping,
            reverse=s.reverse,
            dt=self.dt,
        )
        self.observer = Observer(self.track, p, f, s)
        self.action_delay = DelayLine(n, 2, s.action_delay)
        self.observation_delay = DelayLine(n, self.observer.size, s.observation_delay)
        self.seeds = np.zeros(n, dtype=np.uint64)
        self.episodes = np.full(n, -1, dtype=np.int64)
        self.steps = np.zeros(n, dtype=np.int64)
        self.streams = np.zeros(n, dtype=np.uint64)
        self.sensor_seeds = np.zeros(n, dtype=np.uint64)
        self._hint = np.full(n, -1, dtype=np.int64)
        self.car_params: List[_vorne.VehicleParams] = [p] * n
        self._placed: Optional[Placement] = None
        self.last_lap = np.full(n, math.nan)  #: each car's last completed lap [s], NaN before one
        # Each car's lap times as a tuple, rebuilt only when a lap ends or the car restarts, so
        # that infos hand out every car's laps by copying references, and nobody can change them.
        self.lap_record = np.empty(n, dtype=object)
        for k in range(n):
            self.lap_record[k] = ()
        self._true = np.zeros((n, self.observer.size))
        self.observation = np.zeros((n, self.observer.size))

    # -- episodes ----------------------------------------------------------------

    @property
    def started(self) -> bool:
        return bool(np.all(self.episodes >= 0))

    def start(self, rows: IntArray, seeds: Sequence[Optional[int]], fresh_seed: Any) -> None:
        """Start the next episode of the cars in ``rows``: a given seed restarts its count at
        episode 0; a car never seeded takes ``fresh_seed()``."""
        states = np.empty((len(rows), self.cars.states.shape[1]))
        for i, (k, seed) in enumerate(zip(rows.tolist(), seeds)):
            if seed is not None:
                self.seeds[k] = np.uint64(seed)
                self.episodes[k] = 0
            elif self.episodes[k] < 0:
                self.seeds[k] = np.uint64(fresh_seed())
                self.episodes[k] = 0
            else:
                self.episodes[k] += 1
            episode_stream = episode_seed(int(self.seeds[k]), 0, int(self.episodes[k]))
            self.streams[k] = np.uint64(episode_stream)
            self.sensor_seeds[k] = np.uint64(sensor_seed(episode_stream, 0))
            spot = grid_places(self.track, 1, _vorne.Rng(episode_stream), mode=self.start_mode)[0]
            states[i] = state_to_array(initial_state(spot, self.settings.start_speed))
            if self.randomisation is not None:
                self._give_params(
                    k,
                    self.randomisation.draw(
                        self.params, _vorne.Rng(stream(episode_stream, RANDOMISE_STREAM))
                    ),
                )
        self.cars.set_states(rows, states)
        self.cars.inputs[rows] = 0.0
        if self.cars.diagnostics is not None:
            self.cars.diagnostics[rows] = np.zeros(1, dtype=self.cars.diagnostics.dtype)
        self.steps[rows] = 0
        self.action_delay.fill(rows, np.zeros((len(rows), 2)))
        self._hint[rows] = -1
        placed = self._place(rows)
        self.book.reset(rows, placed.s, 0.0)
        self.last_lap[rows] = math.nan
        for k in rows.tolist():
            self.lap_record[k] = ()
        self._merge(rows, placed)
        self._observe(rows)
        self.observation_delay.fill(rows, self._true[rows])
        self.observation[rows] = self._true[rows]

    def _give_params(self, k: int, params: _vorne.VehicleParams) -> None:
        try:
            self.cars.set_params(k, params)
        except ValueError as error:
            raise ValueError(
                f"randomise: the drawn car of episode {int(self.episodes[k])} of seed "
                f"{int(self.seeds[k])} is refused: {error}"
            ) from None
        self.car_params[k] = params
        f = footprint_of(params)
        self._front[k], self._rear[k], self._half[k] = f.front, f.rear, f.half_width
        self.action_map.set_limits(k, params.steer_max, params.accel_max, params.decel_max)

    # -- stepping ----------------------------------------------------------------

    def step(self, actions: FloatArray) -> Tuple[FloatArray, BoolArray, BoolArray]:
        """One step of every car with checked (n, 2) ``actions``; returns the progress made
        (the reward), whether each car left the track and whether it ran out of time."""
        commands = self.action_delay.push(self.action_map.scale(actions))
        states = self.cars.states
        self.action_map.limit(commands, states[:, VX])
        self.cars.inputs[:] = commands
        time_before = np.multiply(self.steps, self.dt, dtype=np.float64)
        self.cars.step(self.dt)
        self.steps += 1
        everyone = slice(None)
        placed = self._place(everyone)
        laps_before = self.book.laps.copy()
        gained = self.book.update(
            placed.s, time_before, self.dt, outside=centre_outside(self.track, placed)
        )
        for k in np.flatnonzero(self.book.laps != laps_before).tolist():
            self.last_lap[k] = self.book.lap_times[k][-1]
            self.lap_record[k] = tuple(self.book.lap_times[k])
        self._placed = placed
        terminated = placed.off_track.copy()
        truncated = (self.steps >= self.max_steps) & ~terminated
        self._observe(everyone)
        self.observation = self.observation_delay.push(self._true)
        return gained, terminated, truncated

    # -- judging and observing ---------------------------------------------------

    def _place(self, rows: Rows) -> Placement:
        st = self.cars.states
        placed = place(
            self.track,
            st[rows, X],
            st[rows, Y],
            st[rows, YAW],
            self._front[rows],
            self._rear[rows],
            self._half[rows],
            hint=self._hint[rows],
            workers=self.workers,
        )
        self._hint[rows] = placed.segment
        return placed

    def _merge(self, rows: IntArray, part: Placement) -> None:
        if self._placed is None or len(rows) == self.count:
            if len(rows) == self.count:
                self._placed = part
                return
            self._placed = self._place(np.arange(self.count))
            return
        merged = [np.array(whole) for whole in self._placed]
        for whole, piece in zip(merged, part):
            whole[rows] = piece
        self._placed = Placement._make(merged)

    @property
    def placed(self) -> Placement:
        assert self._placed is not None
        return self._placed

    def _observe(self, rows: Rows) -> None:
        p, st = self.placed, self.cars.states
        diag = self.cars.diagnostics
        frame = Frame(
            s=p.s[rows],
            d=p.d[rows],
            heading_error=p.heading_error[rows],
            x=st[rows, X],
            y=st[rows, Y],
            yaw=st[rows, YAW],
            cos=p.cos[rows],
            sin=p.sin[rows],
            vx=st[rows, VX],
            vy=st[rows, VY],
            yaw_rate=st[rows, YAW_RATE],
            steer=st[rows, STEER],
            corners=p.corners[rows],
            ax=None if diag is None else diag["ax"][rows],
            ay=None if diag is None else diag["ay"][rows],
        )
        # Every car's rows are written straight into the buffer; some cars' go through a new array.
        everyone = isinstance(rows, slice) and rows == slice(None)
        observed = self.observer.observe(
            frame,
            streams=self.streams[rows],
            sensor_seeds=self.sensor_seeds[rows],
            steps=self.steps[rows].astype(np.uint64),
            workers=self.workers,
            out=self._true if everyone else None,
        )
        if not everyone:
            self._true[rows] = observed

    def infos(self, rows: Rows = slice(None)) -> Dict[str, Any]:
        """Per-car arrays of the cars in ``rows`` (new ones), under ``env_setup.INFO_KEYS``:
        laps, the last lap time (NaN before one), every lap time (a tuple per car), progress,
        off-track, contact (never, for cars alone)."""
        laps = self.book.laps[rows]
        return {
            "laps": laps.copy(),
            "lap_time": self.last_lap[rows].copy(),
            "lap_times": self.lap_record[rows].copy(),
            "progress": self.book.progress[rows].copy(),
            "off_track": self.placed.off_track[rows].copy(),
            "contact": np.zeros(len(laps), dtype=bool),
        }
