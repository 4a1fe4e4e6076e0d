"""A race: cars of any tier on one track, advanced in lockstep by a ``vorne.Simulation``.

Each agent has a car (a parameter set), a tier, and either a controller (a
Simulation policy, ``callable(state, time, rng) -> DriveInput``) or nothing,
in which case it is driven from outside: ``Race.step`` takes its action and a
policy hands that action to the simulation. After every step the race judges
each car: progress and laps (``vorne.race.laps``), off-track when any corner
of its footprint leaves the track, and contact with another car (exact
separating-axis test, ``contacts=False`` turns it off).

Episode ``k`` of race ``index`` with seed ``seed`` starts from places drawn
from the stream ``episode_seed(seed, index, k)``; the simulation's own agent
streams (which the controllers receive) come from a seed derived from that one.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

import _vorne

from vorne import names
from vorne.cars import load_car
from vorne.race.collision import Footprint, contacts, footprint_of
from vorne.race.judge import place
from vorne.race.laps import LapBook
from vorne.race.starts import check_start_mode, episode_seed, grid_places, initial_state
from vorne.race.track import PathLike, Track, load_track

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]
Controller = Callable[[_vorne.VehicleState, float, _vorne.Rng], _vorne.DriveInput]
CarLike = Union[str, PathLike, _vorne.VehicleParams]
TierLike = Union[str, _vorne.Tier]

# The simulation's agent streams are derived from the episode's start seed
# under this index, so they never coincide with a start stream.
_SIMULATION_STREAM = 0x5349_4D55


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


class Race:
    """Cars on one track in a lockstep simulation (see the module's note).

    ``track`` is a ``Track``, a bundled track's name or a track file; ``dt`` the
    fixed step [s]; ``start`` ``"grid"`` (behind the start line) or
    ``"random"`` (the same grid at a random place); ``start_speed`` the initial
    forward speed [m/s]; ``grid_spacing`` and ``grid_lateral`` the grid's rows
    and columns [m]; ``shuffle_grid`` whether the grid order is drawn.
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
    ) -> None:
        if not (math.isfinite(dt) and dt > 0):
            raise ValueError(f"dt must be positive, got {dt}")
        check_start_mode(start)
        self.track = load_track(track)
        self.dt = float(dt)
        self.integrator = integrator
        self.seed = int(seed)
        self.index = int(index)
        self.contacts_enabled = bool(contacts)
        self.start = start
        self.start_speed = float(start_speed)
        self.grid_spacing = float(grid_spacing)
        self.grid_lateral = float(grid_lateral)
        self.shuffle_grid = bool(shuffle_grid)
        self.trail_length = int(trail)
        self.episode = -1
        self._agents: List[_Agent] = []
        self._actions: List[_vorne.DriveInput] = []
        self._sim: Optional[_vorne.Simulation] = None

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
        _vorne.VehicleModel.create(tier_value, params, self.integrator)  # refuses what cannot be built
        self._agents.append(
            _Agent(name, tier_value, params, footprint or footprint_of(params), controller)
        )
        self._actions.append(_vorne.DriveInput())
        self._sim = None
        return len(self._agents) - 1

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
        """The lockstep simulation of the running episode (its manifest, hashes, input log)."""
        if self._sim is None:
            raise RuntimeError("the race has not been reset yet")
        return self._sim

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
        if seed is not None:
            self.seed = int(seed)
            self.episode = 0
        elif episode is not None:
            self.episode = int(episode)
        else:
            self.episode += 1
        start_seed = episode_seed(self.seed, self.index, self.episode)
        rng = _vorne.Rng(start_seed)
        self.start_places = grid_places(
            self.track, len(self._agents), rng, mode=self.start, spacing=self.grid_spacing,
            lateral=self.grid_lateral, shuffle=self.shuffle_grid,
        )
        if states is not None and len(states) != len(self._agents):
            raise ValueError(f"states: need one per agent ({len(self._agents)}), got {len(states)}")
        config = _vorne.SimulationConfig()
        config.dt = self.dt
        config.integrator = self.integrator
        config.master_seed = int(_vorne.derive_seed(start_seed, _SIMULATION_STREAM))
        sim = _vorne.Simulation(config)
        for k, (agent, spot) in enumerate(zip(self._agents, self.start_places)):
            entry = _vorne.AgentSpec()
            entry.name = agent.name
            entry.tier = agent.tier
            entry.params = agent.params
            entry.initial_state = initial_state(spot, self.start_speed) if states is None else states[k]
            entry.policy = agent.controller if agent.controller is not None else self._driven_policy(k)
            sim.add_agent(entry)
        self._sim = sim
        # In place: the driven agents' policies hold this very list.
        self._actions[:] = [_vorne.DriveInput() for _ in self._agents]
        n = len(self._agents)
        self._front = np.array([a.footprint.front for a in self._agents])
        self._rear = np.array([a.footprint.rear for a in self._agents])
        self._half = np.array([a.footprint.half_width for a in self._agents])
        self.book = LapBook(self.track.length, n)
        self._read_states()
        self.book.reset(np.arange(n), self._s, 0.0)
        self._judge()
        self.trails: List[List[Tuple[float, float]]] = [[(float(x), float(y))] for x, y in zip(self._x, self._y)]

    def _driven_policy(self, k: int) -> Controller:
        actions = self._actions

        def driven(state: _vorne.VehicleState, time: float, rng: _vorne.Rng) -> _vorne.DriveInput:
            return actions[k]

        return driven

    def set_action(self, agent: Union[int, str], steer_cmd: float, accel_cmd: float) -> None:
        """The command a driven agent holds from the next step on."""
        k = agent if isinstance(agent, int) else self.names.index(agent)
        if self._agents[k].controller is not None:
            raise ValueError(f"agent {self._agents[k].name!r} has a controller and is not driven from outside")
        self._actions[k] = _vorne.DriveInput(float(steer_cmd), float(accel_cmd))

    def step(self, actions: Optional[Mapping[Any, Sequence[float]]] = None, steps: int = 1) -> FloatArray:
        """Set the driven agents' ``actions`` (``{agent: (steer_cmd, accel_cmd)}``) and advance
        ``steps`` steps; returns each car's progress over them [m]."""
        sim = self.simulation
        for agent, (steer, accel) in (actions or {}).items():
            self.set_action(agent, steer, accel)
        gained = np.zeros(len(self._agents))
        for _ in range(steps):
            time_before = np.full(len(self._agents), sim.time)
            sim.advance()
            self._read_states()
            gained += self.book.update(self._s, time_before, self.dt)
            self._judge()
            if self.trail_length:
                for k, trail in enumerate(self.trails):
                    trail.append((float(self._x[k]), float(self._y[k])))
                    if len(trail) > self.trail_length:
                        del trail[0]
        return gained

    @property
    def time(self) -> float:
        return self.simulation.time

    # -- judging --------------------------------------------------------------

    def _read_states(self) -> None:
        sim = self.simulation
        n = sim.agent_count
        rows = np.empty((n, 7))
        for k in range(n):
            st = sim.state(k)
            pos, vel = st.pos, st.vel_body
            rows[k] = (pos.x, pos.y, st.yaw, vel.x, vel.y, st.rates.z, st.steer)
        self._x, self._y, self._yaw = rows[:, 0].copy(), rows[:, 1].copy(), rows[:, 2].copy()
        self._vx, self._vy, self._r, self._steer = rows[:, 3].copy(), rows[:, 4].copy(), rows[:, 5].copy(), rows[:, 6].copy()
        placed = place(self.track, self._x, self._y, self._yaw, self._front, self._rear, self._half)
        self._s, self._d, self._seg = placed.s, placed.d, placed.segment
        self._cos, self._sin, self._corners = placed.cos, placed.sin, placed.corners
        self.off_track: BoolArray = placed.off_track

    def _judge(self) -> None:
        if self.contacts_enabled:
            self.contact, self.contact_pairs = contacts(self._corners)
        else:
            self.contact = np.zeros(len(self._agents), dtype=bool)
            self.contact_pairs = []

    def car_arrays(self) -> Dict[str, Any]:
        """The judged quantities of every car as arrays (for observers and renderers)."""
        return dict(
            s=self._s, d=self._d, segment=self._seg, x=self._x, y=self._y, yaw=self._yaw,
            cos=self._cos, sin=self._sin, vx=self._vx, vy=self._vy, yaw_rate=self._r,
            steer=self._steer, corners=self._corners,
        )

    def standings(self) -> List[CarStanding]:
        """Every car's laps, lap times, progress, place on the track and flags, in car order."""
        book = self.book
        result = []
        for k, agent in enumerate(self._agents):
            times = list(book.lap_times[k])
            result.append(
                CarStanding(
                    name=agent.name, laps=int(book.laps[k]), lap_times=times,
                    progress=float(book.progress[k]), s=float(self._s[k]), d=float(self._d[k]),
                    off_track=bool(self.off_track[k]), contact=bool(self.contact[k]),
                    best_lap=min(times) if times else None,
                )
            )
        return result
