"""Several cars racing on one track, as a PettingZoo ``ParallelEnv``.

Built from a ``vorne.race.RaceSettings`` (``settings=``) and keyword overrides
of its fields, as ``vorne/Race-v0`` is; ``cars`` (4), ``contacts``,
``neighbours`` (3) and ``neighbour_range`` are read here alone. Each agent
observes what ``vorne/Race-v0`` observes of its own car (see
``vorne.envs.observation``; its scan also sees the other cars) and the
``neighbours`` nearest other cars, and acts alike (``vorne.envs.actions``).
Its reward is its progress along the track in the step [m]. An agent
terminates when its footprint leaves the track or touches another car
(``contacts=False`` turns contact off) and is then removed; everyone is
truncated at ``time_limit``. A removed car is braked to rest, parked there,
and still counts for contacts and is still seen. Infos carry what every race
environment's do (``vorne.envs.env_setup.INFO_KEYS``): ``laps``, ``lap_time``
(the last completed lap [s], left out before one), ``lap_times``, ``progress``,
``off_track`` and ``contact``. With ``dtype="float32"`` the spaces and the
observations are float32.

``reset(seed=s)`` starts episode 0 of seed ``s`` on a grid behind the start
line (``start="grid"``, order drawn from the stream) or at a random place;
every car's parameter draw and noise come from sub-streams of the episode's
stream, one per car. An action of another shape than (2,), or a NaN or
infinite one, raises ``ValueError`` naming the agent and steps nothing; so
does an action for a name that is not an agent.
"""

from __future__ import annotations

import functools
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt
from gymnasium import spaces
from pettingzoo import ParallelEnv

if TYPE_CHECKING:
    from vorne.envs.render import Renderer

from vorne.envs.actions import ActionMap, DelayLine, checked_actions
from vorne.envs.env_setup import check_render_mode, environment_settings
from vorne.envs.observation import Frame, Observation, Observer, box_space
from vorne.race.race import NOT_RESET, Race
from vorne.envs.randomise import as_randomisation
from vorne.race.range_sensor import sensor_seed
from vorne.race.seeds import gym_seed, stream
from vorne.envs.settings import RaceSettings, step_limit
from vorne.envs.solo import RANDOMISE_STREAM, check_start_speed
from vorne.race.starts import episode_seed

FloatArray = npt.NDArray[np.float64]

# Proportional gain [1/s] of the speed hold that parks a car out of the race.
PARKING_GAIN = 4.0


