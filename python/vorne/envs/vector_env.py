"""``vorne/Race-v0`` as one vector environment over ``num_envs`` cars stepped together.

``gymnasium.make_vec("vorne/Race-v0", num_envs=N,
vectorization_mode="vector_entry_point")`` builds this; it takes the same
settings as ``RaceEnv`` (``settings=`` and keyword overrides) and
``autoreset_mode``. Environment ``i`` behaves exactly as a ``RaceEnv`` inside
Gymnasium's ``SyncVectorEnv`` of the same ``autoreset_mode`` would: it is
seeded with ``seed + i``, its observations and infos are the same numbers, and
an ended episode restarts as Gymnasium's modes say:

- ``AutoresetMode.NEXT_STEP`` (the default): on the step after it ends; that
  step's action is ignored, its reward is 0 and it neither terminates nor
  truncates.
- ``AutoresetMode.SAME_STEP``: within the step that ends it, which returns
  the new episode's first observation and its reset's info; the ended
  episode's last observation is in ``info["final_obs"]`` (an object array, None
  for the environments that ran on) and its info in ``info["final_info"]``,
  each with its ``_``-prefixed mask.

``metadata["autoreset_mode"]`` says which. Actions must have shape
(num_envs, 2), one row per environment; another shape, or a NaN or infinite
entry in any row, raises ``ValueError`` and steps no environment. Infos carry
``vorne.envs.env_setup.INFO_KEYS`` as arrays (``lap_times`` an object array of
tuples), each with its ``_``-prefixed mask; ``lap_time`` is NaN, and masked
off, for an environment without a lap yet.
"""

from __future__ import annotations

import numbers
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import gymnasium as gym
import numpy as np
import numpy.typing as npt
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from vorne.envs.actions import checked_actions
from vorne.envs.env_setup import check_render_mode, environment_settings
from vorne.envs.observation import Observation, Observer, box_space
from vorne.race.race import NOT_RESET
from vorne.race.seeds import gym_seed
from vorne.envs.settings import RaceSettings
from vorne.envs.solo import SoloRaces
from vorne.race.track import Track

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]

AUTORESET_MODES = (AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP)


def autoreset_mode_of(value: Any) -> AutoresetMode:
    """The ``AutoresetMode`` that ``value`` (a member or its value, as Gymnasium takes) names;
    raises naming ``autoreset_mode`` for anything but NEXT_STEP and SAME_STEP."""
    if isinstance(value, AutoresetMode):
        mode = value
    elif isinstance(value, str):
        try:
            mode = AutoresetMode(value)
        except ValueError:
            mode = AutoresetMode.DISABLED
    else:
        raise TypeError(
            f"autoreset_mode must be a gymnasium.vector.AutoresetMode or its value, got {value!r}"
        )
    if mode not in AUTORESET_MODES:
        raise ValueError(
            f"autoreset_mode must be AutoresetMode.NEXT_STEP or AutoresetMode.SAME_STEP "
            f"(or {', '.join(repr(m.value) for m in AUTORESET_MODES)}), got {value!r}"
        )
    return mode


def has_value(key: str, values: Any, mask: BoolArray) -> BoolArray:
    """The mask of an info key: ``mask``, less the cars without a lap for ``lap_time``
    (``env_setup.INFO_KEYS``)."""
    out: BoolArray = mask & ~np.isnan(values) if key == "lap_time" else mask.copy()
    return out


