"""The old home of the value types' plain data, kept so that existing imports work.

It became ``vorne.value_dicts`` (``vorne.to_dict`` and ``vorne.from_dict`` are the
same functions): "records" now means run records alone (``vorne.run_record``).
"""

from __future__ import annotations

from vorne.value_dicts import (
    BadValue,
    PlainDataError,
    convert,
    describe,
    from_dict,
    to_dict,
    value_types,
)

# The names this module had.
RecordError = PlainDataError
record_types = value_types

__all__ = [
    "BadValue",
    "RecordError",
    "convert",
    "describe",
    "from_dict",
    "record_types",
    "to_dict",
]
