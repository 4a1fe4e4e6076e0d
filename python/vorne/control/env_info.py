"""A controller's counts in a race environment's ``info``.

A controller driving an environment (``env_action``) counts its failed
solves, the stalls and the excursions it saw, but the environment does not
know the controller. ``ControllerInfo(env, controller)`` wraps ``vorne/Race-v0``
and adds ``info["controller"]``: ``{"failed_solves", "stalls", "excursions"}``
counted since the episode began, so a run that did not follow says so where
its laps and progress are reported. Resetting the wrapper resets the
controller for the new episode.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, SupportsFloat, Tuple

import gymnasium as gym

from vorne.control.follower import RacelineFollower


class ControllerInfo(gym.Wrapper):
    """``env`` with ``controller``'s counts of the episode in every ``info`` (see the module's
    note)."""

    def __init__(self, env: gym.Env, controller: RacelineFollower) -> None:
        super().__init__(env)
        self.controller = controller
        self._start = controller.counts()

    def reset(
        self, *, seed: Optional[int] = None, options: Optional[Dict[str, Any]] = None
    ) -> Tuple[Any, Dict[str, Any]]:
        observation, info = self.env.reset(seed=seed, options=options)
        self.controller.reset()
        self._start = self.controller.counts()
        return observation, self._with_counts(info)

    def step(self, action: Any) -> Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]:
        observation, reward, terminated, truncated, info = self.env.step(action)
        return observation, reward, terminated, truncated, self._with_counts(info)

    def _with_counts(self, info: Dict[str, Any]) -> Dict[str, Any]:
        now = self.controller.counts()
        return dict(info, controller={key: now[key] - self._start[key] for key in now})
