"""NumPy views of states and runs.

A ``VehicleState`` is 28 doubles; ``STATE_FIELDS`` names them in the type's
own order (the order the trajectory hash reads them in), so column ``k`` of
every array here is ``STATE_FIELDS[k]``.
"""

from __future__ import annotations

from typing import Dict, List, Tuple

import numpy as np
import numpy.typing as npt

import _vorne

from vorne import _vorne_values
from vorne._value_fields import VEC3, VEHICLE_STATE


def _state_fields() -> Tuple[str, ...]:
    names: List[str] = []
    for field, kind in VEHICLE_STATE.items():
        if kind is _vorne.Vec3:
            names += [f"{field}.{axis}" for axis in VEC3]
        elif isinstance(kind, tuple):
            names += [f"{field}[{wheel}]" for wheel in range(kind[2])]
        else:
            names.append(field)
    return tuple(names)


#: The state's 28 doubles by name, in the type's order (from the one declaration
#: of its fields): "pos.x", "pos.y", "pos.z", "yaw", ..., "alpha_lag[3]".
STATE_FIELDS: Tuple[str, ...] = _state_fields()

STATE_SIZE = len(STATE_FIELDS)

FloatArray = npt.NDArray[np.float64]


def state_to_array(state: _vorne.VehicleState) -> FloatArray:
    """The state as a float64 array of shape (28,), ordered as ``STATE_FIELDS``."""
    if not isinstance(state, _vorne.VehicleState):
        raise TypeError(f"state_to_array needs a VehicleState, got {type(state).__name__}")
    out = np.empty(STATE_SIZE, dtype=np.float64)
    _vorne_values.state_into(state, out)
    return out


def array_to_state(array: npt.ArrayLike) -> _vorne.VehicleState:
    """A new ``VehicleState`` from 28 numbers ordered as ``STATE_FIELDS``; exact for float64."""
    values = np.asarray(array)
    if values.shape != (STATE_SIZE,):
        raise ValueError(f"array_to_state needs shape ({STATE_SIZE},), got {values.shape}")
    if not (np.issubdtype(values.dtype, np.floating) or np.issubdtype(values.dtype, np.integer)):
        raise ValueError(f"array_to_state needs numbers, got dtype {values.dtype}")
    return _vorne_values.state_from(np.ascontiguousarray(values, dtype=np.float64))


def run_recorded(sim: _vorne.Simulation, steps: int) -> Dict[str, FloatArray]:
    """Advance ``sim`` by ``steps`` like ``sim.run(steps)``, recording every state.

    Returns ``{"time": (steps + 1,), "states": (steps + 1, agents, 28)}``, both
    float64; row 0 is the state before the first step. The simulation ends in
    the same place, with the same trajectory hash, as ``run(steps)`` leaves it.
    Interrupted (Ctrl-C), the simulation stays at the last whole step.
    """
    if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)) or steps < 0:
        raise ValueError(f"run_recorded: steps must be a non-negative integer, got {steps!r}")
    steps = int(steps)
    time = np.empty(steps + 1, dtype=np.float64)
    states = np.empty((steps + 1, sim.agent_count, STATE_SIZE), dtype=np.float64)
    time[0] = sim.time
    _vorne_values.states_into(sim, states[0])
    for row in range(1, steps + 1):
        sim.advance()
        time[row] = sim.time
        _vorne_values.states_into(sim, states[row])
    return {"time": time, "states": states}


def input_log_array(sim: _vorne.Simulation) -> FloatArray:
    """The simulation's input log as float64 of shape (steps, agents, 2).

    The last axis is ``(steer_cmd, accel_cmd)``. Raises ``ValueError`` when
    input logging is off and nothing was logged, rather than return an empty log.
    """
    log = sim.input_log()
    agents = sim.agent_count
    if not log and not sim.input_logging:
        raise ValueError(
            "input_log_array: input logging is off; call sim.set_input_logging(True) first"
        )
    flat = np.array([(u.steer_cmd, u.accel_cmd) for u in log], dtype=np.float64).reshape(-1, 2)
    return flat.reshape(len(log) // max(agents, 1), agents, 2)


def inputs_from_array(array: npt.ArrayLike) -> List[_vorne.DriveInput]:
    """A (steps, agents, 2) input array as the flat ``DriveInput`` list ``Simulation.replay``
    takes."""
    values = np.asarray(array, dtype=np.float64)
    if values.ndim != 3 or values.shape[2] != 2:
        raise ValueError(f"inputs need shape (steps, agents, 2), got {values.shape}")
    return [_vorne.DriveInput(float(s), float(a)) for s, a in values.reshape(-1, 2)]
