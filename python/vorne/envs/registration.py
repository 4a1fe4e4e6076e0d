"""Registers ``vorne/Race-v0`` with Gymnasium when Gymnasium is installed."""

from __future__ import annotations

import importlib.util

ENV_ID = "vorne/Race-v0"


def register_envs() -> bool:
    """Register the race environment (and its vector entry point); False without Gymnasium."""
    if importlib.util.find_spec("gymnasium") is None:
        return False
    import gymnasium

    if ENV_ID not in gymnasium.registry:
        gymnasium.register(
            id=ENV_ID,
            entry_point="vorne.envs.gym_env:RaceEnv",
            vector_entry_point="vorne.envs.vector_env:RaceVectorEnv",
        )
    return True
