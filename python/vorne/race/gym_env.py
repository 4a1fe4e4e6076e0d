"""``vorne/Race-v0``: one car against the clock, as a Gymnasium environment.

Built from a ``vorne.race.RaceSettings`` (``settings=``) and keyword overrides
of its fields: ``gymnasium.make("vorne/Race-v0", track="hairpins",
scan_rays=64)``. ``observation_names`` lists the observation's entries.

Observation: a float64 vector laid out in ``vorne.race.observation`` (Frenet
``s`` and ``d``, heading error, body velocities, yaw rate, achieved steer,
optionally the accelerometer, and a ``scan_rays``-beam range scan, 32 by
default), clipped to its finite bounds; ``observation="dict"`` gives the same
numbers as a ``Dict`` of named parts.

Action: two float64 numbers, mapped as ``vorne.race.actions`` says: with
``normalized_actions=True`` (the default) both lie in [-1, 1], ``steer_cmd =
a0 * steer_max`` and ``accel_cmd = a1 * accel_max`` for either sign, and a
braking car stops rather than reverses (``reverse=False``). Out-of-range
actions are clipped; a NaN or infinite action, or one of another shape than
(2,), raises ``ValueError`` and steps nothing.

With ``dtype="float32"`` both spaces, and the observations, are float32.

Reward: the progress along the centreline in the step [m]. Terminated when a
corner of the car's footprint leaves the track; truncated at ``time_limit``
seconds. ``info`` holds what every race environment's does
(``vorne.race.env_setup.INFO_KEYS``): ``laps``, ``lap_time`` (the last
completed lap [s], left out before one), ``lap_times`` (a list, one entry a
completed lap [s]), ``progress`` [m], ``off_track`` and ``contact`` (always
False: the car is alone).

Episode ``k`` after ``reset(seed=seed)`` starts where the stream
``episode_seed(seed, 0, k)`` puts it (``reset()`` without a seed is the next
episode), so a seed reproduces every episode bit for bit. Seeds are what
Gymnasium takes (non-negative integers). Vector environments seed environment
``i`` with ``seed + i``, as Gymnasium's own do.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple

import gymnasium as gym
import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from vorne.race.render import Renderer

from vorne.race.actions import checked_actions
from vorne.race.env_setup import check_render_mode, environment_settings
from vorne.race.observation import Observation, box_space
from vorne.race.race import NOT_RESET
from vorne.race.render import display_available
from vorne.race.seeds import gym_seed
from vorne.race.settings import RaceSettings
from vorne.race.solo import SoloRaces

FloatArray = npt.NDArray[np.float64]


class RaceEnv(gym.Env[Observation, FloatArray]):
    """One car on a track (see the module's note for spaces, reward and episodes)."""

    # "human" is offered only where a window can open.
    metadata: Dict[str, Any] = {
        "render_modes": ["rgb_array"] + (["human"] if display_available() else []),
        "render_fps": 25,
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
        self.settings = environment_settings(settings, track, tier, car, options)
        self.core = SoloRaces(self.settings, 1)
        self.track = self.core.track
        self.tier = self.core.tier
        self.params = self.core.params
        self.observer = self.core.observer
        self.observation_space = self.observer.space()
        self.action_space = box_space(
            self.core.action_map.low, self.core.action_map.high, self.observer.dtype
        )
        self.max_steps = self.core.max_steps
        self.render_mode = render_mode
        self.render_size = render_size
        self._renderer: Optional[Renderer] = None
        self._window: Any = None
        self._trail: list[tuple[float, float]] = []

    @property
    def observation_names(self) -> Tuple[str, ...]:
        """The observation's entries, in the order of the box form."""
        return self.observer.names

    def reset(
        self, *, seed: Optional[int] = None, options: Optional[Dict[str, Any]] = None
    ) -> Tuple[Observation, Dict[str, Any]]:
        super().reset(seed=seed)
        seeds = [None if seed is None else gym_seed(seed)]
        self.core.start(np.array([0]), seeds, lambda: int(self.np_random.integers(0, 2**63)))
        self._trail = []
        self._remember_place()
        if self.render_mode == "human":
            self.render()
        return self._observation(), self._info()

    def step(self, action: FloatArray) -> Tuple[Observation, float, bool, bool, Dict[str, Any]]:
        if not self.core.started:
            raise RuntimeError(NOT_RESET)
        actions = checked_actions(action, 1, what="action", single=True)
        gained, terminated, truncated = self.core.step(actions)
        self._remember_place()
        if self.render_mode == "human":
            self.render()
        return (
            self._observation(),
            float(gained[0]),
            bool(terminated[0]),
            bool(truncated[0]),
            self._info(),
        )

    def _observation(self) -> Observation:
        return self.observer.present(self.core.observation[0])

    def _info(self) -> Dict[str, Any]:
        book = self.core.book
        info: Dict[str, Any] = {"laps": int(book.laps[0])}
        if book.lap_times[0]:
            info["lap_time"] = float(self.core.last_lap[0])
        info.update(
            lap_times=list(book.lap_times[0]),
            progress=float(book.progress[0]),
            off_track=bool(self.core.placed.off_track[0]),
            contact=False,
        )
        return info

    def _remember_place(self) -> None:
        if self.render_mode is not None:
            states = self.core.cars.states
            self._trail.append((float(states[0, 0]), float(states[0, 1])))
            del self._trail[:-200]

    def render(self) -> Optional[npt.NDArray[np.uint8]]:
        if self.render_mode is None:
            gym.logger.warn(
                "render() was called without a render_mode; pass render_mode to gymnasium.make"
            )
            return None
        if not self.core.started:
            raise RuntimeError(NOT_RESET)
        from vorne.race.render import HumanWindow, Renderer

        if self._renderer is None:
            self._renderer = Renderer(self.track, self.render_size)
        time = float(self.core.steps[0]) * self.core.dt
        frame = self._renderer.draw(
            self.core.placed.corners,
            [self._trail],
            caption=f"t {time:6.2f} s  laps {int(self.core.book.laps[0])}",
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
