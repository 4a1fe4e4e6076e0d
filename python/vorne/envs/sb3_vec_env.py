"""Stable-Baselines3's ``VecEnv`` over the fast vector environment: ``RaceSB3VecEnv``.

``RaceSB3VecEnv(num_envs, ...)`` takes what ``RaceVectorEnv`` takes (a
``RaceSettings``, keyword overrides of its fields, ``threads``, ``render_mode``)
and runs one ``RaceVectorEnv`` under ``AutoresetMode.SAME_STEP``, which is how
Stable-Baselines3 steps its vector environments: all ``num_envs`` cars go
through one call a step, and the observations are handed over as the vector
environment returns them, one array (or a dict of arrays) for every car, never
copied per car. What Stable-Baselines3 documents, and this does:

- ``reset()`` returns the observations alone; the infos go to ``reset_infos``.
  ``seed(s)`` seeds environment ``i`` with ``s + i`` at the next ``reset()``
  only; ``set_options`` is taken and, as ``RaceEnv`` ignores options, ignored.
- ``step_async(actions)`` then ``step_wait()`` (or ``step``) returns the
  observations, the rewards (float32, as ``DummyVecEnv`` gives them), the
  dones (terminated or truncated) and one info dict per environment. An ended
  environment restarts at once: its observation is the new episode's first,
  its info is the ended episode's last with ``"terminal_observation"`` added,
  and the new episode's reset info goes to ``reset_infos``. Every info has
  ``"TimeLimit.truncated"`` (truncated and not terminated) and the keys of a
  ``RaceEnv``'s info (``env_setup.INFO_KEYS``), as Python values.
- The environments share one ``RaceVectorEnv`` (``vector_env``):
  ``get_attr`` answers its attribute for every index asked (a single
  environment's spaces for ``observation_space`` and ``action_space``);
  ``set_attr`` and ``env_method`` set or call it once, and are refused for some
  of the environments only, since they would reach all. ``env_is_wrapped`` is
  False for every environment: there are no Gymnasium wrappers inside.
- ``render()`` with ``render_mode="rgb_array"`` tiles every car's frame into
  one image; ``get_images()`` gives the frames.

Bad actions are refused as ``RaceVectorEnv`` refuses them: a ``ValueError``
naming the expected shape or the non-finite rows, with nothing stepped.

With Stable-Baselines3 installed the class is a subclass of its ``VecEnv``
(so its wrappers, ``VecMonitor`` and ``VecNormalize``, and its algorithms take
it); without it, of a stand-in with the same methods, so that code written
against the interface runs either way.
"""

from __future__ import annotations

import warnings
from abc import ABC, abstractmethod
from copy import deepcopy
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt
from gymnasium import spaces
from gymnasium.vector import AutoresetMode

from vorne.envs.env_setup import INFO_KEYS
from vorne.envs.settings import RaceSettings
from vorne.envs.vector_env import RaceVectorEnv

VecEnvIndices = Union[None, int, Iterable[int]]
VecEnvObs = Union[npt.NDArray[Any], Dict[str, npt.NDArray[Any]]]
VecEnvStepReturn = Tuple[
    VecEnvObs, npt.NDArray[np.float32], npt.NDArray[np.bool_], List[Dict[str, Any]]
]

# A single environment's attributes that the vector environment holds under other names.
SINGLE_ATTRIBUTES = {
    "observation_space": "single_observation_space",
    "action_space": "single_action_space",
}


def tile_images(images: Sequence[npt.NDArray[np.uint8]]) -> npt.NDArray[np.uint8]:
    """Frames (h, w, c) laid out in a grid as near square as they allow, blanks filling the last
    row, as Stable-Baselines3 tiles them."""
    frames = np.asarray(images)
    count, height, width, channels = frames.shape
    rows = int(np.ceil(np.sqrt(count)))
    columns = int(np.ceil(count / rows))
    grid = np.zeros((rows * columns, height, width, channels), dtype=frames.dtype)
    grid[:count] = frames
    out: npt.NDArray[np.uint8] = (
        grid.reshape(rows, columns, height, width, channels)
        .transpose(0, 2, 1, 3, 4)
        .reshape(rows * height, columns * width, channels)
    )
    return out


