"""How hard a car can corner, drive and brake, from its parameters and tier: what a speed
profile may ask of it.

``CarLimits.of(params, tier)`` gives the lateral limit (the steady cornering the
tyres hold) and the longitudinal limits as functions of speed, after the
resistances. L0 and L1 take the clipped linear tyre's limit (``mu_clip * g``)
and the command bounds; L2 takes the MF-lite peaks under quasi-static load
transfer, the ESC's torque-speed line and current limits, the regen limit
(usually the brake that binds) and the driven axle's friction.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

import _vorne

FloatArray = npt.NDArray[np.float64]
GRAVITY = 9.80665


@dataclass(frozen=True)
class CarLimits:
    """Acceleration limits of one car at one tier [m/s^2]."""

    params: _vorne.VehicleParams
    tier: _vorne.Tier
    lateral: float  #: the steady lateral acceleration the tyres hold
    drive_friction: float  #: forward acceleration the driven wheels' friction allows (inf below L2)
    brake_friction: float  #: deceleration the braked wheels' friction allows (inf below L2)

    @classmethod
    def of(cls, params: _vorne.VehicleParams, tier: _vorne.Tier) -> "CarLimits":
        if tier != _vorne.Tier.L2_DoubleTrack:
            return cls(params, tier, params.mu_clip * GRAVITY, math.inf, math.inf)
        lateral = _l2_lateral_limit(params)
        driven = _driven_share(params)
        mu_x = min(params.tyre_front.mu_x0, params.tyre_rear.mu_x0)
        return cls(params, tier, lateral, mu_x * GRAVITY * driven, mu_x * GRAVITY * driven)

    def resistance(self, v: FloatArray) -> FloatArray:
        """Drag and rolling resistance as a deceleration at forward speed v."""
        p = self.params
        v = np.asarray(v, dtype=np.float64)
        return (
            p.drag_coeff * v * np.abs(v) + p.roll_resist * p.mass * GRAVITY * np.tanh(v / p.v_eps)
        ) / p.mass

    def drive(self, v: FloatArray) -> FloatArray:
        """The largest forward acceleration at speed v, resistances taken off."""
        p = self.params
        v = np.asarray(v, dtype=np.float64)
        command = np.full_like(v, p.accel_max)
        if self.tier == _vorne.Tier.L2_DoubleTrack:
            # The ESC's torque at the nominal pack voltage, its current limit, the tyres.
            omega = v / p.wheel_radius
            curve = np.maximum(p.torque_stall * (1.0 - omega / p.omega_free), 0.0)
            torque = np.minimum(curve, p.torque_per_amp * p.current_max)
            command = np.minimum(command, torque / (p.mass * p.wheel_radius))
            command = np.minimum(command, self.drive_friction)
        result: FloatArray = command - self.resistance(v)
        return result

    def brake(self, v: FloatArray) -> FloatArray:
        """The largest deceleration (positive) at speed v, resistances helping."""
        p = self.params
        v = np.asarray(v, dtype=np.float64)
        command = np.full_like(v, p.decel_max)
        if self.tier == _vorne.Tier.L2_DoubleTrack:
            regen = p.regen_current_max * p.torque_per_amp / (p.mass * p.wheel_radius)
            command = np.minimum(command, min(regen, self.brake_friction))
        result: FloatArray = command + self.resistance(v)
        return result


def _driven_share(p: _vorne.VehicleParams) -> float:
    """The static share of the weight on the driven wheels."""
    front = p.lr / (p.lf + p.lr)
    if p.layout == _vorne.DriveLayout.FrontWheelDrive:
        return front
    if p.layout == _vorne.DriveLayout.AllWheelDrive:
        return 1.0
    return 1.0 - front


def _l2_lateral_limit(p: _vorne.VehicleParams) -> float:
    """The lateral acceleration at which the weaker axle's two tyres, at their peaks under the
    quasi-static load transfer, just carry that axle's share of the cornering force."""
    weight = p.mass * GRAVITY
    wheelbase = p.lf + p.lr
    static = [weight * p.lr / wheelbase / 2, weight * p.lf / wheelbase / 2]
    axles = [
        (p.tyre_front, static[0], p.track_front, p.mass * p.lr / wheelbase),
        (p.tyre_rear, static[1], p.track_rear, p.mass * p.lf / wheelbase),
    ]
    ay = p.mu_clip * GRAVITY
    for _ in range(50):  # a contraction: the capacity falls slowly as the load moves across
        limits = []
        for tyre, fz_nom, track, axle_mass in axles:
            transfer = axle_mass * ay * p.h_cog / track
            loads = np.maximum([fz_nom - transfer, fz_nom + transfer], 0.0)
            peaks = tyre.mu_y0 * fz_nom**tyre.k_mu * loads ** (1.0 - tyre.k_mu)
            limits.append(float(peaks.sum()) / axle_mass)
        ay = min(limits)
    return ay
