"""The one place the identifier steps cars: many cars, each with its own parameters.

Every row is bit for bit ``VehicleModel.step`` of that car alone, so the fit
sees exactly the model a user runs.
"""

from __future__ import annotations

from typing import Optional, Sequence

import numpy as np

import _vorne

from vorne.arrays import STATE_SIZE, FloatArray, array_to_state, state_to_array

_Batch: Optional[type]
try:  # batched stepping in native code, when this build has it
    from vorne.batch import Batch as _Batch
except ImportError:  # pragma: no cover - depends on the build
    _Batch = None

#: Threads of the batched rollout; results do not depend on it.
THREADS = 2


def simulate(
    tier: _vorne.Tier,
    cars: Sequence[_vorne.VehicleParams],
    integrator: _vorne.Integrator,
    starts: FloatArray,
    inputs: FloatArray,
    dt: float,
    steps_per_sample: int,
    force: Optional[FloatArray] = None,
) -> FloatArray:
    """States of ``len(cars)`` cars at every sample, shape ``(samples + 1, cars, 28)``.

    Car ``i`` starts from ``starts[i]`` (28 values) and holds ``inputs[k, i]``
    (steer, accel) for ``steps_per_sample`` steps of ``dt`` after sample ``k``.
    ``force`` (``(rows, cars, 28)``, NaN = leave alone), when given,
    overwrites those entries of the state at each of its first ``rows``
    samples before stepping on: the run-in that holds measured states to the
    log while the rest settle. Samples past its rows are left alone.
    Row ``k`` of the result is the state as reached, before any overwrite.
    """
    if _Batch is not None:
        return _simulate_batched(tier, cars, integrator, starts, inputs, dt, steps_per_sample, force)
    samples = inputs.shape[0]
    count = len(cars)
    out = np.empty((samples + 1, count, STATE_SIZE), dtype=np.float64)
    for i, car in enumerate(cars):
        model = _vorne.VehicleModel.create(tier, car, integrator)
        state = array_to_state(starts[i])
        forced_rows = () if force is None else np.flatnonzero(
            ~np.all(np.isnan(force[:samples, i]), axis=1))
        forced = set(int(k) for k in forced_rows)
        for k in range(samples):
            row = state_to_array(state)
            out[k, i] = row
            if k in forced:
                values = force[k, i]  # type: ignore[index]
                state = array_to_state(np.where(np.isnan(values), row, values))
            command = _vorne.DriveInput(float(inputs[k, i, 0]), float(inputs[k, i, 1]))
            for _ in range(steps_per_sample):
                model.step(state, command, dt)
        out[samples, i] = state_to_array(state)
    return out


def _simulate_batched(
    tier: _vorne.Tier,
    cars: Sequence[_vorne.VehicleParams],
    integrator: _vorne.Integrator,
    starts: FloatArray,
    inputs: FloatArray,
    dt: float,
    steps_per_sample: int,
    force: Optional[FloatArray],
) -> FloatArray:
    assert _Batch is not None
    batch = _Batch(tier, list(cars), integrator=integrator, threads=THREADS)
    samples = inputs.shape[0]
    out = np.empty((samples + 1, len(cars), STATE_SIZE), dtype=np.float64)
    batch.states[:] = starts
    for k in range(samples):
        out[k] = batch.states
        if force is not None and k < force.shape[0]:
            hold = ~np.isnan(force[k])
            if hold.any():
                batch.states[hold] = force[k][hold]
        batch.step(np.ascontiguousarray(inputs[k]), dt, steps=steps_per_sample)
    out[samples] = batch.states
    return out
