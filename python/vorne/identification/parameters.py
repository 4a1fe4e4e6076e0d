"""Parameters by dotted name into ``vorne.to_dict(VehicleParams)``.

``"izz"``, ``"c_alpha_f"``, ``"steer_bandwidth"``, ``"tyre_front.mu_y0"``:
the keys of the plain form, nested values joined by dots. Only real-valued
fields can be fitted.
"""

from __future__ import annotations

from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.names import PARAMETER_NAMES, parameter_name
from vorne.value_dicts import from_dict, to_dict

Bounds = Tuple[float, float]
FitRequest = Union[Sequence[str], Mapping[str, Optional[Bounds]]]

#: Default bounds of a positive parameter, as factors of its starting value.
DEFAULT_SPAN = (0.2, 5.0)


def fittable_names(params: Optional[_vorne.VehicleParams] = None) -> List[str]:
    """Every dotted name whose value is a real number, in declaration order."""
    plain = to_dict(params if params is not None else _vorne.VehicleParams())
    names: List[str] = []

    def walk(prefix: str, node: Mapping[str, Any]) -> None:
        for key, value in node.items():
            if isinstance(value, dict):
                walk(f"{prefix}{key}.", value)
            elif isinstance(value, float):
                names.append(prefix + key)

    walk("", plain)
    return names


def get_value(params: _vorne.VehicleParams, name: str) -> float:
    node: Any = to_dict(params)
    for part in name.split("."):
        node = node[part]
    return float(node)


def with_values(
    params: _vorne.VehicleParams,
    names: Sequence[str],
    values: Union[Sequence[float], "npt.NDArray[np.float64]"],
) -> _vorne.VehicleParams:
    """A copy of ``params`` with each dotted name set to its value (not validated)."""
    plain = to_dict(params)
    for name, value in zip(names, values):
        node = plain
        parts = name.split(".")
        for part in parts[:-1]:
            node = node[part]
        node[parts[-1]] = float(value)
    return from_dict(_vorne.VehicleParams, plain)


def resolve(params: _vorne.VehicleParams, fit: FitRequest) -> Tuple[List[str], List[Bounds]]:
    """Names and bounds of a fit request; unknown names and bad bounds raise ``ValueError``.

    ``fit`` is a list of names (default bounds) or a mapping name -> ``(low,
    high)`` or ``None``. Default bounds are ``DEFAULT_SPAN`` times the starting
    value for a positive one.
    """
    request: Dict[str, Optional[Bounds]]
    if isinstance(fit, Mapping):
        request = dict(fit)
    else:
        if isinstance(fit, str):
            raise ValueError(f"fit needs a list of parameter names, got the string {fit!r}")
        request = {name: None for name in fit}
        if len(request) != len(fit):
            raise ValueError("fit names a parameter twice")
    if not request:
        raise ValueError("fit names no parameters")
    known = fittable_names(params)
    names: List[str] = []
    bounds: List[Bounds] = []
    for name, given in request.items():
        if name not in known:
            if name in PARAMETER_NAMES:
                raise ValueError(f"parameter {name!r} is not a real number and cannot be fitted")
            parameter_name(name, among=known)
        start = get_value(params, name)
        if given is None:
            if not start > 0.0:
                raise ValueError(
                    f"parameter {name!r} starts at {start!r}; give its bounds explicitly"
                )
            low, high = start * DEFAULT_SPAN[0], start * DEFAULT_SPAN[1]
        else:
            try:
                low, high = (float(given[0]), float(given[1]))
            except (TypeError, ValueError, IndexError):
                raise ValueError(f"bounds of {name!r} must be (low, high), got {given!r}") from None
            if not low < high:
                raise ValueError(f"bounds of {name!r} must have low < high, got {given!r}")
            if not low <= start <= high:
                raise ValueError(
                    f"parameter {name!r} starts at {start!r}, outside its bounds "
                    f"({low!r}, {high!r})"
                )
        names.append(name)
        bounds.append((low, high))
    return names, bounds