class RaceVectorEnv(VectorEnv[Observation, FloatArray, Any]):
    """``num_envs`` single-car races on one track, stepped as one batch."""

    metadata: Dict[str, Any] = {
        "render_modes": ["rgb_array"],
        "render_fps": 25,
        "autoreset_mode": AutoresetMode.NEXT_STEP,
    }
    autoreset_mode: AutoresetMode

    def __init__(
        self,
        num_envs: int = 1,
        track: Any = None,
        tier: Any = None,
        car: Any = None,
        *,
        settings: Optional[RaceSettings] = None,
        render_mode: Optional[str] = None,
        render_size: Tuple[int, int] = (480, 360),
        threads: int = 1,
        autoreset_mode: Union[str, AutoresetMode] = AutoresetMode.NEXT_STEP,
        **options: Any,
    ) -> None:
        if isinstance(num_envs, bool) or not isinstance(num_envs, numbers.Integral):
            raise TypeError(f"num_envs must be a whole number, got {num_envs!r}")
        if num_envs < 1:
            raise ValueError(f"num_envs must be at least 1, got {num_envs}")
        self.autoreset_mode = autoreset_mode_of(autoreset_mode)
        # The instance's own copy: the class's says the default mode.
        self.metadata = dict(self.metadata, autoreset_mode=self.autoreset_mode)
        check_render_mode(render_mode, self.metadata["render_modes"])
        self.settings = environment_settings(settings, track, tier, car, options)
        self.num_envs = int(num_envs)
        self.core: SoloRaces = SoloRaces(self.settings, self.num_envs, threads=threads)
        self.track: Track = self.core.track
        self.tier = self.core.tier
        self.params = self.core.params
        self.observer: Observer = self.core.observer
        self.dt = self.core.dt
        self.render_mode = render_mode
        self.render_size: Tuple[int, int] = render_size
        self.single_observation_space = self.observer.space()
        self.single_action_space = box_space(
            self.core.action_map.low, self.core.action_map.high, self.observer.dtype
        )
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)
        self.max_steps = self.core.max_steps
        self._autoreset: npt.NDArray[np.bool_] = np.zeros(self.num_envs, dtype=bool)
        self._renderer: Any = None
        self._trails: List[List[Tuple[float, float]]] = [[] for _ in range(self.num_envs)]

    @property
    def observation_names(self) -> Tuple[str, ...]:
        """One environment's observation entries, in the order of the box form."""
        return self.observer.names

    # -- episodes -------------------------------------------------------------

    def reset(
        self,
        *,
        seed: Optional[Union[int, Sequence[Optional[int]]]] = None,
        options: Optional[Dict[str, Any]] = None,
    ) -> Tuple[Observation, Dict[str, Any]]:
        """Reset every environment (or those in ``options["reset_mask"]``); ``seed`` is an int
        (environment ``i`` gets ``seed + i``) or one seed or None per environment."""
        n = self.num_envs
        if seed is None or isinstance(seed, int):
            super().reset(seed=seed)
            seeds: List[Optional[int]] = (
                [None] * n if seed is None else [gym_seed(seed + i) for i in range(n)]
            )
        elif isinstance(seed, Sequence) and not isinstance(seed, (str, bytes)):
            seeds = [None if s is None else gym_seed(s) for s in seed]
            if len(seeds) != n:
                raise ValueError(f"seed: need {n} seeds, got {len(seeds)}")
            super().reset(seed=None)
        else:
            gym_seed(seed)  # Gymnasium's own refusal
            raise TypeError(f"seed must be an int, a sequence of them or None, got {seed!r}")
        mask = np.ones(n, dtype=bool)
        if options and "reset_mask" in options:
            mask = np.asarray(options["reset_mask"])
            if mask.shape != (n,) or mask.dtype != np.bool_:
                raise ValueError(
                    f"options['reset_mask'] needs {n} booleans, got {mask.dtype} of shape "
                    f"{mask.shape}"
                )
        rows = np.flatnonzero(mask)
        if not self.core.started and not mask.all():
            raise RuntimeError(NOT_RESET + " (a first reset resets every environment)")
        self.core.start(
            rows, [seeds[k] for k in rows.tolist()], lambda: int(self.np_random.integers(0, 2**63))
        )
        self._autoreset[rows] = False
        for k in rows.tolist():
            self._trails[k] = []
        self._remember_places()
        return self._observation(), self._infos()

    def step(
        self, actions: FloatArray
    ) -> Tuple[Observation, FloatArray, BoolArray, BoolArray, Dict[str, Any]]:
        if not self.core.started:
            raise RuntimeError(NOT_RESET)
        checked = checked_actions(actions, self.num_envs)
        if self.autoreset_mode == AutoresetMode.SAME_STEP:
            return self._step_same(checked)
        restarting = np.flatnonzero(self._autoreset)
        reward, terminated, truncated = self.core.step(checked)
        if len(restarting):
            # These finished last step: their step above is discarded and they start afresh.
            self.core.start(restarting, [None] * len(restarting), lambda: 0)
            reward[restarting] = 0.0
            terminated[restarting] = False
            truncated[restarting] = False
            for k in restarting.tolist():
                self._trails[k] = []
        self._autoreset = terminated | truncated
        self._remember_places()
        return self._observation(), reward, terminated, truncated, self._infos()

    def _step_same(
        self, checked: FloatArray
    ) -> Tuple[Observation, FloatArray, BoolArray, BoolArray, Dict[str, Any]]:
        """A step under SAME_STEP: the ended episodes' last observations and infos are kept
        for ``final_obs`` and ``final_info``, then they restart at once."""
        reward, terminated, truncated = self.core.step(checked)
        ended = np.flatnonzero(terminated | truncated)
        finals: Dict[str, Any] = {}
        if len(ended):
            mask = np.zeros(self.num_envs, dtype=bool)
            mask[ended] = True
            final_obs = np.full(self.num_envs, None, dtype=object)
            for k in ended.tolist():
                final_obs[k] = self.observer.present(self.core.observation[k])
            final_info: Dict[str, Any] = {}
            # Laid out as SyncVectorEnv lays out the ended environments' infos: zeros (None
            # for objects) where an environment ran on, masked off.
            for key, value in self.core.infos(ended).items():
                whole = (
                    np.full(self.num_envs, None, dtype=object)
                    if value.dtype == object
                    else np.zeros(self.num_envs, dtype=value.dtype)
                )
                whole[ended] = value
                final_info[key] = whole
                final_info[f"_{key}"] = has_value(key, whole, mask)
            finals = {
                "final_obs": final_obs,
                "_final_obs": mask.copy(),
                "final_info": final_info,
                "_final_info": mask.copy(),
            }
            self.core.start(ended, [None] * len(ended), lambda: 0)
            for k in ended.tolist():
                self._trails[k] = []
        self._remember_places()
        infos = self._infos()
        infos.update(finals)
        return self._observation(), reward, terminated, truncated, infos

    # -- observing ------------------------------------------------------------

    def _observation(self) -> Observation:
        return self.observer.present(self.core.observation)

    def _infos(self) -> Dict[str, Any]:
        infos: Dict[str, Any] = {}
        every = np.ones(self.num_envs, dtype=bool)
        for key, value in self.core.infos().items():
            infos[key] = value
            infos[f"_{key}"] = has_value(key, value, every)
        return infos

    def _remember_places(self) -> None:
        if self.render_mode is not None:
            states = self.core.cars.states
            for k in range(self.num_envs):
                self._trails[k].append((float(states[k, 0]), float(states[k, 1])))
                del self._trails[k][:-200]

    def render(self) -> Optional[Tuple[npt.NDArray[np.uint8], ...]]:
        """One frame per environment, as ``SyncVectorEnv`` returns them."""
        if self.render_mode is None:
            gym.logger.warn("render() was called without a render_mode")
            return None
        if not self.core.started:
            raise RuntimeError(NOT_RESET)
        from vorne.envs.render import Renderer

        if self._renderer is None:
            self._renderer = Renderer(self.track, self.render_size)
        corners = self.core.placed.corners
        return tuple(
            self._renderer.draw(corners[k : k + 1], [self._trails[k]]) for k in range(self.num_envs)
        )
