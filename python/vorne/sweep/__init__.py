"""Sweeps: tables of runs on serial, processes, Ray or Dask, with the same results everywhere::

    from vorne.sweep import Car, Manoeuvre, Sweep, run_sweep
    sweep = Sweep(tiers=["L1_Bicycle", "L2_DoubleTrack"],
                  manoeuvres=[Manoeuvre("step_steer", {"steer": [0.05, 0.1, 0.15]})],
                  durations=[3.0], root_seed=1)
    result = run_sweep(sweep, backend="processes", workers=2, out="out/steer")
    result.rows, result.digest

Declarations in ``plan``, the file layout in ``toml_layout``, backends in
``backends``, the output folder in ``store``, columns and digest in ``results``.
"""

from vorne.sweep.backends import BACKENDS
from vorne.sweep.plan import Car, Manoeuvre, Run, Sweep, manoeuvre_kinds
from vorne.sweep.toml_layout import load_sweep
from vorne.sweep.results import COLUMNS, merged_digest
from vorne.sweep.runner import SweepResult, run_sweep

__all__ = [
    "BACKENDS",
    "COLUMNS",
    "Car",
    "Manoeuvre",
    "Run",
    "Sweep",
    "SweepResult",
    "load_sweep",
    "manoeuvre_kinds",
    "merged_digest",
    "run_sweep",
]
