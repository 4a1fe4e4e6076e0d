"""The one place the identifier steps cars: many cars, each with its own parameters.

Every row is bit for bit ``VehicleModel.step`` of that car alone, so the fit
sees exactly the model a user runs.
"""

from __future__ import annotations

from typing import Optional, Sequence

import numpy as np

import _vorne

from vorne.arrays import STATE_SIZE, FloatArray
from vorne.batch import Batch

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
    batch = Batch(tier, list(cars), integrator=integrator, threads=THREADS)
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
