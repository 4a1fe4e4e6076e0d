"""Reading and writing the text of a ``car.toml``.

Read with the standard ``tomllib`` (``tomli`` before Python 3.11). Written by
the small writer below rather than a TOML library, so the file keeps the
layout's grouping and a comment on every key, and every number is Python's
``repr`` of the double: the shortest text that reads back to the same bits.
"""

from __future__ import annotations

import math
import sys
from typing import Any, Dict, List, Optional, Tuple

import _vorne

from vorne._value_fields import TYRE_COEFFICIENTS, VEHICLE_PARAMS, Kind, field_docs
from vorne.car_layout import GROUPS, LEGACY_SECTIONS
from vorne.names import parameter_name
from vorne.value_dicts import BadValue, convert

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - exercised on older interpreters only
    import tomli as tomllib

_COMMENT_COLUMN = 32


def _field_kind(field: str) -> Kind:
    if "." in field:
        return TYRE_COEFFICIENTS[field.split(".", 1)[1]]
    return VEHICLE_PARAMS[field]


def _get(params: Any, field: str) -> Any:
    for part in field.split("."):
        params = getattr(params, part)
    return params


def _line(key: str, value: Any, comment: str) -> str:
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"save_car: {key} is {value!r}; a car file holds finite numbers only")
        text = repr(value)
    else:  # an enumeration member
        text = f'"{value.name}"'
    assignment = f"{key} = {text}"
    return f"{assignment:<{_COMMENT_COLUMN - 1}} # {comment}"


Entry = Tuple[str, str]  # (key, comment)


def _comment(description: str, kind: Kind) -> str:
    """A key's comment: its field's description, and an enumeration's choices."""
    if isinstance(kind, type) and hasattr(kind, "__members__"):
        choices = list(kind.__members__)
        joint = " " if description.endswith(".") else ". "
        return f"{description}{joint}One of {', '.join(choices[:-1])} or {choices[-1]}."
    return description


def _layout() -> Tuple[List[Tuple[str, List[Entry]]], Dict[str, str], List[Entry]]:
    """The groups, tyre tables and tyre keys to write, each key with its field's description;
    a field the layout does not place is appended, so a new parameter needs no layout entry."""
    placed = {field for _, fields in GROUPS for field in fields}
    docs = field_docs("VehicleParams")
    plain = [name for name, kind in VEHICLE_PARAMS.items() if kind is not _vorne.TyreCoefficients]
    groups = [
        (title, [(name, _comment(docs[name] or name, VEHICLE_PARAMS[name])) for name in fields])
        for title, fields in GROUPS
    ]
    others = [
        (name, _comment(docs[name] or name, VEHICLE_PARAMS[name]))
        for name in plain
        if name not in placed
    ]
    if others:
        groups.append(("Other parameters", others))
    tables = {
        name: docs[name] for name, kind in VEHICLE_PARAMS.items() if kind is _vorne.TyreCoefficients
    }
    tyre_docs = field_docs("TyreCoefficients")
    tyre_keys = [(key, tyre_docs[key]) for key in TYRE_COEFFICIENTS]
    return groups, tables, tyre_keys


def dumps(params: _vorne.VehicleParams, description: Optional[str] = None) -> str:
    """The ``car.toml`` text of a parameter set, every field with its unit."""
    groups, tables, tyre_keys = _layout()
    lines: List[str] = []
    if description:
        lines += [f"# {text}".rstrip() for text in description.splitlines()]
    lines += [
        "# vorne car parameters: SI units, ISO 8855 signs. A missing key takes the",
        "# VehicleParams default. Every key is the parameter's name (vorne.names).",
    ]
    for title, entries in groups:
        lines += ["", f"# {title}."]
        lines += [_line(field, _get(params, field), comment) for field, comment in entries]
    for table, title in tables.items():
        lines += ["", f"[{table}]{' ' * (_COMMENT_COLUMN - 2 - len(table))} # {title}"]
        lines += [_line(key, _get(params, f"{table}.{key}"), comment) for key, comment in tyre_keys]
    return "\n".join(lines) + "\n"


def _where(origin: str, key: str) -> str:
    return f"{origin}: key {key!r}"


def _unknown(origin: str, key: str) -> ValueError:
    try:
        parameter_name(key)
    except ValueError as error:
        return ValueError(f"{_where(origin, key)}: {error}")
    raise AssertionError(key)


def loads(text: str, origin: str) -> _vorne.VehicleParams:
    """A validated parameter set from ``car.toml`` text; ``origin`` names it in errors.

    Reads the layout of ``vorne.car_layout`` and the sectioned one of vorne 0.2.
    """
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise ValueError(f"{origin}: not valid TOML: {error}") from None
    values: Dict[str, Any] = {}

    def take(key: str, field: str, value: Any) -> None:
        if field in values:
            raise ValueError(f"{_where(origin, key)}: {field!r} is given twice")
        try:
            values[field] = convert(_field_kind(field), value, finite=True)
        except BadValue as error:
            raise ValueError(f"{_where(origin, key)}: {error}") from None

    plain = {name for name, kind in VEHICLE_PARAMS.items() if kind is not _vorne.TyreCoefficients}
    tables = {name for name, kind in VEHICLE_PARAMS.items() if kind is _vorne.TyreCoefficients}
    tyre_keys = set(TYRE_COEFFICIENTS)
    for name, content in document.items():
        if name in plain:
            take(name, name, content)
        elif name in tables or name in LEGACY_SECTIONS:
            if not isinstance(content, dict):
                raise ValueError(f"{_where(origin, name)}: expected a [{name}] table")
            for key, value in content.items():
                dotted = f"{name}.{key}"
                if name in tables and key in tyre_keys:
                    take(dotted, dotted, value)
                elif name in LEGACY_SECTIONS and key in LEGACY_SECTIONS[name]:
                    take(dotted, LEGACY_SECTIONS[name][key], value)
                else:
                    raise _unknown(origin, dotted)
        else:
            raise _unknown(origin, name)

    params = _vorne.VehicleParams()
    for side in ("tyre_front", "tyre_rear"):
        tyre = getattr(params, side)
        for field, value in values.items():
            if field.startswith(side + "."):
                setattr(tyre, field.split(".", 1)[1], value)
        setattr(params, side, tyre)
    for field, value in values.items():
        if "." not in field:
            setattr(params, field, value)
    reason = params.validate()
    if reason is not None:
        raise ValueError(f"{origin}: the parameters are not physically possible: {reason}")
    return params
