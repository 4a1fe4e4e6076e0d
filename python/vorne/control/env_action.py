"""A controller in the race environments: its command as the environment's action.

A controller is a Simulation policy; an environment takes actions. ``to_action``
turns a command into the action that gives it back (normalized or not, as the
environment was made), and ``env_action`` asks the controller about the
environment's car: ``env.step(env_action(controller, env))`` drives an episode
with the controller, for a baseline or to collect demonstrations.
"""

from __future__ import annotations

from typing import Any, Callable

import numpy as np
import numpy.typing as npt

import _vorne

FloatArray = npt.NDArray[np.float64]
Policy = Callable[[_vorne.VehicleState, float, _vorne.Rng], _vorne.DriveInput]


def to_action(command: _vorne.DriveInput, params: _vorne.VehicleParams, normalized: bool = True) -> FloatArray:
    """The action (2,) an environment maps back onto ``command`` (within the action space)."""
    steer, accel = float(command.steer_cmd), float(command.accel_cmd)
    if not normalized:
        return np.array([steer, accel])
    a0 = steer / params.steer_max
    a1 = accel / params.accel_max if accel >= 0.0 else accel / params.decel_max
    action: FloatArray = np.clip(np.array([a0, a1]), -1.0, 1.0)
    return action


def env_action(controller: Policy, env: Any, agent: int = 0) -> FloatArray:
    """The controller's action for car ``agent`` of a race environment (``vorne/Race-v0`` and
    the others keep their race in ``race``), at its present state and time."""
    base = getattr(env, "unwrapped", env)
    race = base.race
    state = race.simulation.state(agent)
    command = controller(state, float(race.time), _vorne.Rng(0))
    return to_action(command, race.params(agent), bool(getattr(base, "normalized_actions", True)))
