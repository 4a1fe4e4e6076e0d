"""The parameter set as the CasADi twin reads it: numbers, or one symbol per field.

With numbers (``numeric``) every parameter-only expression is formed in
Python floats, in the order the native model forms it, and the twin's graph
holds only what depends on the state and input. With symbols (``symbolic``)
one Function serves every parameter set of a drive layout and differential
(the two choices change the model's structure, so they stay fixed).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Tuple

import casadi as ca
import numpy as np
import numpy.typing as npt

import _vorne

Expr = Any

#: The numeric fields of VehicleParams the twin reads, in the order of the symbol vector.
SCALAR_FIELDS: Tuple[str, ...] = (
    "mass", "izz", "lf", "lr", "track_front", "track_rear", "h_cog", "wheel_radius",
    "c_alpha_f", "c_alpha_r", "mu_clip", "c_kappa", "accel_max", "decel_max", "v_max",
    "lsd_preload", "torque_stall", "omega_free", "torque_per_amp", "drive_efficiency",
    "current_max", "regen_current_max", "pack_nominal_v", "pack_v_full", "pack_v_empty",
    "pack_capacity_ah", "pack_internal_resistance", "steer_max", "steer_rate_max",
    "steer_bandwidth", "steer_damping", "drag_coeff", "roll_resist", "v_eps",
)  # fmt: skip
TYRE_FIELDS: Tuple[str, ...] = ("mu_y0", "mu_x0", "k_mu", "relax_length", "shape_c", "curvature_e")
PARAM_FIELDS: Tuple[str, ...] = (
    SCALAR_FIELDS
    + tuple(f"tyre_front.{f}" for f in TYRE_FIELDS)
    + tuple(f"tyre_rear.{f}" for f in TYRE_FIELDS)
)


class TwinTyre:
    """One axle's tyre coefficients (floats or symbols)."""

    mu_y0: Expr
    mu_x0: Expr
    k_mu: Expr
    relax_length: Expr
    shape_c: Expr
    curvature_e: Expr


class TwinParams:
    """VehicleParams' fields as floats or symbols, plus the two structural choices."""

    mass: Expr
    izz: Expr
    lf: Expr
    lr: Expr
    track_front: Expr
    track_rear: Expr
    h_cog: Expr
    wheel_radius: Expr
    c_alpha_f: Expr
    c_alpha_r: Expr
    mu_clip: Expr
    c_kappa: Expr
    accel_max: Expr
    decel_max: Expr
    v_max: Expr
    lsd_preload: Expr
    torque_stall: Expr
    omega_free: Expr
    torque_per_amp: Expr
    drive_efficiency: Expr
    current_max: Expr
    regen_current_max: Expr
    pack_nominal_v: Expr
    pack_v_full: Expr
    pack_v_empty: Expr
    pack_capacity_ah: Expr
    pack_internal_resistance: Expr
    steer_max: Expr
    steer_rate_max: Expr
    steer_bandwidth: Expr
    steer_damping: Expr
    drag_coeff: Expr
    roll_resist: Expr
    v_eps: Expr

    def __init__(
        self, values: Any, layout: _vorne.DriveLayout, differential: _vorne.Differential
    ) -> None:
        self.layout = layout
        self.differential = differential
        self.tyre_front = TwinTyre()
        self.tyre_rear = TwinTyre()
        for k, name in enumerate(PARAM_FIELDS):
            owner: Any = self
            if name.startswith("tyre_front."):
                owner, name = self.tyre_front, name.split(".", 1)[1]
            elif name.startswith("tyre_rear."):
                owner, name = self.tyre_rear, name.split(".", 1)[1]
            setattr(owner, name, values[k])

    def wheelbase(self) -> Expr:
        return self.lf + self.lr


@dataclass(frozen=True)
class Structure:
    """The choices that shape L2's graph."""

    layout: _vorne.DriveLayout
    differential: _vorne.Differential


def vector(params: _vorne.VehicleParams) -> npt.NDArray[np.float64]:
    """The parameter set's numeric fields in ``PARAM_FIELDS`` order."""
    out = []
    for name in PARAM_FIELDS:
        owner: Any = params
        for part in name.split("."):
            owner = getattr(owner, part)
        out.append(float(owner))
    return np.array(out, dtype=np.float64)


def numeric(params: _vorne.VehicleParams) -> TwinParams:
    """The parameter set as Python floats."""
    return TwinParams([float(v) for v in vector(params)], params.layout, params.differential)


def symbolic(
    layout: _vorne.DriveLayout, differential: _vorne.Differential
) -> Tuple[TwinParams, Any]:
    """One symbol per field (the vector is the second value)."""
    p = ca.SX.sym("p", len(PARAM_FIELDS))
    return TwinParams([p[k] for k in range(len(PARAM_FIELDS))], layout, differential), p
