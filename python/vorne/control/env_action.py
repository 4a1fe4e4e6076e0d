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

from vorne.arrays import array_to_state
from vorne.race.actions import ActionMap

FloatArray = npt.NDArray[np.float64]
Policy = Callable[[_vorne.VehicleState, float, _vorne.Rng], _vorne.DriveInput]


def to_action(
    command: _vorne.DriveInput,
    params: _vorne.VehicleParams,
    normalized: bool = True,
    accel_mapping: str = "symmetric",
) -> FloatArray:
    """The action (2,) an environment made with these settings maps back onto ``command``
    (within the action space)."""
    actions = ActionMap(
        np.array([params.steer_max]),
        np.array([params.accel_max]),
        np.array([params.decel_max]),
        normalized=normalized,
        accel_mapping=accel_mapping,
        reverse=True,
        dt=1.0,
    )
    return actions.actions_for(0, float(command.steer_cmd), float(command.accel_cmd))


def env_action(controller: Policy, env: Any, agent: int = 0) -> FloatArray:
    """The controller's action for car ``agent`` of a race environment, at its present state
    and time: environment ``agent`` of the vector environment, agent ``agent`` of the
    multi-agent one, the one car of ``vorne/Race-v0``."""
    base = getattr(env, "unwrapped", env)
    race = getattr(base, "race", None)
    actions: ActionMap
    if race is not None:  # the multi-agent environment keeps a vorne.Race
        state, time, actions = race.state(agent), float(race.time), base.action_map
    else:  # the single and the vector environment share one core of solo races
        core = base.core
        state = array_to_state(core.cars.states[agent])
        time, actions = float(core.steps[agent]) * core.dt, core.action_map
    command = controller(state, time, _vorne.Rng(0))
    action: FloatArray = actions.actions_for(
        agent, float(command.steer_cmd), float(command.accel_cmd)
    )
    return action
