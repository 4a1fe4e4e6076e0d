"""The fields of every value record the package converts, in declaration order.

Each record maps a field name to its kind: ``float``, ``int`` (unsigned 64-bit),
``bool``, ``str``, an enumeration type, a nested record type, or a fixed-length
list given as ``("list", kind, length)``. The tables follow the bindings of
``_vorne`` field for field; ``tests`` compare them against the live types.
"""

from __future__ import annotations

from typing import Any, Dict, Tuple, Union

import _vorne

Kind = Union[type, Tuple[str, type, int]]

WHEELS = 4

VEC3: Dict[str, Kind] = {"x": float, "y": float, "z": float}

DRIVE_INPUT: Dict[str, Kind] = {"steer_cmd": float, "accel_cmd": float}

TYRE_COEFFICIENTS: Dict[str, Kind] = {
    "mu_y0": float,
    "mu_x0": float,
    "k_mu": float,
    "relax_length": float,
    "shape_c": float,
    "curvature_e": float,
}

MF_LITE: Dict[str, Kind] = {
    "b": float,
    "c": float,
    "e": float,
    "mu_y0": float,
    "mu_x0": float,
    "k_mu": float,
    "fz_nom": float,
}

VEHICLE_PARAMS: Dict[str, Kind] = {
    "mass": float,
    "izz": float,
    "ixx": float,
    "iyy": float,
    "lf": float,
    "lr": float,
    "track_front": float,
    "track_rear": float,
    "h_cog": float,
    "wheel_radius": float,
    "c_alpha_f": float,
    "c_alpha_r": float,
    "mu_clip": float,
    "tyre_front": _vorne.TyreCoefficients,
    "tyre_rear": _vorne.TyreCoefficients,
    "c_kappa": float,
    "accel_max": float,
    "decel_max": float,
    "v_max": float,
    "layout": _vorne.DriveLayout,
    "differential": _vorne.Differential,
    "lsd_preload": float,
    "torque_stall": float,
    "omega_free": float,
    "torque_per_amp": float,
    "drive_efficiency": float,
    "current_max": float,
    "regen_current_max": float,
    "pack_nominal_v": float,
    "pack_v_full": float,
    "pack_v_empty": float,
    "pack_capacity_ah": float,
    "pack_internal_resistance": float,
    "steer_max": float,
    "steer_rate_max": float,
    "steer_bandwidth": float,
    "steer_damping": float,
    "drag_coeff": float,
    "roll_resist": float,
    "provenance": _vorne.Provenance,
    "v_eps": float,
}

VEHICLE_STATE: Dict[str, Kind] = {
    "pos": _vorne.Vec3,
    "yaw": float,
    "pitch": float,
    "roll": float,
    "vel_body": _vorne.Vec3,
    "rates": _vorne.Vec3,
    "omega_w": ("list", float, WHEELS),
    "steer": float,
    "steer_rate": float,
    "soc": float,
    "pack_v": float,
    "Fz": ("list", float, WHEELS),
    "alpha_lag": ("list", float, WHEELS),
}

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

# The policy is code, not data: it is not part of the record's plain form.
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

RECORDS: Dict[type, Dict[str, Kind]] = {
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
