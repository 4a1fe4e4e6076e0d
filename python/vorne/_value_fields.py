"""The fields of every value type the package converts, in declaration order.

Each type maps a field name to its kind: ``float``, ``int`` (unsigned 64-bit),
``bool``, ``str``, an enumeration type, a nested value type, or a fixed-length
list given as ``("list", kind, length)``. The parameters, the state and their
nested types come from the native field lists (``vorne/fields.hpp``), the
one place they are declared; the other tables follow the bindings of
``_vorne`` field for field, and ``tests`` compare them against the live types.
"""

from __future__ import annotations

from typing import Any, Dict, Tuple, Union

import _vorne

from vorne import _vorne_values

Kind = Union[type, Tuple[str, type, int]]

WHEELS = 4


def _declared(type_name: str, instance: Any) -> Dict[str, Kind]:
    """A type's fields from the native field lists (vorne/fields.hpp): one declaration
    for the bindings, the digests, the replayer and these tables."""
    kinds: Dict[str, Kind] = {
        "Double": float,
        "Tyre": _vorne.TyreCoefficients,
        "Vector": _vorne.Vec3,
        "Wheels": ("list", float, WHEELS),
    }
    fields: Dict[str, Kind] = {}
    for name, kind, _, _ in _vorne_values.field_table()[type_name]:
        # An enumeration's type is the type of the field's default.
        fields[name] = type(getattr(instance, name)) if kind == "Enum" else kinds[kind]
    return fields


def describe(doc: str, words: str) -> str:
    """A field's description from its two columns in the native field lists: what it is, then
    its docstring (its unit in brackets); the docstring alone where it already says what."""
    return f"{words} {doc}".strip() if words else doc


def field_docs(type_name: str) -> Dict[str, str]:
    """Each field's description, from the native field lists: the one text car files, the
    struct's comments and the docs' parameter table use (the docstring ends it)."""
    return {
        name: describe(doc, words) for name, _, doc, words in _vorne_values.field_table()[type_name]
    }


VEC3: Dict[str, Kind] = _declared("Vec3", _vorne.Vec3())

DRIVE_INPUT: Dict[str, Kind] = {"steer_cmd": float, "accel_cmd": float}

TYRE_COEFFICIENTS: Dict[str, Kind] = _declared("TyreCoefficients", _vorne.TyreCoefficients())

MF_LITE: Dict[str, Kind] = {
    "b": float,
    "c": float,
    "e": float,
    "mu_y0": float,
    "mu_x0": float,
    "k_mu": float,
    "fz_nom": float,
}

VEHICLE_PARAMS: Dict[str, Kind] = _declared("VehicleParams", _vorne.VehicleParams())

VEHICLE_STATE: Dict[str, Kind] = _declared("VehicleState", _vorne.VehicleState())

STEP_DIAGNOSTICS: Dict[str, Kind] = {
    "alpha": ("list", float, WHEELS),
    "kappa": ("list", float, WHEELS),
    "fx": ("list", float, WHEELS),
    "fy": ("list", float, WHEELS),
    "fz": ("list", float, WHEELS),
    "tyre_saturated": ("list", bool, WHEELS),
    "alpha_front": float,
    "alpha_rear": float,
    "fy_front": float,
    "fy_rear": float,
    "fz_front": float,
    "fz_rear": float,
    "ax": float,
    "ay": float,
    "load_transfer_long": float,
    "load_transfer_lat": float,
    "drive_torque": float,
    "pack_current": float,
    "steer_saturated": bool,
    "accel_saturated": bool,
    "speed_saturated": bool,
    "esc_saturated": bool,
    "tier": _vorne.Tier,
}

SIMULATION_CONFIG: Dict[str, Kind] = {
    "dt": float,
    "integrator": _vorne.Integrator,
    "master_seed": int,
    "hash_stride": int,
    "schema_version": str,
}

# The policy is code, not data: it is not part of the value's plain form.
AGENT_SPEC: Dict[str, Kind] = {
    "name": str,
    "tier": _vorne.Tier,
    "params": _vorne.VehicleParams,
    "initial_state": _vorne.VehicleState,
}

STEP_STEER_SPEC: Dict[str, Kind] = {
    "target_speed": float,
    "steer": float,
    "t_step": float,
    "speed_gain": float,
}

CONFORMANCE_SPEC: Dict[str, Kind] = {
    "tier": _vorne.Tier,
    "integrator": _vorne.Integrator,
    "dt": float,
    "duration": float,
    "initial_speed": float,
    "seed": int,
}

VALUE_TYPES: Dict[type, Dict[str, Kind]] = {
    _vorne.Vec3: VEC3,
    _vorne.DriveInput: DRIVE_INPUT,
    _vorne.TyreCoefficients: TYRE_COEFFICIENTS,
    _vorne.MfLite: MF_LITE,
    _vorne.VehicleParams: VEHICLE_PARAMS,
    _vorne.VehicleState: VEHICLE_STATE,
    _vorne.StepDiagnostics: STEP_DIAGNOSTICS,
    _vorne.SimulationConfig: SIMULATION_CONFIG,
    _vorne.AgentSpec: AGENT_SPEC,
    _vorne.StepSteerSpec: STEP_STEER_SPEC,
    _vorne.ConformanceSpec: CONFORMANCE_SPEC,
}

ENUMS: Tuple[Any, ...] = (
    _vorne.Tier,
    _vorne.Integrator,
    _vorne.Provenance,
    _vorne.DriveLayout,
    _vorne.Differential,
)
