"""The maths backends, chosen per object: ``"libm"`` (the C maths library) or ``"portable"``.

A backend decides where a model's transcendentals come from. ``"libm"`` is the
default, the path ``_vorne`` and every existing record take; its bits follow the
C library and the processor. ``"portable"`` (where the build found SLEEF) gives
the same bits on every IEEE-754 machine. Everything in the package that builds
models or simulations (``Batch``, ``Race``, the environments, ``linearize``,
race and sweep files, records) takes its name through ``check_math`` here, so
an unknown name gets the same one line everywhere.
"""

from __future__ import annotations

from typing import Any

import _vorne

from vorne import _vorne_run_trace
from vorne.batch import MATHS

#: Every backend name the package knows, whether or not this build has it.
KNOWN: tuple[str, ...] = ("libm", "portable")


class MissingBackendError(ValueError):
    """A backend that vorne knows but this build lacks (built without SLEEF)."""


def check_math(math: object, what: str = "math") -> str:
    """``math`` itself when it names a backend this build has; else ``ValueError``
    in one line (``MissingBackendError`` for a known backend the build lacks)."""
    if isinstance(math, str) and math in MATHS:
        return math
    if isinstance(math, str) and math in KNOWN:
        raise MissingBackendError(
            f"{what}: this build has no {math} maths backend (it has {', '.join(MATHS)})"
        )
    raise ValueError(f"{what} must be one of {', '.join(KNOWN)}, got {math!r}")


def _portable() -> Any:
    from vorne import _vorne_portable

    return _vorne_portable


def with_maths(config: _vorne.SimulationConfig, math: str) -> _vorne.SimulationConfig:
    """A copy of ``config`` whose simulations step in backend ``math``."""
    math = check_math(math)
    if math == "portable":
        portable: _vorne.SimulationConfig = _portable().portable_config(config)
        return portable
    if config_maths(config) == "libm":
        return config
    # A libm configuration with the same fields (the backend is not one of them).
    plain = _vorne.SimulationConfig()
    for name in ("dt", "integrator", "master_seed", "hash_stride", "schema_version"):
        setattr(plain, name, getattr(config, name))
    return plain


def config_maths(config: _vorne.SimulationConfig) -> str:
    """The backend a simulation built from ``config`` steps with."""
    return str(_vorne_run_trace.config_maths(config))


def simulation(config: _vorne.SimulationConfig, math: str = "libm") -> _vorne.Simulation:
    """A ``vorne.Simulation`` of ``config`` in backend ``math``; its manifest names a
    backend other than libm, and a run record saved from it replays in it."""
    return _vorne.Simulation(with_maths(config, math))


def create_model(
    tier: _vorne.Tier,
    params: _vorne.VehicleParams,
    integrator: _vorne.Integrator = _vorne.Integrator.RK4,
    math: str = "libm",
) -> _vorne.VehicleModel:
    """As ``VehicleModel.create`` (the same refusals), in backend ``math``."""
    if check_math(math) == "portable":
        model: _vorne.VehicleModel = _portable().create_model(tier, params, integrator)
        return model
    return _vorne.VehicleModel.create(tier, params, integrator)


def make_conformance_run(
    spec: _vorne.ConformanceSpec | None = None, math: str = "libm"
) -> _vorne.Simulation:
    """The conformance scenario in backend ``math``; its hashes are that backend's six."""
    spec = spec if spec is not None else _vorne.ConformanceSpec()
    if check_math(math) == "portable":
        sim: _vorne.Simulation = _portable().make_conformance_run(spec)
        return sim
    return _vorne.make_conformance_run(spec)
