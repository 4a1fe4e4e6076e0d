"""A race: cars of any tier on one track, stepped in lockstep through ``vorne.race.stepping.Cars``.

Each agent has a car (a parameter set), a tier, and either a controller (a
Simulation policy, ``callable(state, time, rng) -> DriveInput``) or nothing,
in which case it is driven from outside: ``Race.step`` takes its action, or
the caller writes it into ``Race.commands``. Every step the controllers are
asked for their commands, then every car is stepped natively in one call, and
the race judges each car: progress and laps (``vorne.race.laps``), off-track
when any corner of its footprint leaves the track, and contact with another
car (exact separating-axis test, ``contacts=False`` turns it off).

The race logs every car's commands, so its run so far is a lockstep
``vorne.Simulation``: ``Race.simulation`` rebuilds it natively from the
episode's setup and that log (the same states, trajectory hashes, manifest
and input log as a simulation stepped alongside), which ``vorne.save_record``
writes and ``vorne.verify`` checks.

Episode ``k`` of race ``index`` with seed ``seed`` starts from places drawn
from the stream ``episode_seed(seed, index, k)``; the agents' own streams
(which the controllers receive) are those a ``vorne.Simulation`` seeded from
that one would give them.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

import _vorne

from vorne import names
from vorne import _vorne_race_env, _vorne_values
from vorne.arrays import STATE_SIZE, array_to_state, state_to_array
from vorne.cars import load_car
from vorne.maths import check_math, create_model, with_maths
from vorne.race.collision import Footprint, contacts, footprint_of
from vorne.race.judge import centre_outside, place
from vorne.race.laps import LapBook
from vorne.race.seeds import checked_seed
from vorne.race.starts import check_start_mode, episode_seed, grid_places, initial_state
from vorne.race.stepping import STEER, VX, VY, X, Y, YAW, YAW_RATE, Cars
from vorne.race.track import PathLike, Track, load_track

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]
Controller = Callable[[_vorne.VehicleState, float, _vorne.Rng], _vorne.DriveInput]
CarLike = Union[str, PathLike, _vorne.VehicleParams]
TierLike = Union[str, _vorne.Tier]

# The simulation's agent streams are derived from the episode's start seed
# under this index, so they never coincide with a start stream.
_SIMULATION_STREAM = 0x5349_4D55

# Race.__init__ takes a parameter named math (the maths backend).
_isfinite = math.isfinite


def as_tier(tier: TierLike) -> _vorne.Tier:
    """A ``Tier`` from itself, its name or its level (``vorne.names.as_tier``)."""
    return names.as_tier(tier)


def as_params(car: CarLike) -> _vorne.VehicleParams:
    """A parameter set from itself, a bundled car's name or a car directory."""
    if isinstance(car, _vorne.VehicleParams):
        return car
    return load_car(car)


@dataclass
class CarStanding:
    """One car's race so far."""

    name: str
    laps: int  #: laps completed
    lap_times: List[float]  #: each completed lap [s]
    progress: float  #: distance along the track since the start [m]
    s: float  #: arc length along the centreline [m]
    d: float  #: lateral offset, positive left [m]
    off_track: bool  #: a corner of the footprint is off the track
    contact: bool  #: touching another car
    best_lap: Optional[float] = field(default=None)


@dataclass
class _Agent:
    name: str
    tier: _vorne.Tier
    params: _vorne.VehicleParams
    footprint: Footprint
    controller: Optional[Controller]


NOT_RESET = "call reset() first: the race has no episode yet"


