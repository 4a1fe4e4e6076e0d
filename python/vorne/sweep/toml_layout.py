"""The sweep file: a TOML layout for ``Sweep``.

    [sweep]
    name = "steer-gain"             # names the plot and the output
    root_seed = 20260801            # each run's seed: derive_seed(root_seed, run_id)
    tiers = ["L1_Bicycle", "L2_DoubleTrack"]
    integrators = ["rk4"]           # rk4, semi_implicit_euler
    math = "portable"               # the maths backend; libm when left out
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
from typing import Any, Callable, Dict, List, Union

from vorne.cars import bundled_cars
from vorne.sweep.plan import Car, Manoeuvre, Sweep

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover
    import tomli as tomllib

# [sweep] key -> what it holds, for the messages; the checks are in _checked.
_SWEEP_TYPES = {
    "name": "a text",
    "root_seed": "a whole number",
    "tiers": "a list of texts",
    "integrators": "a list of texts",
    "math": "a text",
    "durations": "a list of numbers",
    "cars": "a list of texts",
    "repeats": "a whole number",
    "dt": "a number",
    "initial_speed": "a number",
    "slip_limit": "a number",
}
_SWEEP_KEYS = set(_SWEEP_TYPES)
_CAR_TYPES = {"source": "a text", "label": "a text", "set": "a table"}
_CAR_KEYS = set(_CAR_TYPES)


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


_CHECKS: Dict[str, Callable[[Any], bool]] = {
    "a text": lambda v: isinstance(v, str),
    "a whole number": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "a number": _is_number,
    "a table": lambda v: isinstance(v, dict),
    "a list of texts": lambda v: isinstance(v, list) and all(isinstance(x, str) for x in v),
    "a list of numbers": lambda v: isinstance(v, list) and all(_is_number(x) for x in v),
    "a list of tables": lambda v: isinstance(v, list) and all(isinstance(x, dict) for x in v),
    "a number or a list of numbers": lambda v: (
        _is_number(v) or (isinstance(v, list) and all(_is_number(x) for x in v))
    ),
}


def _checked(table: Dict[str, Any], key: str, expected: str, where: str) -> Any:
    """``table[key]``, refused naming ``where`` and ``key`` unless it is ``expected``."""
    value = table[key]
    if not _CHECKS[expected](value):
        place = f"{where}: " if where else ""
        raise ValueError(f"{place}key {key!r}: expected {expected}, got {_shown(value)}")
    return value


def _shown(value: Any) -> str:
    kind = {
        bool: "true/false",
        int: "a whole number",
        float: "a number",
        str: "a text",
        list: "a list",
        dict: "a table",
    }.get(type(value), type(value).__name__)
    text = repr(value)
    return f"{text[:60]}{'...' if len(text) > 60 else ''} ({kind})"


def _source(value: Any, folder: Path, where: str) -> str:
    if not isinstance(value, str):
        raise ValueError(f"{where}: expected a car name or directory, got {value!r}")
    if value in bundled_cars():
        return value
    return str((folder / value).resolve())


def _check_keys(table: Dict[str, Any], known: set[str], where: str) -> None:
    for key in table:
        if key not in known:
            place = f"{where}: " if where else ""
            raise ValueError(f"{place}unknown key {key!r}; known: {', '.join(sorted(known))}")


def load_sweep(path: Union[str, Path]) -> Sweep:
    """A sweep from a TOML file (the layout above); errors name the file."""
    return sweep_from_toml(Path(path))


def sweep_from_toml(path: Path) -> Sweep:
    try:
        data = tomllib.loads(path.read_text(encoding="utf-8"))
    except tomllib.TOMLDecodeError as error:
        raise ValueError(f"{path}: not valid TOML: {error}") from None
    except UnicodeDecodeError as error:
        raise ValueError(f"{path}: not UTF-8 text ({error})") from None
    try:
        return _sweep(data, path.parent)
    except ValueError as error:
        # "FILE [sweep]: ..." when the message starts with the table it is about.
        joint = " " if str(error).startswith("[") else ": "
        raise ValueError(f"{path}{joint}{error}") from None


def _sweep(data: Dict[str, Any], folder: Path) -> Sweep:
    _check_keys(data, {"sweep", "car", "manoeuvre"}, "")
    for key, expected in (
        ("sweep", "a table"),
        ("car", "a list of tables"),
        ("manoeuvre", "a list of tables"),
    ):
        if key in data:
            _checked(data, key, expected, "")
    head = data.get("sweep", {})
    _check_keys(head, _SWEEP_KEYS, "[sweep]")
    for key, expected in _SWEEP_TYPES.items():
        if key in head:
            _checked(head, key, expected, "[sweep]")
    cars: List[Car] = []
    for i, name in enumerate(head.get("cars", [] if "car" in data else ["default"])):
        source = _source(name, folder, f"[sweep] cars[{i}]")
        cars.append(Car(source, label=name))
    for i, table in enumerate(data.get("car", [])):
        where = f"[[car]] {i}"
        _check_keys(table, _CAR_KEYS, where)
        for key, expected in _CAR_TYPES.items():
            if key in table:
                _checked(table, key, expected, where)
        source = _source(table.get("source", "default"), folder, f"{where} source")
        overrides = table.get("set", {})
        cars.append(
            Car(source, _flatten(overrides), table.get("label", table.get("source", "default")))
        )
    manoeuvres = []
    for i, table in enumerate(data.get("manoeuvre", [{"kind": "step_steer"}])):
        where = f"[[manoeuvre]] {i}"
        settings = dict(table)
        if "kind" not in settings:
            raise ValueError(f"{where}: needs a kind")
        kind = _checked(settings, "kind", "a text", where)
        del settings["kind"]
        for key in settings:
            _checked(settings, key, "a number or a list of numbers", where)
        manoeuvres.append(Manoeuvre(kind, settings))
    kwargs = {key: head[key] for key in _SWEEP_KEYS - {"cars"} if key in head}
    sweep = Sweep(cars=cars, manoeuvres=manoeuvres, **kwargs)
    sweep.runs()  # every entry checked now, where the file can be named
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
