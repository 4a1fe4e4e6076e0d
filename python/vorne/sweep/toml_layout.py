"""The sweep file: a TOML layout for ``Sweep``.

    [sweep]
    name = "steer-gain"             # names the plot and the output
    root_seed = 20260801            # each run's seed: derive_seed(root_seed, run_id)
    tiers = ["L1_Bicycle", "L2_DoubleTrack"]
    integrators = ["rk4"]           # rk4, semi_implicit_euler
    durations = [3.0]               # [s]
    cars = ["default"]              # bundled names or car directories, or [[car]] tables
    # optional: repeats = 1, dt = 0.001, initial_speed = 5.0, slip_limit = 0.15

    [[car]]                         # a car with overrides, added after the `cars` list
    source = "default"              # bundled name or directory (relative to this file)
    label = "heavy"
    set = { mass = 4.5, "tyre_front.mu_y0" = 0.9 }

    [[manoeuvre]]                   # one table per manoeuvre; a list sweeps a setting
    kind = "step_steer"
    steer = [0.05, 0.1, 0.15]

Unknown keys are refused with the file and key named.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any, Dict, List

from vorne.cars import bundled_cars
from vorne.sweep.plan import Car, Manoeuvre, Sweep

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover
    import tomli as tomllib

_SWEEP_KEYS = {"name", "root_seed", "tiers", "integrators", "durations", "cars", "repeats", "dt",
               "initial_speed", "slip_limit"}
_CAR_KEYS = {"source", "label", "set"}


def _source(value: Any, folder: Path, where: str) -> str:
    if not isinstance(value, str):
        raise ValueError(f"{where}: expected a car name or directory, got {value!r}")
    if value in bundled_cars():
        return value
    return str((folder / value).resolve())


def _check_keys(table: Dict[str, Any], known: set[str], where: str) -> None:
    for key in table:
        if key not in known:
            raise ValueError(f"{where}: unknown key {key!r}; known: {', '.join(sorted(known))}")


def sweep_from_toml(path: Path) -> Sweep:
    try:
        data = tomllib.loads(path.read_text(encoding="utf-8"))
    except tomllib.TOMLDecodeError as error:
        raise ValueError(f"{path}: not valid TOML: {error}") from None
    _check_keys(data, {"sweep", "car", "manoeuvre"}, str(path))
    head = data.get("sweep", {})
    _check_keys(head, _SWEEP_KEYS, f"{path} [sweep]")
    folder = path.parent
    try:
        cars: List[Car] = []
        for i, name in enumerate(head.get("cars", [] if "car" in data else ["default"])):
            source = _source(name, folder, f"[sweep] cars[{i}]")
            cars.append(Car(source, label=name))
        for i, table in enumerate(data.get("car", [])):
            where = f"[[car]] {i}"
            _check_keys(table, _CAR_KEYS, where)
            source = _source(table.get("source", "default"), folder, f"{where} source")
            overrides = table.get("set", {})
            if not isinstance(overrides, dict):
                raise ValueError(f"{where} set: expected a table")
            cars.append(Car(source, _flatten(overrides), table.get("label", table.get("source", "default"))))
        manoeuvres = []
        for i, table in enumerate(data.get("manoeuvre", [{"kind": "step_steer"}])):
            settings = dict(table)
            kind = settings.pop("kind", None)
            if not isinstance(kind, str):
                raise ValueError(f"[[manoeuvre]] {i}: needs a kind")
            manoeuvres.append(Manoeuvre(kind, settings))
        kwargs = {key: head[key] for key in _SWEEP_KEYS - {"cars"} if key in head}
        sweep = Sweep(cars=cars, manoeuvres=manoeuvres, **kwargs)
        sweep.runs()  # every entry checked now, where the file can be named
    except ValueError as error:
        raise ValueError(f"{path}: {error}") from None
    return sweep


def _flatten(table: Dict[str, Any], prefix: str = "") -> Dict[str, Any]:
    """Nested override tables as dotted keys: {tyre_front = {mu_y0 = 1}} -> tyre_front.mu_y0."""
    out: Dict[str, Any] = {}
    for key, value in table.items():
        if isinstance(value, dict):
            out.update(_flatten(value, f"{prefix}{key}."))
        else:
            out[f"{prefix}{key}"] = value
    return out
