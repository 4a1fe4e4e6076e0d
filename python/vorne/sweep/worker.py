"""The function every backend calls: one ``Run`` in, one result out.

Module-level and import-light, so pickling it by reference works in spawned
processes, Ray workers and Dask workers alike.
"""

from __future__ import annotations

from typing import Any, Dict, List, Sequence

import _vorne

from vorne.value_dicts import from_dict
from vorne.sweep.plan import INTEGRATORS, Run

#: The figures a finished run fills; an error row leaves them empty.
FIGURES = (
    "steps",
    "trajectory_hash",
    "configuration_digest",
    "params_digest",
    "final_speed",
    "peak_lateral_accel",
    "peak_yaw_rate",
    "peak_sideslip",
    "left_path",
    "spun",
)


def run_one(run: Run) -> Dict[str, Any]:
    """The run's figures, its manifest JSON (``manifest_json``) and ``error``.

    A run the model or simulation refuses (a parameter set ``validate`` rejects,
    a tier not implemented, a bad duration) and a run whose state stops being
    finite (named by step and field) come back with ``error`` set to the
    exception's type and message and the figures None, rather than raising.
    """
    try:
        params = from_dict(_vorne.VehicleParams, run.params)
        from vorne import _vorne_sweep

        result = _vorne_sweep.run(
            tier=_vorne.Tier.__members__[run.tier],
            integrator=INTEGRATORS[run.integrator],
            params=params,
            manoeuvre=run.manoeuvre,
            settings=dict(run.settings),
            dt=run.dt,
            duration=run.duration,
            initial_speed=run.initial_speed,
            seed=run.seed,
            agent_name=run.car,
            slip_limit=run.slip_limit,
            math=run.math,
        )
    except Exception as error:  # noqa: BLE001 - a failed run is a result row
        out: Dict[str, Any] = {name: None for name in FIGURES}
        out["manifest_json"] = None
        out["error"] = f"{type(error).__name__}: {error}"
        return out
    out = {name: result[name] for name in FIGURES}
    out["manifest_json"] = result["manifest_json"]
    out["error"] = None
    return out


def run_many(runs: Sequence[Run]) -> List[Dict[str, Any]]:
    """``run_one`` of each run, in order: one task for several runs, so that a
    backend's cost per task is paid once for all of them."""
    return [run_one(run) for run in runs]