class StandaloneVecEnv(ABC):
    """Stable-Baselines3's ``VecEnv`` base, for where it is not installed: the same attributes and
    the same non-abstract methods, behaving as its documentation says."""

    def __init__(
        self, num_envs: int, observation_space: spaces.Space[Any], action_space: spaces.Space[Any]
    ) -> None:
        self.num_envs = num_envs
        self.observation_space = observation_space
        self.action_space = action_space
        self.reset_infos: List[Dict[str, Any]] = [{} for _ in range(num_envs)]
        self._seeds: List[Optional[int]] = [None] * num_envs
        self._options: List[Dict[str, Any]] = [{} for _ in range(num_envs)]
        self.render_mode: Optional[str] = self.get_attr("render_mode")[0]
        modes = ["human", "rgb_array"] if self.render_mode == "rgb_array" else []
        self.metadata: Dict[str, Any] = {"render_modes": modes}

    def _reset_seeds(self) -> None:
        self._seeds = [None] * self.num_envs

    def _reset_options(self) -> None:
        self._options = [{} for _ in range(self.num_envs)]

    @abstractmethod
    def reset(self) -> VecEnvObs: ...

    @abstractmethod
    def step_async(self, actions: npt.NDArray[Any]) -> None: ...

    @abstractmethod
    def step_wait(self) -> VecEnvStepReturn: ...

    @abstractmethod
    def close(self) -> None: ...

    @abstractmethod
    def get_attr(self, attr_name: str, indices: VecEnvIndices = None) -> List[Any]: ...

    @abstractmethod
    def set_attr(self, attr_name: str, value: Any, indices: VecEnvIndices = None) -> None: ...

    @abstractmethod
    def env_method(
        self,
        method_name: str,
        *method_args: Any,
        indices: VecEnvIndices = None,
        **method_kwargs: Any,
    ) -> List[Any]: ...

    @abstractmethod
    def env_is_wrapped(self, wrapper_class: type, indices: VecEnvIndices = None) -> List[bool]: ...

    def has_attr(self, attr_name: str) -> bool:
        try:
            self.get_attr(attr_name)
            return True
        except AttributeError:
            return False

    def step(self, actions: npt.NDArray[Any]) -> VecEnvStepReturn:
        self.step_async(actions)
        return self.step_wait()

    def get_images(self) -> Sequence[Optional[npt.NDArray[np.uint8]]]:
        raise NotImplementedError

    def render(self, mode: Optional[str] = None) -> Optional[npt.NDArray[np.uint8]]:
        """The frames tiled into one image (``rgb_array``); Stable-Baselines3's ``"human"``
        window needs OpenCV and its own base class."""
        mode = mode or self.render_mode
        if mode is None:
            warnings.warn(
                "You tried to call render() but no `render_mode` was passed to the env constructor."
            )
            return None
        if mode != "rgb_array" or self.render_mode != "rgb_array":
            warnings.warn(
                f"render mode {mode!r}: only 'rgb_array' is drawn here, and only with "
                "render_mode='rgb_array'"
            )
            return None
        images = self.get_images()
        return tile_images([image for image in images if image is not None])

    def seed(self, seed: Optional[int] = None) -> Sequence[Optional[int]]:
        if seed is None:
            seed = int(np.random.randint(0, np.iinfo(np.uint32).max, dtype=np.uint32))
        self._seeds = [seed + index for index in range(self.num_envs)]
        return self._seeds

    def set_options(
        self, options: Union[List[Dict[str, Any]], Dict[str, Any], None] = None
    ) -> None:
        if options is None:
            options = {}
        self._options = (
            deepcopy([options] * self.num_envs) if isinstance(options, dict) else deepcopy(options)
        )

    @property
    def unwrapped(self) -> "StandaloneVecEnv":
        return self

    def getattr_depth_check(self, name: str, already_found: bool) -> Optional[str]:
        if hasattr(self, name) and already_found:
            return f"{type(self).__module__}.{type(self).__name__}"
        return None

    def _get_indices(self, indices: VecEnvIndices) -> Iterable[int]:
        if indices is None:
            return range(self.num_envs)
        if isinstance(indices, int):
            return [indices]
        return indices


if TYPE_CHECKING:
    VecEnvBase = StandaloneVecEnv
else:
    try:
        from stable_baselines3.common.vec_env import VecEnv as VecEnvBase
    except ImportError:
        VecEnvBase = StandaloneVecEnv


