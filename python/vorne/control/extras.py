"""The optional ``control`` extra: one line saying what to install when it is missing."""

from __future__ import annotations

import importlib
from types import ModuleType

#: What ``pip install 'vorne[control]'`` brings, by import name.
CONTROL_EXTRA = ("casadi", "osqp", "clarabel", "scipy")


class MissingExtra(ImportError):
    """A controls entry point was called without the package it needs."""


def require(module: str, entry_point: str) -> ModuleType:
    """Import ``module`` for ``entry_point``, or say in one line which extra to install."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise MissingExtra(
            f"{entry_point} needs {module}, part of the control extra: pip install 'vorne[control]'"
        ) from None
