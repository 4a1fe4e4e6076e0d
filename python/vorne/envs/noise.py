"""Seeded draws for the environments: one fresh stream per car, purpose and step.

Row ``i`` of a draw comes from ``vorne.Rng(derive_seed(derive_seed(streams[i],
salt), steps[i]))``, drawn natively, so a car's numbers depend on its stream,
the purpose (``salt``) and the step alone: the same bits whether it is drawn
alone or among thousands, and reproducible from the episode's seed.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from vorne import _vorne_race_env

FloatArray = npt.NDArray[np.float64]
UIntArray = npt.NDArray[np.uint64]


def normals(streams: UIntArray, steps: UIntArray, width: int, *, salt: int) -> FloatArray:
    """(rows, width) standard normal deviates."""
    out: FloatArray = _vorne_race_env.normals(streams, steps, width, salt)
    return out


def uniforms(streams: UIntArray, steps: UIntArray, width: int, *, salt: int) -> FloatArray:
    """(rows, width) uniform deviates in [0, 1)."""
    out: FloatArray = _vorne_race_env.uniforms(streams, steps, width, salt)
    return out
