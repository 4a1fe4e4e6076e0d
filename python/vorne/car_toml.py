"""Reading and writing the text of a ``car.toml``.

Read with the standard ``tomllib`` (``tomli`` before Python 3.11). Written by
the small writer below rather than a TOML library, so the file keeps the
layout's grouping and a comment on every key, and every number is Python's
``repr`` of the double: the shortest text that reads back to the same bits.
"""

from __future__ import annotations

import math
import sys
from typing import Any, Dict, List, Optional

import _vorne

from vorne._record_fields import TYRE_COEFFICIENTS, VEHICLE_PARAMS, Kind
from vorne.car_layout import SECTIONS, TOP, Entry
from vorne.records import BadValue, convert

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


def dumps(params: _vorne.VehicleParams, description: Optional[str] = None) -> str:
    """The ``car.toml`` text of a parameter set, every field with its unit."""
    lines: List[str] = []
    if description:
        lines += [f"# {text}".rstrip() for text in description.splitlines()]
    lines += [
        "# vorne car parameters: SI units, ISO 8855 signs. A missing key takes the",
        "# VehicleParams default.",
        "",
    ]
    lines += [_line(key, _get(params, field), comment) for key, field, comment in TOP]
    for section, (title, entries) in SECTIONS.items():
        lines += ["", f"# {title}.", f"[{section}]"]
        lines += [_line(key, _get(params, field), comment) for key, field, comment in entries]
    return "\n".join(lines) + "\n"


def _where(origin: str, key: str) -> str:
    return f"{origin}: key {key!r}"


def loads(text: str, origin: str) -> _vorne.VehicleParams:
    """A validated parameter set from ``car.toml`` text; ``origin`` names it in errors."""
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise ValueError(f"{origin}: not valid TOML: {error}") from None
    values: Dict[str, Any] = {}

    def take(key: str, field: str, value: Any) -> None:
        try:
            values[field] = convert(_field_kind(field), value, finite=True)
        except BadValue as error:
            raise ValueError(f"{_where(origin, key)}: {error}") from None

    top = {key: field for key, field, _ in TOP}
    for name, content in document.items():
        if name in top:
            take(name, top[name], content)
        elif name in SECTIONS:
            if not isinstance(content, dict):
                raise ValueError(f"{_where(origin, name)}: expected a [{name}] table")
            fields = {key: field for key, field, _ in SECTIONS[name][1]}
            for key, value in content.items():
                if key not in fields:
                    raise ValueError(f"{_where(origin, f'{name}.{key}')}: unknown key")
                take(f"{name}.{key}", fields[key], value)
        else:
            raise ValueError(f"{_where(origin, name)}: unknown key")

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