class RaceParallelEnv(ParallelEnv[str, Observation, FloatArray]):
    """``cars`` cars of one tier and car on one track (see the module's note)."""

    metadata: Dict[str, Any] = {
        "name": "vorne_race_v0",
        "render_modes": ["rgb_array"],
        "render_fps": 25,
        "is_parallelizable": True,
    }

    def __init__(
        self,
        track: Any = None,
        tier: Any = None,
        car: Any = None,
        *,
        settings: Optional[RaceSettings] = None,
        render_mode: Optional[str] = None,
        render_size: Tuple[int, int] = (480, 360),
        **options: Any,
    ) -> None:
        check_render_mode(render_mode, self.metadata["render_modes"])
        s = self.settings = environment_settings(settings, track, tier, car, options)
        self.race = Race(
            s.track,
            dt=s.dt,
            integrator=s.integrator,
            contacts=s.contacts,
            start=s.start or "grid",
            start_speed=s.start_speed,
            trail=200 if render_mode else 0,
            diagnostics=s.imu,
            math=s.math,
        )
        for k in range(s.cars):
            self.race.add_agent(f"car_{k}", tier=s.tier, car=s.car)
        self.params = self.race.params(0)
        check_start_speed(s.start_speed, self.params)
        self.randomisation = as_randomisation(s.randomise)
        if self.randomisation is not None:
            self.randomisation.check(self.params, self.race._agents[0].tier)
        self.track = self.race.track
        self.possible_agents: List[str] = self.race.names
        self.agents: List[str] = []
        n = s.cars
        self.observer = Observer(
            self.track,
            self.params,
            self.race.footprint(0),
            s,
            neighbours=s.neighbours,
            rivals=n > 1,
        )
        self._obs_space = self.observer.space()
        p = self.params
        self.action_map = ActionMap(
            np.full(n, p.steer_max),
            np.full(n, p.accel_max),
            np.full(n, p.decel_max),
            normalized=s.normalized_actions,
            accel_mapping=s.accel_mapping,
            reverse=s.reverse,
            dt=self.race.dt,
        )
        self._act_space = box_space(self.action_map.low, self.action_map.high, self.observer.dtype)
        self.action_delay = DelayLine(n, 2, s.action_delay)
        self.observation_delay = DelayLine(n, self.observer.size, s.observation_delay)
        self.max_steps = step_limit(s.time_limit, self.race.dt)
        self.render_mode = render_mode
        self.render_size = render_size
        self._renderer: Optional[Renderer] = None
        self._steps = 0
        self._streams = np.zeros(n, dtype=np.uint64)
        self._sensor_seeds = np.zeros(n, dtype=np.uint64)
        self._observation = np.zeros((n, self.observer.size))

    @property
    def observation_names(self) -> Tuple[str, ...]:
        """Each agent's observation entries, in the order of the box form."""
        return self.observer.names

    @functools.lru_cache(maxsize=None)  # noqa: B019 - one space object per agent, as PettingZoo expects
    def observation_space(self, agent: str) -> spaces.Space[Any]:
        return self._obs_space

    @functools.lru_cache(maxsize=None)  # noqa: B019
    def action_space(self, agent: str) -> spaces.Box:
        return self._act_space

    def reset(
        self, seed: Optional[int] = None, options: Optional[Dict[str, Any]] = None
    ) -> Tuple[Dict[str, Observation], Dict[str, Dict[str, Any]]]:
        race = self.race
        if seed is not None:
            chosen: Optional[int] = gym_seed(seed)
            episode = 0
        elif race.episode < 0:
            chosen = gym_seed(int(np.random.default_rng().integers(0, 2**63)))
            episode = 0
        else:
            chosen, episode = None, race.episode + 1
        base = race.seed if chosen is None else chosen
        episode_stream = episode_seed(base, race.index, episode)
        n = race.agent_count
        self._streams[:] = [stream(episode_stream, k) for k in range(n)]
        self._sensor_seeds[:] = [sensor_seed(episode_stream, k) for k in range(n)]
        limits = self.action_map
        if self.randomisation is not None:
            for k in range(n):
                params = self.randomisation.draw(
                    self.params, _rng(stream(episode_stream, RANDOMISE_STREAM, k))
                )
                race.set_params(k, params)
                limits.set_limits(k, params.steer_max, params.accel_max, params.decel_max)
        if chosen is not None:
            race.reset(seed=chosen)
        else:
            race.reset()
        self.agents = list(self.possible_agents)
        self._steps = 0
        self.action_delay.fill(np.arange(n), np.zeros((n, 2)))
        rows = self._observe()
        self.observation_delay.fill(np.arange(n), rows)
        self._observation = rows
        return {a: self._present(k) for k, a in enumerate(self.possible_agents)}, {
            a: self._info(a) for a in self.agents
        }

    def step(
        self, actions: Dict[str, FloatArray]
    ) -> Tuple[
        Dict[str, Observation],
        Dict[str, float],
        Dict[str, bool],
        Dict[str, bool],
        Dict[str, Dict[str, Any]],
    ]:
        if self.race.episode < 0:
            raise RuntimeError(NOT_RESET)
        names = self.race.names
        unknown = [a for a in actions if a not in names]
        if unknown:
            raise ValueError(f"actions: no agent named {unknown[0]!r} (agents: {', '.join(names)})")
        n = len(names)
        chosen = np.zeros((n, 2))
        for k, agent in enumerate(names):
            if agent in self.agents and agent in actions:
                chosen[k] = checked_actions(
                    actions[agent], 1, what=f"actions[{agent!r}]", single=True
                )[0]
        commands = self.action_delay.push(self.action_map.scale(chosen))
        speeds = self.race.car_arrays()["vx"]
        self.action_map.limit(commands, speeds)
        for k, agent in enumerate(names):
            if agent not in self.agents or agent not in actions:
                # Out of the race (or given no action): brought to rest and held there.
                p = self.race.params(k)
                brake = min(max(-PARKING_GAIN * float(speeds[k]), -p.decel_max), p.accel_max)
                commands[k] = (0.0, brake)
        self.race.commands[:] = commands
        gained = self.race.step()
        self._steps += 1
        self._observation = self.observation_delay.push(self._observe())
        live = list(self.agents)
        rewards, terminations, truncations, infos = {}, {}, {}, {}
        for agent in live:
            k = names.index(agent)
            rewards[agent] = float(gained[k])
            terminations[agent] = bool(self.race.off_track[k] or self.race.contact[k])
            truncations[agent] = self._steps >= self.max_steps and not terminations[agent]
            infos[agent] = self._info(agent)
        self.agents = [a for a in live if not (terminations[a] or truncations[a])]
        observations = {a: self._present(names.index(a)) for a in live}
        return observations, rewards, terminations, truncations, infos

    def _observe(self) -> FloatArray:
        c = self.race.car_arrays()
        diag = c.get("diagnostics")
        frame = Frame(
            s=c["s"],
            d=c["d"],
            heading_error=c["heading_error"],
            x=c["x"],
            y=c["y"],
            yaw=c["yaw"],
            cos=c["cos"],
            sin=c["sin"],
            vx=c["vx"],
            vy=c["vy"],
            yaw_rate=c["yaw_rate"],
            steer=c["steer"],
            corners=c["corners"],
            ax=None if diag is None else diag["ax"],
            ay=None if diag is None else diag["ay"],
        )
        steps = np.full(len(self._streams), self.race.step_count, dtype=np.uint64)
        return self.observer.observe(
            frame, streams=self._streams, sensor_seeds=self._sensor_seeds, steps=steps
        )

    def _present(self, k: int) -> Observation:
        return self.observer.present(self._observation[k])

    def _info(self, agent: str) -> Dict[str, Any]:
        k = self.race.names.index(agent)
        book = self.race.book
        info: Dict[str, Any] = {"laps": int(book.laps[k])}
        if book.lap_times[k]:
            info["lap_time"] = float(book.lap_times[k][-1])
        info.update(
            lap_times=list(book.lap_times[k]),
            progress=float(book.progress[k]),
            off_track=bool(self.race.off_track[k]),
            contact=bool(self.race.contact[k]),
        )
        return info

    def render(self) -> Optional[npt.NDArray[np.uint8]]:
        if self.render_mode is None:
            return None
        if self.race.episode < 0:
            raise RuntimeError(NOT_RESET)
        from vorne.envs.render import Renderer

        if self._renderer is None:
            self._renderer = Renderer(self.track, self.render_size)
        return self._renderer.draw(
            self.race.car_arrays()["corners"],
            self.race.trails,
            caption=f"t {self.race.time:6.2f} s",
        )

    def close(self) -> None:
        self._renderer = None


def _rng(seed: int) -> Any:
    import _vorne

    return _vorne.Rng(seed)


def parallel_env(**kwargs: Any) -> RaceParallelEnv:
    """PettingZoo's customary constructor name."""
    return RaceParallelEnv(**kwargs)
