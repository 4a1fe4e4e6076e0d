"""Result rows, their merged digest, and the CSV and Parquet tables.

A row is a dict with the keys of ``COLUMNS``, in that order. The merged digest
is SHA-256 (hex) of the UTF-8 text made of one line per row, in run-id order:
the row's values in column order (``math`` left out where it is libm) as a
compact JSON array (``json.dumps(values, separators=(",", ":"))``: floats in
their shortest round-trip form, None as null), each line ending in a newline.
It depends only on the rows, never on the backend, the worker count or the
order runs finished in.
"""

from __future__ import annotations

import csv
import hashlib
import json
from pathlib import Path
from typing import Any, Dict, Iterable, List, Sequence

from vorne.replaced_file import replacing
from vorne.sweep.plan import Run

#: Column name -> (Parquet type, what it holds). The first block defines the
#: run, the second is its result.
COLUMN_DOCS = {
    "run_id": ("int64", "position in the sweep's product order"),
    "car": ("string", "the car's label"),
    "tier": ("string", "Tier name"),
    "integrator": ("string", "rk4 or semi_implicit_euler"),
    "math": ("string", "the maths backend: libm or portable"),
    "manoeuvre": ("string", "manoeuvre kind"),
    "settings": ("string", "the manoeuvre settings given, compact JSON"),
    "dt": ("float64", "step [s]"),
    "duration": ("float64", "[s]"),
    "initial_speed": ("float64", "[m/s]"),
    "seed": ("uint64", "derive_seed(root_seed, run_id)"),
    "steps": ("int64", "steps run"),
    "trajectory_hash": ("string", "16 hex digits"),
    "configuration_digest": ("string", "16 hex digits"),
    "params_digest": ("string", "16 hex digits"),
    "final_speed": ("float64", "[m/s]"),
    "peak_lateral_accel": ("float64", "largest |ay| [m/s^2]"),
    "peak_yaw_rate": ("float64", "largest |yaw rate| [rad/s]"),
    "peak_sideslip": ("float64", "largest |sideslip| while moving [rad]"),
    "left_path": ("bool", "peak sideslip above the sweep's slip_limit"),
    "spun": ("bool", "sideslip past 90 degrees"),
    "error": ("string", "why the run failed; empty for a finished run"),
}
COLUMNS: Sequence[str] = tuple(COLUMN_DOCS)


def make_row(run: Run, result: Dict[str, Any]) -> Dict[str, Any]:
    """The row of a run and its worker result."""
    row: Dict[str, Any] = {
        "run_id": run.run_id,
        "car": run.car,
        "tier": run.tier,
        "integrator": run.integrator,
        "math": run.math,
        "manoeuvre": run.manoeuvre,
        "settings": run.settings_text(),
        "dt": run.dt,
        "duration": run.duration,
        "initial_speed": run.initial_speed,
        "seed": run.seed,
    }
    for name in COLUMNS[len(row) :]:
        row[name] = result[name]
    return row


def canonical_line(row: Dict[str, Any]) -> str:
    # A libm row leaves its backend out, so the digests of sweeps made before
    # there were backends stay what they were.
    names = [name for name in COLUMNS if name != "math" or row[name] != "libm"]
    return json.dumps([row[name] for name in names], separators=(",", ":"))


def merged_digest(rows: Iterable[Dict[str, Any]]) -> str:
    """SHA-256 over the rows in run-id order (see the module's notes)."""
    h = hashlib.sha256()
    for row in sorted(rows, key=lambda r: r["run_id"]):
        h.update((canonical_line(row) + "\n").encode("utf-8"))
    return h.hexdigest()


def _replace_atomically(path: Path, write: Any) -> None:
    """``write(temporary)`` then rename it to ``path``: the file appears whole or not at all
    (``vorne.replaced_file``; the temporary name is unique to this call)."""
    with replacing(path) as partial:
        write(partial)


def replace_file(path: Path, write: Any) -> None:
    """``write(temporary path)``, then the result renamed to ``path`` (see
    ``_replace_atomically``)."""
    _replace_atomically(path, write)


def write_csv(rows: List[Dict[str, Any]], path: Path) -> None:
    """Floats written in their shortest round-trip form, so the CSV reads back exactly."""

    def write(target: Path) -> None:
        with open(target, "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f)
            writer.writerow(COLUMNS)
            for row in rows:
                writer.writerow(
                    [
                        ""
                        if row[c] is None
                        else (
                            "true"
                            if row[c] is True
                            else "false"
                            if row[c] is False
                            else repr(row[c])
                            if isinstance(row[c], float)
                            else row[c]
                        )
                        for c in COLUMNS
                    ]
                )

    _replace_atomically(path, write)


def write_parquet(rows: List[Dict[str, Any]], path: Path) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    types = {
        "int64": pa.int64(),
        "uint64": pa.uint64(),
        "float64": pa.float64(),
        "string": pa.string(),
        "bool": pa.bool_(),
    }
    schema = pa.schema([(name, types[kind]) for name, (kind, _) in COLUMN_DOCS.items()])
    table = pa.Table.from_pylist(rows, schema=schema)
    _replace_atomically(path, lambda target: pq.write_table(table, target))


def replace_text(path: Path, text: str) -> None:
    _replace_atomically(path, lambda target: target.write_text(text, encoding="utf-8"))
