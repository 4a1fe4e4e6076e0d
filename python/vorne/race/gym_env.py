"""``vorne/Race-v0``: one car against the clock, as a Gymnasium environment.

Observation: a float64 vector laid out in ``vorne.race.observation`` (Frenet
``s`` and ``d``, heading error, body velocities, yaw rate, achieved steer, and
``scan_rays`` ranges to the track edges), clipped to its finite bounds.

Action: two float64 numbers. With ``normalized_actions=True`` (the default)
both lie in [-1, 1]: ``steer_cmd = a0 * steer_max`` and ``accel_cmd = a1 *
accel_max`` (``a1 * decel_max`` when negative). With ``False`` they are the
commands themselves, ``[-steer_max, steer_max]`` x ``[-decel_max, accel_max]``.
Out-of-range actions are clipped.

Reward: the progress along the centreline in the step [m] (negative when
driving backwards). Terminated when a corner of the car's footprint leaves
the track; truncated at ``time_limit`` seconds. ``info`` holds ``laps``,
``lap_times`` (a list, one entry a completed lap [s]), ``progress`` [m] and
``off_track``.

Episode ``k`` after ``reset(seed=seed)`` starts where the stream
``episode_seed(seed, 0, k)`` puts it (``reset()`` without a seed is the next
episode), so a seed reproduces every episode bit for bit. Vector
environments seed environment ``i`` with ``seed + i``, as Gymnasium's own do.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple, Union

import gymnasium as gym
import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from vorne.race.render import Renderer

import _vorne

from vorne.race.env_setup import (DEFAULT_TRACK, check_render_mode, check_time_limit, observer_and_spaces,
                                  step_limit)
from vorne.race.judge import action_to_inputs
from vorne.race.render import display_available
from vorne.race.race import CarLike, Race, TierLike, as_params, as_tier
from vorne.race.track import PathLike, Track, load_track

FloatArray = npt.NDArray[np.float64]


class RaceEnv(gym.Env[FloatArray, FloatArray]):
    """One car on a track (see the module's note for spaces, reward and episodes)."""

    # "human" is offered only where a window can open.
    metadata: Dict[str, Any] = {
        "render_modes": ["rgb_array"] + (["human"] if display_available() else []),
        "render_fps": 25,
    }

    def __init__(
        self,
        track: Union[Track, PathLike] = DEFAULT_TRACK,
        tier: TierLike = "L1_Bicycle",
        car: CarLike = "default",
        *,
        dt: float = 0.01,
        integrator: _vorne.Integrator = _vorne.Integrator.RK4,
        time_limit: float = 30.0,
        start: str = "random",
        start_speed: float = 0.0,
        scan_rays: int = 0,
        scan_range: float = 10.0,
        scan_fov: float = 1.5 * math.pi,
        normalized_actions: bool = True,
        render_mode: Optional[str] = None,
        render_size: Tuple[int, int] = (480, 360),
    ) -> None:
        check_render_mode(render_mode, self.metadata["render_modes"])
        check_time_limit(time_limit)
        self.track = load_track(track)
        self.tier = as_tier(tier)
        self.params = as_params(car)
        self.normalized_actions = bool(normalized_actions)
        self.race = Race(self.track, dt=dt, integrator=integrator, contacts=False, start=start,
                         start_speed=start_speed, trail=200 if render_mode else 0)
        self.race.add_agent("car", tier=self.tier, car=self.params)
        self.observer, self.observation_space, self.action_space = observer_and_spaces(
            self.track, self.params, self.race.footprint(0), self.normalized_actions,
            scan_rays=scan_rays, scan_range=scan_range, scan_fov=scan_fov)
        self.max_steps = step_limit(time_limit, self.race.dt)
        self.render_mode = render_mode
        self.render_size = render_size
        self._renderer: Optional[Renderer] = None
        self._window: Any = None
        self._steps = 0

    def reset(self, *, seed: Optional[int] = None, options: Optional[Dict[str, Any]] = None) -> Tuple[FloatArray, Dict[str, Any]]:
        super().reset(seed=seed)
        if seed is not None:
            self.race.reset(seed=seed)
        elif self.race.episode < 0:
            # Never seeded: a seed from Gymnasium's generator, itself seeded from entropy.
            self.race.reset(seed=int(self.np_random.integers(0, 2**63)))
        else:
            self.race.reset()
        self._steps = 0
        if self.render_mode == "human":
            self.render()
        return self._observe(), self._info()

    def step(self, action: FloatArray) -> Tuple[FloatArray, float, bool, bool, Dict[str, Any]]:
        if self.race.episode < 0:
            raise RuntimeError("call reset() before step()")
        inputs = action_to_inputs(action, self.params, self.normalized_actions)
        gained = self.race.step({0: (float(inputs[0, 0]), float(inputs[0, 1]))})
        self._steps += 1
        terminated = bool(self.race.off_track[0])
        truncated = self._steps >= self.max_steps and not terminated
        if self.render_mode == "human":
            self.render()
        return self._observe(), float(gained[0]), terminated, truncated, self._info()

    def _observe(self) -> FloatArray:
        result: FloatArray = self.observer.observe_race(self.race)[0]
        return result

    def _info(self) -> Dict[str, Any]:
        book = self.race.book
        return {
            "laps": int(book.laps[0]),
            "lap_times": list(book.lap_times[0]),
            "progress": float(book.progress[0]),
            "off_track": bool(self.race.off_track[0]),
        }

    def render(self) -> Optional[npt.NDArray[np.uint8]]:
        if self.render_mode is None:
            gym.logger.warn("render() was called without a render_mode; pass render_mode to gymnasium.make")
            return None
        from vorne.race.render import HumanWindow, Renderer

        if self._renderer is None:
            self._renderer = Renderer(self.track, self.render_size)
        frame = self._renderer.draw(
            self.race.car_arrays()["corners"], self.race.trails,
            caption=f"t {self.race.time:6.2f} s  laps {int(self.race.book.laps[0])}",
        )
        if self.render_mode == "rgb_array":
            return frame
        if self._window is None:
            self._window = HumanWindow()
        self._window.show(frame, self.metadata["render_fps"])
        return None

    def close(self) -> None:
        if self._window is not None:
            self._window.close()
            self._window = None