class Race:
    """Cars on one track stepped in lockstep (see the module's note).

    ``track`` is a ``Track``, a bundled track's name or a track file; ``dt`` the
    fixed step [s]; ``start`` ``"grid"`` (behind the start line) or
    ``"random"`` (the same grid at a random place); ``start_speed`` the initial
    forward speed [m/s]; ``grid_spacing`` and ``grid_lateral`` the grid's rows
    and columns [m]; ``shuffle_grid`` whether the grid order is drawn;
    ``diagnostics`` whether every car's ``StepDiagnostics`` of the last step are
    kept (``car_arrays()["diagnostics"]``); ``math`` the maths backend the cars
    step with, ``"libm"`` (the default) or ``"portable"`` (``vorne.maths``), which
    ``simulation`` and the records made from it carry.
    """

    def __init__(
        self,
        track: Union[Track, PathLike],
        *,
        dt: float = 0.01,
        integrator: _vorne.Integrator = _vorne.Integrator.RK4,
        seed: int = 0,
        index: int = 0,
        contacts: bool = True,
        start: str = "grid",
        start_speed: float = 0.0,
        grid_spacing: float = 1.0,
        grid_lateral: float = 0.3,
        shuffle_grid: bool = True,
        trail: int = 0,
        diagnostics: bool = False,
        math: str = "libm",
    ) -> None:
        self.math = check_math(math)
        if not (_is_number(dt) and _isfinite(dt) and dt > 0):
            raise ValueError(f"dt must be positive and finite [s], got {dt!r}")
        if not (_is_number(start_speed) and _isfinite(start_speed)):
            raise ValueError(f"start_speed must be a finite speed [m/s], got {start_speed!r}")
        for name, value in (("grid_spacing", grid_spacing), ("grid_lateral", grid_lateral)):
            if not (_is_number(value) and _isfinite(value)):
                raise ValueError(f"{name} must be a finite length [m], got {value!r}")
        check_start_mode(start)
        self.track = load_track(track)
        self.dt = float(dt)
        self.integrator = integrator
        self.seed = checked_seed(seed, "seed")
        self.index = checked_seed(index, "index")
        self.contacts_enabled = bool(contacts)
        self.start = start
        self.start_speed = float(start_speed)
        self.grid_spacing = float(grid_spacing)
        self.grid_lateral = float(grid_lateral)
        self.shuffle_grid = bool(shuffle_grid)
        self.trail_length = int(trail)
        self.keep_diagnostics = bool(diagnostics)
        self.episode = -1
        self._agents: List[_Agent] = []
        self._cars: Optional[Cars] = None
        self._run: Optional[_vorne_race_env.LoggedRun] = None
        self._seg: Optional[npt.NDArray[np.int64]] = None

    # -- set-up ---------------------------------------------------------------

    def add_agent(
        self,
        name: Optional[str] = None,
        *,
        tier: TierLike = _vorne.Tier.L1_Bicycle,
        car: CarLike = "default",
        controller: Optional[Controller] = None,
        footprint: Optional[Footprint] = None,
    ) -> int:
        """Add a car; returns its index. Without a controller it is driven through ``step``."""
        name = name if name is not None else f"car_{len(self._agents)}"
        if any(a.name == name for a in self._agents):
            raise ValueError(f"an agent named {name!r} is already in the race")
        tier_value = as_tier(tier)
        params = as_params(car)
        create_model(tier_value, params, self.integrator, self.math)  # refuses what cannot be built
        self._agents.append(
            _Agent(name, tier_value, params, footprint or footprint_of(params), controller)
        )
        self._cars = None
        self.episode = -1
        return len(self._agents) - 1

    def set_params(self, agent: Union[int, str], params: _vorne.VehicleParams) -> None:
        """Give an agent's car a new parameter set from the next ``reset`` on (its footprint
        follows unless it was given one)."""
        k = self._agent_index(agent)
        create_model(self._agents[k].tier, params, self.integrator, self.math)
        old = self._agents[k]
        footprint = (
            old.footprint if old.footprint != footprint_of(old.params) else footprint_of(params)
        )
        self._agents[k] = _Agent(old.name, old.tier, params, footprint, old.controller)
        if self._cars is not None:
            self._stale_params = True

    @property
    def names(self) -> List[str]:
        return [a.name for a in self._agents]

    @property
    def agent_count(self) -> int:
        return len(self._agents)

    def params(self, agent: int) -> _vorne.VehicleParams:
        return self._agents[agent].params

    def footprint(self, agent: int) -> Footprint:
        return self._agents[agent].footprint

    @property
    def simulation(self) -> _vorne.Simulation:
        """The episode's run so far as a lockstep ``vorne.Simulation`` (its manifest, hashes,
        states and input log), rebuilt natively from the setup and the logged commands and
        brought up to the race's step each time it is read. Its agents replay the log, so
        it can be reset and run again, but not past the race's last step."""
        self._require_episode()
        if self._run is None:
            config = _vorne.SimulationConfig()
            config.dt = self.dt
            config.integrator = self.integrator
            config.master_seed = self._master_seed
            config = with_maths(config, self.math)
            specs = []
            for k, agent in enumerate(self._agents):
                spec = _vorne.AgentSpec()
                spec.name = agent.name
                spec.tier = agent.tier
                spec.params = agent.params
                spec.initial_state = array_to_state(self._initial[k])
                specs.append(spec)
            self._run = _vorne_race_env.LoggedRun(config, specs)
        run = self._run
        if run.logged_steps < self.step_count:
            run.append(self._log[run.logged_steps : self.step_count])
        run.catch_up()
        sim = run.simulation()
        if sim.step_count == self.step_count:
            replayed = np.empty((len(self._agents), STATE_SIZE))
            _vorne_values.states_into(sim, replayed)
            if replayed.tobytes() != self._states_now().tobytes():
                raise RuntimeError(
                    "the race's simulation does not replay to the race's states; "
                    "this is a fault in vorne, please report it"
                )
        return sim

    # -- running --------------------------------------------------------------

    def reset(
        self,
        seed: Optional[int] = None,
        *,
        episode: Optional[int] = None,
        states: Optional[Sequence[_vorne.VehicleState]] = None,
    ) -> None:
        """Start an episode: a given ``seed`` restarts the count at episode 0; otherwise
        the next episode (or ``episode``) of the current seed. ``states``, one per agent,
        replace the drawn start places."""
        if not self._agents:
            raise RuntimeError("a race needs at least one agent")
        if states is not None and len(states) != len(self._agents):
            raise ValueError(f"states: need one per agent ({len(self._agents)}), got {len(states)}")
        if seed is not None:
            self.seed = checked_seed(seed, "seed")
            number = 0
        elif episode is not None:
            number = checked_seed(episode, "episode")
        else:
            number = self.episode + 1
        for agent in self._agents:
            if abs(self.start_speed) > agent.params.v_max:
                raise ValueError(
                    f"start_speed {self.start_speed!r} m/s is beyond car {agent.name!r}'s "
                    f"v_max ({agent.params.v_max!r} m/s)"
                )
        self.episode = number
        start_seed = episode_seed(self.seed, self.index, self.episode)
        rng = _vorne.Rng(start_seed)
        self.start_places = grid_places(
            self.track,
            len(self._agents),
            rng,
            mode=self.start,
            spacing=self.grid_spacing,
            lateral=self.grid_lateral,
            shuffle=self.shuffle_grid,
        )
        n = len(self._agents)
        if self._cars is None or getattr(self, "_stale_params", False):
            self._cars = Cars(
                [a.tier for a in self._agents],
                [a.params for a in self._agents],
                self.integrator,
                diagnostics=self.keep_diagnostics,
                math=self.math,
            )
            self._stale_params = False
        cars = self._cars
        self._initial = np.array(
            [
                state_to_array(
                    initial_state(spot, self.start_speed) if states is None else states[k]
                )
                for k, spot in enumerate(self.start_places)
            ]
        )
        cars.set_states(np.arange(n), self._initial)
        cars.inputs[:] = 0.0
        if cars.diagnostics is not None:
            cars.diagnostics[:] = np.zeros(1, dtype=cars.diagnostics.dtype)
        # As a Simulation seeded with this master seed gives its agents their streams.
        self._master_seed = int(_vorne.derive_seed(start_seed, _SIMULATION_STREAM))
        self._stream_seeds = [int(_vorne.derive_seed(self._master_seed, k)) for k in range(n)]
        self._controlled = [k for k, a in enumerate(self._agents) if a.controller is not None]
        self._driven_commands = np.zeros((n, 2))
        self.step_count = 0
        self._log = np.empty((64, n, 2))
        self._run = None
        self._front = np.array([a.footprint.front for a in self._agents])
        self._rear = np.array([a.footprint.rear for a in self._agents])
        self._half = np.array([a.footprint.half_width for a in self._agents])
        self.book = LapBook(self.track.length, n, float(self.track.widths.max()))
        self._seg = None
        self._read_states()
        self.book.reset(np.arange(n), self._s, 0.0)
        self._judge()
        self.trails: List[List[Tuple[float, float]]] = [
            [(float(x), float(y))] for x, y in zip(self._x, self._y)
        ]

    @property
    def commands(self) -> FloatArray:
        """(agents, 2) ``(steer_cmd, accel_cmd)`` the driven agents hold from the next step on;
        write into it to drive them (rows of agents with a controller are ignored)."""
        self._require_episode()
        return self._driven_commands

    def set_action(self, agent: Union[int, str], steer_cmd: float, accel_cmd: float) -> None:
        """The command a driven agent holds from the next step on."""
        self._require_episode()
        k = self._agent_index(agent)
        if self._agents[k].controller is not None:
            raise ValueError(
                f"agent {self._agents[k].name!r} has a controller and is not driven from outside"
            )
        values = (float(steer_cmd), float(accel_cmd))
        if not all(math.isfinite(v) for v in values):
            raise ValueError(
                f"agent {self._agents[k].name!r}: commands must be finite, got {values}"
            )
        self._driven_commands[k] = values

    def step(
        self, actions: Optional[Mapping[Any, Sequence[float]]] = None, steps: int = 1
    ) -> FloatArray:
        """Set the driven agents' ``actions`` (``{agent: (steer_cmd, accel_cmd)}``) and advance
        ``steps`` steps (zero or more); returns each car's progress over them [m]."""
        if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)) or steps < 0:
            raise ValueError(f"steps must be a whole number >= 0, got {steps!r}")
        self._require_episode()
        for agent, command in (actions or {}).items():
            steer, accel = command
            self.set_action(agent, steer, accel)
        if not np.isfinite(self._driven_commands).all():
            bad = int(np.flatnonzero(~np.isfinite(self._driven_commands).all(axis=1))[0])
            raise ValueError(
                f"agent {self._agents[bad].name!r}: commands must be finite, "
                f"got {self._driven_commands[bad].tolist()}"
            )
        cars = self._cars
        assert cars is not None
        n = len(self._agents)
        gained = np.zeros(n)
        for _ in range(int(steps)):
            time = self.time
            cars.inputs[:] = self._driven_commands
            for k in self._controlled:
                controller = self._agents[k].controller
                assert controller is not None
                # A policy gets a copy of its agent's stream, as a Simulation hands it one.
                u = controller(
                    array_to_state(cars.states[k]), time, _vorne.Rng(self._stream_seeds[k])
                )
                cars.inputs[k] = (u.steer_cmd, u.accel_cmd)
            cars.step(self.dt)
            if self.step_count == len(self._log):
                self._log = np.concatenate([self._log, np.empty_like(self._log)])
            self._log[self.step_count] = cars.inputs
            self.step_count += 1
            time_before = np.full(n, time)
            self._read_states()
            gained += self.book.update(self._s, time_before, self.dt, outside=self._outside)
            self._judge()
            if self.trail_length:
                for k, trail in enumerate(self.trails):
                    trail.append((float(self._x[k]), float(self._y[k])))
                    if len(trail) > self.trail_length:
                        del trail[0]
        return gained

    def stream_seed(self, agent: Union[int, str]) -> int:
        """The seed of the stream a controller of this agent is handed (a fresh copy every step)."""
        self._require_episode()
        return self._stream_seeds[self._agent_index(agent)]

    @property
    def time(self) -> float:
        """Steps times ``dt`` [s], as a ``vorne.Simulation`` counts it."""
        self._require_episode()
        return float(self.step_count) * self.dt

    # -- judging --------------------------------------------------------------

    def state(self, agent: Union[int, str]) -> _vorne.VehicleState:
        """A copy of one car's state now (by index or name)."""
        self._require_episode()
        return array_to_state(self._states_now()[self._agent_index(agent)])

    def _states_now(self) -> FloatArray:
        assert self._cars is not None
        return self._cars.states

    def _read_states(self) -> None:
        rows = self._states_now()
        self._x, self._y, self._yaw = rows[:, X].copy(), rows[:, Y].copy(), rows[:, YAW].copy()
        self._vx, self._vy = rows[:, VX].copy(), rows[:, VY].copy()
        self._r, self._steer = rows[:, YAW_RATE].copy(), rows[:, STEER].copy()
        # Last step's segments only speed the search up.
        placed = place(
            self.track,
            self._x,
            self._y,
            self._yaw,
            self._front,
            self._rear,
            self._half,
            hint=self._seg,
        )
        self._s, self._d, self._seg = placed.s, placed.d, placed.segment
        self._heading_error = placed.heading_error
        self._cos, self._sin, self._corners = placed.cos, placed.sin, placed.corners
        self.off_track: BoolArray = placed.off_track
        self._outside = centre_outside(self.track, placed)

    def _judge(self) -> None:
        if self.contacts_enabled:
            self.contact, self.contact_pairs = contacts(self._corners)
        else:
            self.contact = np.zeros(len(self._agents), dtype=bool)
            self.contact_pairs = []

    def car_arrays(self) -> Dict[str, Any]:
        """The judged quantities of every car as arrays (for observers and renderers); with
        ``diagnostics=True`` also ``diagnostics``, a record array of the last step's."""
        self._require_episode()
        arrays: Dict[str, Any] = dict(
            s=self._s,
            d=self._d,
            segment=self._seg,
            heading_error=self._heading_error,
            x=self._x,
            y=self._y,
            yaw=self._yaw,
            cos=self._cos,
            sin=self._sin,
            vx=self._vx,
            vy=self._vy,
            yaw_rate=self._r,
            steer=self._steer,
            corners=self._corners,
        )
        assert self._cars is not None
        if self._cars.diagnostics is not None:
            arrays["diagnostics"] = self._cars.diagnostics
        return arrays

    def standings(self) -> List[CarStanding]:
        """Every car's laps, lap times, progress, place on the track and flags, in car order."""
        self._require_episode()
        book = self.book
        result = []
        for k, agent in enumerate(self._agents):
            times = list(book.lap_times[k])
            result.append(
                CarStanding(
                    name=agent.name,
                    laps=int(book.laps[k]),
                    lap_times=times,
                    progress=float(book.progress[k]),
                    s=float(self._s[k]),
                    d=float(self._d[k]),
                    off_track=bool(self.off_track[k]),
                    contact=bool(self.contact[k]),
                    best_lap=min(times) if times else None,
                )
            )
        return result

    # -- helpers --------------------------------------------------------------

    def _require_episode(self) -> None:
        if self.episode < 0 or self._cars is None:
            raise RuntimeError(NOT_RESET)

    def _agent_index(self, agent: Union[int, str]) -> int:
        if isinstance(agent, str):
            if agent not in self.names:
                raise KeyError(f"no agent named {agent!r} in the race ({', '.join(self.names)})")
            return self.names.index(agent)
        if (
            isinstance(agent, bool)
            or not isinstance(agent, (int, np.integer))
            or not 0 <= agent < len(self._agents)
        ):
            raise KeyError(f"no agent {agent!r} in the race ({len(self._agents)} agents)")
        return int(agent)


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool)
