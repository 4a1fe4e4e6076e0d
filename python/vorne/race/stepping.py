"""Many cars of one tier stepped together: ``vorne.Batch`` where the package has it.

``CarBatch`` is the one place the vector environment steps cars. Each car's
step is ``VehicleModel.step`` of that car alone either way, so the results are
the same bits as a single environment's.
"""

from __future__ import annotations

from typing import Any, List

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.arrays import STATE_FIELDS, STATE_SIZE, array_to_state, state_to_array

FloatArray = npt.NDArray[np.float64]

# Columns of the state rows the environments read, by their names in STATE_FIELDS.
X, Y, YAW, VX, VY, YAW_RATE, STEER = (
    STATE_FIELDS.index(name)
    for name in ("pos.x", "pos.y", "yaw", "vel_body.x", "vel_body.y", "rates.z", "steer")
)


class CarBatch:
    """``count`` cars of one tier and parameter set; ``states`` is (count, 28)."""

    def __init__(self, tier: _vorne.Tier, params: _vorne.VehicleParams, count: int,
                 integrator: _vorne.Integrator = _vorne.Integrator.RK4) -> None:
        self.count = count
        batch_type = _batch_type()
        if batch_type is not None:
            self._batch: Any = batch_type(tier, params, count=count, integrator=integrator)
            self._models: List[_vorne.VehicleModel] = []
            self._states: List[_vorne.VehicleState] = []
        else:
            self._batch = None
            model = _vorne.VehicleModel.create(tier, params, integrator)
            self._models = [model] * count
            self._states = [_vorne.VehicleState() for _ in range(count)]
        self._rows = np.zeros((count, STATE_SIZE))

    @property
    def uses_batch(self) -> bool:
        return self._batch is not None

    def states(self) -> FloatArray:
        """Every car's state, (count, 28), a copy."""
        if self._batch is not None:
            return np.array(self._batch.states, dtype=np.float64)
        for k, state in enumerate(self._states):
            self._rows[k] = state_to_array(state)
        return self._rows.copy()

    def set_state(self, row: int, state: _vorne.VehicleState) -> None:
        if self._batch is not None:
            self._batch.states[row] = state_to_array(state)
        else:
            self._states[row] = array_to_state(state_to_array(state))

    def step(self, inputs: FloatArray, dt: float) -> None:
        """One step of every car; ``inputs`` is (count, 2) ``(steer_cmd, accel_cmd)``."""
        if self._batch is not None:
            self._batch.step(np.ascontiguousarray(inputs, dtype=np.float64), dt)
            return
        for model, state, (steer, accel) in zip(self._models, self._states, inputs.tolist()):
            model.step(state, _vorne.DriveInput(steer, accel), dt)


def _batch_type() -> Any:
    import vorne

    return getattr(vorne, "Batch", None)
