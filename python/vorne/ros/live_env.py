"""``vorne/Race-v0`` streamed live to Foxglove: Gymnasium wrappers that publish after every reset
and step.

``LiveEnv(gymnasium.make("vorne/Race-v0"), port=8765)`` wraps the single
environment (its car is ``car_0``), ``LiveVectorEnv(gymnasium.make_vec(...,
vectorization_mode="vector_entry_point"))`` the vector one (environment ``i``
is ``car_<i>``, all on one track). Each ``reset`` and ``step`` goes through
unchanged and then sends the cars' states on a ``vorne.ros.live.LiveStream``
(topics, stamps and pacing as that module says; every reset is a new episode
on the stream's clock). ``close()`` closes the environment and stops the
server; ``stream`` is the server, ``stream.port`` its port.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, SupportsFloat, Tuple

import gymnasium as gym
import numpy as np
import numpy.typing as npt
from gymnasium.vector import VectorEnv, VectorWrapper

from vorne.envs.gym_env import RaceEnv
from vorne.envs.observation import Observation
from vorne.envs.solo import SoloRaces
from vorne.race.stepping import VX, VY, X, Y, YAW, YAW_RATE
from vorne.envs.vector_env import RaceVectorEnv
from vorne.ros.live import DEFAULT_PORT, LiveStream

FloatArray = npt.NDArray[np.float64]

# The state columns of LiveStream's rows, in its order.
_MOTION = [X, Y, YAW, VX, VY, YAW_RATE]


class _Feed:
    """One environment's cars on a stream, with the stream's episode count."""

    def __init__(self, core: SoloRaces, port: Optional[int], pace: Optional[float]) -> None:
        self.core = core
        names = [f"car_{k}" for k in range(core.count)]
        self.stream = LiveStream(
            names, [core.footprint] * core.count, core.track, dt=core.dt, port=port, pace=pace
        )
        self.resets = 0
        self.steps = 0

    def reset(self) -> None:
        self.resets += 1
        self.steps = 0
        self.send()

    def step(self) -> None:
        self.steps += 1
        self.send()

    def send(self) -> None:
        self.stream.send(self.core.cars.states[:, _MOTION], episode=self.resets, step=self.steps)


class LiveEnv(gym.Wrapper[Observation, FloatArray, Observation, FloatArray]):
    """A ``vorne/Race-v0`` environment whose car is streamed after every reset and step."""

    def __init__(
        self,
        env: gym.Env[Observation, FloatArray],
        *,
        port: Optional[int] = DEFAULT_PORT,
        pace: Optional[float] = None,
    ) -> None:
        super().__init__(env)
        base = env.unwrapped
        if not isinstance(base, RaceEnv):
            raise TypeError(
                f"LiveEnv streams a vorne/Race-v0 environment, got {type(base).__name__}"
            )
        self._feed = _Feed(base.core, port, pace)
        self.stream = self._feed.stream

    def reset(
        self, *, seed: Optional[int] = None, options: Optional[Dict[str, Any]] = None
    ) -> Tuple[Observation, Dict[str, Any]]:
        result = self.env.reset(seed=seed, options=options)
        self._feed.reset()
        return result

    def step(
        self, action: FloatArray
    ) -> Tuple[Observation, SupportsFloat, bool, bool, Dict[str, Any]]:
        result = self.env.step(action)
        self._feed.step()
        return result

    def close(self) -> None:
        try:
            self.env.close()
        finally:
            self.stream.close()


class LiveVectorEnv(VectorWrapper[Observation, FloatArray, Observation, FloatArray, Any]):
    """A ``vorne/Race-v0`` vector environment whose cars are streamed after every reset and step."""

    def __init__(
        self,
        env: VectorEnv[Observation, FloatArray, Any],
        *,
        port: Optional[int] = DEFAULT_PORT,
        pace: Optional[float] = None,
    ) -> None:
        super().__init__(env)
        base = env.unwrapped
        if not isinstance(base, RaceVectorEnv):
            raise TypeError(
                f"LiveVectorEnv streams a vorne/Race-v0 vector environment "
                f"(vectorization_mode='vector_entry_point'), got {type(base).__name__}"
            )
        self._feed = _Feed(base.core, port, pace)
        self.stream = self._feed.stream

    def reset(
        self, *, seed: Any = None, options: Optional[Dict[str, Any]] = None
    ) -> Tuple[Observation, Dict[str, Any]]:
        result = self.env.reset(seed=seed, options=options)
        self._feed.reset()
        return result

    def step(self, actions: FloatArray) -> Tuple[Observation, Any, Any, Any, Dict[str, Any]]:
        result = self.env.step(actions)
        self._feed.step()
        return result

    def close(self, **kwargs: Any) -> None:
        try:
            self.env.close(**kwargs)
        finally:
            self.stream.close()