class RaceSB3VecEnv(VecEnvBase):
    """``num_envs`` race environments as one Stable-Baselines3 ``VecEnv`` (see the module's
    note)."""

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
        **options: Any,
    ) -> None:
        self.vector_env = RaceVectorEnv(
            num_envs,
            track,
            tier,
            car,
            settings=settings,
            render_mode=render_mode,
            render_size=render_size,
            threads=threads,
            autoreset_mode=AutoresetMode.SAME_STEP,
            **options,
        )
        self._actions: Optional[npt.NDArray[Any]] = None
        super().__init__(
            self.vector_env.num_envs,
            self.vector_env.single_observation_space,
            self.vector_env.single_action_space,
        )
        self.metadata["render_fps"] = self.vector_env.metadata["render_fps"]

    @property
    def observation_names(self) -> Tuple[str, ...]:
        """One environment's observation entries, in the order of the box form."""
        return self.vector_env.observation_names

    # -- episodes ---------------------------------------------------------------

    def reset(self) -> VecEnvObs:
        observations, info = self.vector_env.reset(seed=list(self._seeds))
        self.reset_infos = self._env_infos(info, slice(None))
        self._reset_seeds()
        self._reset_options()
        return observations

    def step_async(self, actions: npt.NDArray[Any]) -> None:
        self._actions = actions

    def step_wait(self) -> VecEnvStepReturn:
        if self._actions is None:
            raise RuntimeError("step_wait() needs step_async(actions) first")
        actions, self._actions = self._actions, None
        observations, reward, terminated, truncated, info = self.vector_env.step(actions)
        dones = terminated | truncated
        cut = (truncated & ~terminated).tolist()
        infos = self._env_infos(info, slice(None), cut)
        ended = np.flatnonzero(dones).tolist()
        if ended:
            # The ended episodes' last infos, and the new ones' reset infos.
            last = self._env_infos(info["final_info"], ended, [cut[k] for k in ended])
            starts = self._env_infos(info, ended)
            for k, last_info, start_info in zip(ended, last, starts):
                last_info["terminal_observation"] = info["final_obs"][k]
                infos[k] = last_info
                self.reset_infos[k] = start_info
        return observations, reward.astype(np.float32), dones, infos

    @staticmethod
    def _env_infos(
        info: Dict[str, Any], rows: Union[List[int], slice], cut: Optional[List[bool]] = None
    ) -> List[Dict[str, Any]]:
        """The info of each environment in ``rows`` as a ``RaceEnv`` gives it (Python values, lap
        times a list, no ``lap_time`` before a lap), with ``TimeLimit.truncated`` from ``cut``."""
        laps, lap_time, lap_times, progress, off_track, contact = (
            info[key][rows].tolist() for key in INFO_KEYS
        )
        lapped = info["_lap_time"][rows].tolist()
        out: List[Dict[str, Any]] = [
            {
                "laps": a,
                "lap_time": b,
                "lap_times": list(c),
                "progress": d,
                "off_track": e,
                "contact": f,
            }
            if has_lap
            else {"laps": a, "lap_times": list(c), "progress": d, "off_track": e, "contact": f}
            for a, b, c, d, e, f, has_lap in zip(
                laps, lap_time, lap_times, progress, off_track, contact, lapped
            )
        ]
        if cut is not None:
            for env_info, value in zip(out, cut):
                env_info["TimeLimit.truncated"] = value
        return out

    def close(self) -> None:
        self.vector_env.close()

    # -- the one vector environment behind every index -------------------------

    def _rows(self, indices: VecEnvIndices) -> List[int]:
        every = range(self.num_envs)
        return [every[k] for k in self._get_indices(indices)]

    def _all_or_refuse(self, what: str, name: str, indices: VecEnvIndices) -> int:
        rows = self._rows(indices)
        if set(rows) != set(range(self.num_envs)):
            raise ValueError(
                f"{what}({name!r}): the {self.num_envs} environments share one RaceVectorEnv, "
                f"so it reaches all of them: pass indices=None"
            )
        return len(rows)

    def get_attr(self, attr_name: str, indices: VecEnvIndices = None) -> List[Any]:
        value = getattr(self.vector_env, SINGLE_ATTRIBUTES.get(attr_name, attr_name))
        return [value] * len(self._rows(indices))

    def set_attr(self, attr_name: str, value: Any, indices: VecEnvIndices = None) -> None:
        self._all_or_refuse("set_attr", attr_name, indices)
        setattr(self.vector_env, attr_name, value)

    def env_method(
        self,
        method_name: str,
        *method_args: Any,
        indices: VecEnvIndices = None,
        **method_kwargs: Any,
    ) -> List[Any]:
        count = self._all_or_refuse("env_method", method_name, indices)
        return [getattr(self.vector_env, method_name)(*method_args, **method_kwargs)] * count

    def env_is_wrapped(self, wrapper_class: type, indices: VecEnvIndices = None) -> List[bool]:
        return [False] * len(self._rows(indices))

    def get_images(self) -> Sequence[Optional[npt.NDArray[np.uint8]]]:
        if self.render_mode != "rgb_array":
            warnings.warn(
                f"The render mode is {self.render_mode}, but this method assumes it is `rgb_array` "
                "to obtain images."
            )
            return [None] * self.num_envs
        frames = self.vector_env.render()
        assert frames is not None
        return list(frames)
