"""The names users type, parsed in one place: tiers, integrators, parameters, state fields.

- A tier is a ``Tier``, its name (``"L1_Bicycle"``) or its level (``"L1"``), in
  any letter case.
- An integrator is an ``Integrator``, the name run manifests and sweeps write
  (``"rk4"``, ``"semi_implicit_euler"``), its member name (``"RK4"``,
  ``"SemiImplicitEuler"``) or ``"sie"``, in any letter case.
- A parameter is the dotted path of its field in ``vorne.to_dict(VehicleParams)``:
  ``"mass"``, ``"c_alpha_f"``, ``"pack_nominal_v"``, ``"tyre_front.mu_y0"``. Car
  files, sweeps' ``set``, ``--fit`` and every error message use these names.
- A state field is a column name of ``vorne.STATE_FIELDS`` (``"rates.z"``).

A name that is not known is refused with the closest known one, and a name of
the car-file layout of vorne 0.2 (``front_tyre.c_alpha``, ``battery.nominal_v``)
with the name that replaced it.
"""

from __future__ import annotations

import difflib
from typing import Any, Dict, List, Optional, Sequence, Union

import _vorne

from vorne._value_fields import TYRE_COEFFICIENTS, VEHICLE_PARAMS

TierLike = Union[str, _vorne.Tier]
IntegratorLike = Union[str, _vorne.Integrator]

_INTEGRATOR_NAMES: Dict[str, _vorne.Integrator] = {
    "rk4": _vorne.Integrator.RK4,
    "semi_implicit_euler": _vorne.Integrator.SemiImplicitEuler,
    "semiimpliciteuler": _vorne.Integrator.SemiImplicitEuler,
    "sie": _vorne.Integrator.SemiImplicitEuler,
}


def _with_suggestion(
    message: str, given: str, known: Sequence[str], renamed: Optional[Dict[str, str]] = None
) -> str:
    if renamed is not None and given in renamed:
        return f"{message}; it is called {renamed[given]!r} now"
    # Close to a whole name, or its last part close to a name's last part
    # (mu_y0 -> tyre_front.mu_y0 or tyre_rear.mu_y0).
    close = difflib.get_close_matches(given, list(known), n=2, cutoff=0.75)
    tail = given.rsplit(".", 1)[-1]
    tails = {name: name.rsplit(".", 1)[-1] for name in known}
    for match in difflib.get_close_matches(tail, sorted(set(tails.values())), n=2, cutoff=0.75):
        close += [name for name, last in tails.items() if last == match and name not in close]
    if not close:
        close = difflib.get_close_matches(given, list(known), n=1, cutoff=0.6)
    if close:
        return f"{message}; did you mean {' or '.join(repr(name) for name in close[:3])}?"
    return f"{message}; known: {', '.join(known)}"


def _normal(text: str) -> str:
    return text.lower().replace("-", "_")


def as_tier(value: Any) -> _vorne.Tier:
    """A ``Tier`` from itself, its name or its level (any case); ``ValueError`` otherwise."""
    if isinstance(value, _vorne.Tier):
        return value
    if isinstance(value, str):
        for name, member in _vorne.Tier.__members__.items():
            if _normal(value) in (name.lower(), name.split("_")[0].lower()):
                return member
    known = list(_vorne.Tier.__members__)
    raise ValueError(_with_suggestion(f"unknown tier {value!r}", str(value), known))


def as_integrator(value: Any) -> _vorne.Integrator:
    """An ``Integrator`` from itself or one of its names (any case); ``ValueError`` otherwise."""
    if isinstance(value, _vorne.Integrator):
        return value
    if isinstance(value, str) and _normal(value) in _INTEGRATOR_NAMES:
        return _INTEGRATOR_NAMES[_normal(value)]
    raise ValueError(
        _with_suggestion(
            f"unknown integrator {value!r}", str(value), ["rk4", "semi_implicit_euler"]
        )
    )


def integrator_name(integrator: IntegratorLike) -> str:
    """The name manifests, sweeps and records write: ``"rk4"`` or ``"semi_implicit_euler"``."""
    return "rk4" if as_integrator(integrator) == _vorne.Integrator.RK4 else "semi_implicit_euler"


def _parameter_names() -> List[str]:
    names: List[str] = []
    for field, kind in VEHICLE_PARAMS.items():
        if kind is _vorne.TyreCoefficients:
            names += [f"{field}.{inner}" for inner in TYRE_COEFFICIENTS]
        else:
            names.append(field)
    return names


#: Every parameter's dotted name, in the type's declaration order.
PARAMETER_NAMES: List[str] = _parameter_names()


def _renamed() -> Dict[str, str]:
    from vorne.car_layout import LEGACY_SECTIONS

    return {
        f"{section}.{key}": field
        for section, entries in LEGACY_SECTIONS.items()
        for key, field in entries.items()
    }


def parameter_name(name: Any, *, among: Optional[Sequence[str]] = None) -> str:
    """``name`` if it is a parameter's dotted name (and in ``among``, when given), else
    ``ValueError`` naming the closest one."""
    known = list(among) if among is not None else PARAMETER_NAMES
    if isinstance(name, str) and name in known:
        return name
    raise ValueError(_with_suggestion(f"unknown parameter {name!r}", str(name), known, _renamed()))


def state_field(name: Any) -> str:
    """``name`` if it is a column of ``STATE_FIELDS``, else ``ValueError`` naming the closest."""
    from vorne.arrays import STATE_FIELDS

    if isinstance(name, str) and name in STATE_FIELDS:
        return name
    raise ValueError(_with_suggestion(f"unknown state field {name!r}", str(name), STATE_FIELDS))
