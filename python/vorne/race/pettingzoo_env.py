"""Several cars racing on one track, as a PettingZoo ``ParallelEnv``.

Each agent observes what ``vorne/Race-v0`` observes of its own car (see
``vorne.race.observation``) and acts alike (normalized by default). Its reward
is its progress along the track in the step [m]. An agent terminates when its
footprint leaves the track or touches another car (``contacts=False`` turns
contact off) and is then removed; everyone is truncated at ``time_limit``. A
removed car is braked to rest, parked there, and still counts for contacts. Infos carry ``laps``, ``lap_times``, ``progress``, ``off_track``
and ``contact``.

``reset(seed=s)`` starts episode 0 of seed ``s`` on a grid behind the start
line (``start="grid"``, order drawn from the stream) or at a random place.
"""

from __future__ import annotations

import functools
import math
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt
from gymnasium import spaces
from pettingzoo import ParallelEnv

if TYPE_CHECKING:
    from vorne.race.render import Renderer

import _vorne

from vorne.race.env_setup import (DEFAULT_TRACK, check_render_mode, check_time_limit, observer_and_spaces,
                                  step_limit)
from vorne.race.judge import action_to_inputs
from vorne.race.race import CarLike, Race, TierLike, as_params, as_tier
from vorne.race.track import PathLike, Track

FloatArray = npt.NDArray[np.float64]

# Proportional gain [1/s] of the speed hold that parks a car out of the race.
PARKING_GAIN = 4.0


class RaceParallelEnv(ParallelEnv[str, FloatArray, FloatArray]):
    """``cars`` cars of one tier and car on one track (see the module's note)."""

    metadata: Dict[str, Any] = {"name": "vorne_race_v0", "render_modes": ["rgb_array"], "render_fps": 25,
                                "is_parallelizable": True}

    def __init__(
        self,
        track: Union[Track, PathLike] = DEFAULT_TRACK,
        tier: TierLike = "L1_Bicycle",
        car: CarLike = "default",
        *,
        cars: int = 4,
        dt: float = 0.01,
        integrator: _vorne.Integrator = _vorne.Integrator.RK4,
        time_limit: float = 30.0,
        start: str = "grid",
        start_speed: float = 0.0,
        contacts: bool = True,
        scan_rays: int = 0,
        scan_range: float = 10.0,
        scan_fov: float = 1.5 * math.pi,
        normalized_actions: bool = True,
        render_mode: Optional[str] = None,
        render_size: Tuple[int, int] = (480, 360),
    ) -> None:
        if cars < 1:
            raise ValueError(f"cars must be at least 1, got {cars}")
        check_render_mode(render_mode, self.metadata["render_modes"])
        check_time_limit(time_limit)
        self.params = as_params(car)
        self.race = Race(track, dt=dt, integrator=integrator, contacts=contacts, start=start,
                         start_speed=start_speed, trail=200 if render_mode else 0)
        for k in range(cars):
            self.race.add_agent(f"car_{k}", tier=as_tier(tier), car=self.params)
        self.track = self.race.track
        self.possible_agents: List[str] = self.race.names
        self.agents: List[str] = []
        self.normalized_actions = bool(normalized_actions)
        self.observer, self._obs_space, self._act_space = observer_and_spaces(
            self.track, self.params, self.race.footprint(0), self.normalized_actions,
            scan_rays=scan_rays, scan_range=scan_range, scan_fov=scan_fov)
        self.max_steps = step_limit(time_limit, self.race.dt)
        self.render_mode = render_mode
        self.render_size = render_size
        self._renderer: Optional[Renderer] = None
        self._steps = 0

    @functools.lru_cache(maxsize=None)  # noqa: B019 - one space object per agent, as PettingZoo expects
    def observation_space(self, agent: str) -> spaces.Box:
        return self._obs_space

    @functools.lru_cache(maxsize=None)  # noqa: B019
    def action_space(self, agent: str) -> spaces.Box:
        return self._act_space

    def reset(self, seed: Optional[int] = None, options: Optional[Dict[str, Any]] = None) -> Tuple[Dict[str, FloatArray], Dict[str, Dict[str, Any]]]:
        if seed is not None:
            self.race.reset(seed=seed)
        elif self.race.episode < 0:
            self.race.reset(seed=int(np.random.default_rng().integers(0, 2**63)))
        else:
            self.race.reset()
        self.agents = list(self.possible_agents)
        self._steps = 0
        observations = self._observe()
        return {a: observations[a] for a in self.agents}, {a: self._info(a) for a in self.agents}

    def step(self, actions: Dict[str, FloatArray]) -> Tuple[
        Dict[str, FloatArray], Dict[str, float], Dict[str, bool], Dict[str, bool], Dict[str, Dict[str, Any]]
    ]:
        names = self.race.names
        speeds = self.race.car_arrays()["vx"]
        commands = {}
        for k, agent in enumerate(names):
            if agent in self.agents and agent in actions:
                u = action_to_inputs(actions[agent], self.params, self.normalized_actions)
                commands[agent] = (float(u[0, 0]), float(u[0, 1]))
            else:
                # Out of the race (or given no action): brought to rest and held there.
                brake = min(max(-PARKING_GAIN * float(speeds[k]), -self.params.decel_max), self.params.accel_max)
                commands[agent] = (0.0, brake)
        gained = self.race.step(commands)
        self._steps += 1
        observations = self._observe()
        live = list(self.agents)
        rewards, terminations, truncations, infos = {}, {}, {}, {}
        for agent in live:
            k = names.index(agent)
            rewards[agent] = float(gained[k])
            terminations[agent] = bool(self.race.off_track[k] or self.race.contact[k])
            truncations[agent] = self._steps >= self.max_steps and not terminations[agent]
            infos[agent] = self._info(agent)
        self.agents = [a for a in live if not (terminations[a] or truncations[a])]
        return {a: observations[a] for a in live}, rewards, terminations, truncations, infos

    def _observe(self) -> Dict[str, FloatArray]:
        rows = self.observer.observe_race(self.race)
        return {name: rows[k].copy() for k, name in enumerate(self.race.names)}

    def _info(self, agent: str) -> Dict[str, Any]:
        k = self.race.names.index(agent)
        book = self.race.book
        return {
            "laps": int(book.laps[k]),
            "lap_times": list(book.lap_times[k]),
            "progress": float(book.progress[k]),
            "off_track": bool(self.race.off_track[k]),
            "contact": bool(self.race.contact[k]),
        }

    def render(self) -> Optional[npt.NDArray[np.uint8]]:
        if self.render_mode is None:
            return None
        from vorne.race.render import Renderer

        if self._renderer is None:
            self._renderer = Renderer(self.track, self.render_size)
        return self._renderer.draw(self.race.car_arrays()["corners"], self.race.trails,
                                   caption=f"t {self.race.time:6.2f} s")

    def close(self) -> None:
        self._renderer = None


def parallel_env(**kwargs: Any) -> RaceParallelEnv:
    """PettingZoo's customary constructor name."""
    return RaceParallelEnv(**kwargs)
