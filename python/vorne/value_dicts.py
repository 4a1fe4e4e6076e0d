"""Plain data for the value types: ``to_dict`` and ``from_dict``.

The plain form holds only Python built-ins, so it goes through JSON, TOML, a
process pool or a message queue unchanged: numbers as ``float`` (or ``int``
for seeds and counters), enumerations by member name, nested values as
nested dicts and per-wheel arrays as lists. A round trip is exact, bit for bit.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, Dict, List, Mapping, Tuple, Type, TypeVar, cast

import _vorne

from vorne._value_fields import ENUMS, VALUE_TYPES, Kind

T = TypeVar("T")

_UINT64_MAX = 2**64 - 1


class BadValue(ValueError):
    """A value that does not fit its field; the message says why, the caller says where."""


def value_types() -> Tuple[type, ...]:
    """The value types ``to_dict`` and ``from_dict`` accept."""
    return tuple(VALUE_TYPES)


def _fields_of(cls: type) -> Dict[str, Kind]:
    try:
        return VALUE_TYPES[cls]
    except KeyError:
        names = ", ".join(sorted(t.__name__ for t in VALUE_TYPES))
        raise TypeError(
            f"{getattr(cls, '__name__', cls)!r} is not a value type ({names})"
        ) from None


def _plain(kind: Kind, value: Any) -> Any:
    if isinstance(kind, tuple):
        return [_plain(kind[1], item) for item in value]
    if kind in ENUMS:
        return value.name
    if kind in VALUE_TYPES:
        return to_dict(value)
    return value


def to_dict(obj: Any) -> Dict[str, Any]:
    """The value's fields as a dict of plain values, in declaration order.

    Enumerations appear by member name, nested values as dicts, per-wheel
    arrays as lists. An ``AgentSpec``'s policy is left out: it is code.
    """
    fields = _fields_of(type(obj))
    return {name: _plain(kind, getattr(obj, name)) for name, kind in fields.items()}


def describe(value: Any) -> str:
    return f"{value!r} ({type(value).__name__})"


def convert(kind: Kind, value: Any, *, finite: bool = False) -> Any:
    """``value`` as the field of that kind stores it, or ``BadValue`` saying why not.

    ``finite`` refuses NaN and infinities (a car file has no use for them).
    """
    if isinstance(kind, tuple):
        _, item_kind, length = kind
        if isinstance(value, (str, bytes)) or not hasattr(value, "__len__"):
            raise BadValue(f"expected a list of {length}, got {describe(value)}")
        if len(value) != length:
            raise BadValue(f"expected a list of {length}, got {len(value)} items")
        items = []
        for index, item in enumerate(value):
            try:
                items.append(convert(item_kind, item, finite=finite))
            except BadValue as error:
                raise BadValue(f"item {index}: {error}") from None
        return items
    if kind is float:
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise BadValue(f"expected a number, got {describe(value)}")
        number = float(value)
        if finite and not math.isfinite(number):
            raise BadValue(f"expected a finite number, got {number!r}")
        return number
    if kind is int:
        if isinstance(value, bool) or not isinstance(value, numbers.Integral):
            raise BadValue(f"expected an integer, got {describe(value)}")
        if not 0 <= int(value) <= _UINT64_MAX:
            raise BadValue(f"expected an integer in [0, 2**64 - 1], got {int(value)}")
        return int(value)
    if kind is bool:
        if type(value).__name__ not in ("bool", "bool_"):
            raise BadValue(f"expected true or false, got {describe(value)}")
        return bool(value)
    if kind is str:
        if not isinstance(value, str):
            raise BadValue(f"expected a string, got {describe(value)}")
        return value
    if kind in ENUMS:
        members: Dict[str, Any] = getattr(kind, "__members__")
        if isinstance(value, kind):
            return value
        if isinstance(value, str) and value in members:
            return members[value]
        raise BadValue(f"expected one of {', '.join(members)}, got {describe(value)}")
    if kind in VALUE_TYPES:
        if isinstance(value, kind):
            return from_dict(kind, to_dict(value))
        if not isinstance(value, Mapping):
            raise BadValue(f"expected a table of {kind.__name__} fields, got {describe(value)}")
        return from_dict(kind, value)
    raise AssertionError(f"no conversion for {kind!r}")


class PlainDataError(ValueError):
    """A plain-data field that could not be converted, with the dotted path of its key."""

    def __init__(self, type_name: str, path: List[str], problem: str) -> None:
        super().__init__(f"{type_name}: key {'.'.join(path)!r}: {problem}")
        self.type_name = type_name
        self.path = path
        self.problem = problem

    @property
    def record(self) -> str:
        """``type_name`` by the name it had as ``vorne.records.RecordError``'s attribute."""
        return self.type_name


def from_dict(cls: Type[T], data: Mapping[str, Any]) -> T:
    """A new ``cls`` value from plain data, the inverse of ``to_dict``.

    Missing keys keep the type's defaults. An unknown key, a value of the
    wrong type or an enumerator name that does not exist raises ``ValueError``
    naming the key (nested keys by their dotted path, e.g. ``tyre_front.mu_y0``).
    Values are not checked physically: ``VehicleParams.validate`` does that.
    """
    fields = _fields_of(cls)
    if not isinstance(data, Mapping):
        raise TypeError(
            f"from_dict({cls.__name__}, ...) needs a mapping, got {type(data).__name__}"
        )
    values: Dict[str, Any] = {}
    for key, value in data.items():
        if key not in fields:
            raise PlainDataError(cls.__name__, [str(key)], "unknown key")
        try:
            values[key] = convert(fields[key], value)
        except PlainDataError as error:
            raise PlainDataError(cls.__name__, [key, *error.path], error.problem) from None
        except BadValue as error:
            raise PlainDataError(cls.__name__, [key], str(error)) from None
    return cast(T, _build(cls, values))


def _build(cls: Any, values: Dict[str, Any]) -> Any:
    if cls is _vorne.StepDiagnostics:
        # Its fields are read-only in _vorne; the value types' helper module builds it.
        from vorne import _vorne_values

        merged = to_dict(_vorne.StepDiagnostics())
        merged.update(values)
        merged["tier"] = int(convert(_vorne.Tier, merged["tier"]))
        return _vorne_values.make_step_diagnostics(**merged)
    obj = cls()
    for name, value in values.items():
        setattr(obj, name, value)
    return obj
