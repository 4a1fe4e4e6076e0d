"""The tiers and what each one promises about the fields it does not model:
the one list the Python tests of both sessions share (tests/ and
python/tests/ put this folder on the path in their conftest).

A new tier is one row in CONTRACTS. The rows say the same as the native ones
in tests/support/tier_contract.hpp; tests/test_tier_contract.py holds the two
to each other.
"""

import math
import struct
from typing import NamedTuple

import _vorne

ALL_TIERS = list(_vorne.Tier.__members__.values())


def tier_built(tier):
    """Whether this build's factory creates the tier: refused tiers are skipped, never
    substituted."""
    try:
        _vorne.VehicleModel.create(tier, _vorne.VehicleParams())
    except ValueError:
        return False
    return True


def built_tiers():
    return [tier for tier in ALL_TIERS if tier_built(tier)]


class TierContract(NamedTuple):
    """Field names separated by spaces, as the native row writes them."""

    tier: str
    untouched: str  # state fields a step leaves with their bits, NaN payloads included
    zeroed: str  # state fields a step always sets to +0.0
    nan_diagnostics: str  # diagnostics that read NaN after every step, whatever went in
    false_flags: str  # diagnostic flags that read false after every step


CONTRACTS = [
    TierContract(
        "L0_Kinematic",
        "pos.z pitch roll omega_w soc pack_v Fz alpha_lag",
        "vel_body.z rates.x rates.y steer_rate",
        "alpha kappa fx fy fz alpha_front alpha_rear fy_front fy_rear fz_front fz_rear "
        "load_transfer_long load_transfer_lat drive_torque pack_current",
        "tyre_saturated esc_saturated",
    ),
    TierContract(
        "L1_Bicycle",
        "pos.z pitch roll omega_w soc pack_v Fz alpha_lag",
        "vel_body.z rates.x rates.y steer_rate",
        "alpha kappa fx fy fz load_transfer_long load_transfer_lat drive_torque pack_current",
        "esc_saturated",
    ),
    TierContract("L2_DoubleTrack", "pos.z pitch roll", "vel_body.z rates.x rates.y", "", ""),
]


def contract_of(tier):
    """The row of a tier (a Tier or its name), or None."""
    name = tier if isinstance(tier, str) else tier.name
    return next((row for row in CONTRACTS if row.tier == name), None)


# Each state field's place among the 28 doubles of a state, in declaration order.
STATE_FIELDS = [
    ("pos.x", 0, 1),
    ("pos.y", 1, 1),
    ("pos.z", 2, 1),
    ("yaw", 3, 1),
    ("pitch", 4, 1),
    ("roll", 5, 1),
    ("vel_body.x", 6, 1),
    ("vel_body.y", 7, 1),
    ("vel_body.z", 8, 1),
    ("rates.x", 9, 1),
    ("rates.y", 10, 1),
    ("rates.z", 11, 1),
    ("omega_w", 12, 4),
    ("steer", 16, 1),
    ("steer_rate", 17, 1),
    ("soc", 18, 1),
    ("pack_v", 19, 1),
    ("Fz", 20, 4),
    ("alpha_lag", 24, 4),
]
DIAGNOSTIC_FIELDS = [
    "alpha",
    "kappa",
    "fx",
    "fy",
    "fz",
    "alpha_front",
    "alpha_rear",
    "fy_front",
    "fy_rear",
    "fz_front",
    "fz_rear",
    "ax",
    "ay",
    "load_transfer_long",
    "load_transfer_lat",
    "drive_torque",
    "pack_current",
]
DIAGNOSTIC_FLAGS = [
    "tyre_saturated",
    "steer_saturated",
    "accel_saturated",
    "speed_saturated",
    "esc_saturated",
]


def state_values(s):
    """The 28 doubles of a state in declaration (hash) order."""
    out = [
        s.pos.x,
        s.pos.y,
        s.pos.z,
        s.yaw,
        s.pitch,
        s.roll,
        s.vel_body.x,
        s.vel_body.y,
        s.vel_body.z,
        s.rates.x,
        s.rates.y,
        s.rates.z,
    ]
    out += list(s.omega_w) + [s.steer, s.steer_rate, s.soc, s.pack_v]
    return out + list(s.Fz) + list(s.alpha_lag)


def _bits(x):
    return struct.pack("<d", x)


def names_known(row):
    """Whether every name in the row is a field the tables know: a misspelt
    row would otherwise promise nothing."""
    states = {name for name, _, _ in STATE_FIELDS}
    return (
        set(row.untouched.split()) <= states
        and set(row.zeroed.split()) <= states
        and set(row.nan_diagnostics.split()) <= set(DIAGNOSTIC_FIELDS)
        and set(row.false_flags.split()) <= set(DIAGNOSTIC_FLAGS)
    )


def contract_violation(row, before, after, diagnostics):
    """None when a step from state before to state after, with these
    diagnostics, kept the row's promise; otherwise what broke it, by name."""
    if diagnostics.tier.name != row.tier:
        return "diagnostics tier is not the model's"
    was, now = state_values(before), state_values(after)
    for name, first, count in STATE_FIELDS:
        for k in range(first, first + count):
            label = f"{name}[{k - first}]" if count > 1 else name
            if name in row.untouched.split() and _bits(now[k]) != _bits(was[k]):
                return f"untouched state field {label} is {now[k].hex()}, was {was[k].hex()}"
            if name in row.zeroed.split() and _bits(now[k]) != _bits(0.0):
                return f"zeroed state field {label} is {now[k].hex()}"
    for name in row.nan_diagnostics.split():
        value = getattr(diagnostics, name)
        for x in value if isinstance(value, list) else [value]:
            if not math.isnan(x):
                return f"unrepresented diagnostic {name} is {x.hex()}"
    for name in row.false_flags.split():
        value = getattr(diagnostics, name)
        if any(value if isinstance(value, list) else [value]):
            return f"unrepresented flag {name} is true"
    return None
