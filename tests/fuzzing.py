"""Shared pieces of the property-based tests: settings, strategies, and the
independent expectations they are judged against.

The default profile is the short one the test command runs: a fixed seed
(derandomised) and a modest number of examples, so a run is reproducible and
bounded. A longer campaign raises the count and lets the seed vary:

    VORNE_HYPOTHESIS_PROFILE=long VORNE_FUZZ_SCALE=50 python -m pytest tests/test_fuzz_*.py
"""

import math
import os
import struct

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

import _vorne as v

settings.register_profile(
    "ci",
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "long",
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.load_profile(os.environ.get("VORNE_HYPOTHESIS_PROFILE", "ci"))

_SCALE = float(os.environ.get("VORNE_FUZZ_SCALE", "1"))


def examples(n):
    """The example count of a test, scaled for longer campaigns."""
    return max(1, int(n * _SCALE))


NAN = float("nan")
INF = float("inf")
DBL_MAX = 1.7976931348623157e308


def bits(x):
    return struct.pack("<d", x)


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


# Edges first: NaNs of both signs and with a payload, infinities, signed
# zeros, subnormals, extremes and a few ordinary magnitudes.
SPECIAL = [
    NAN,
    -NAN,
    from_bits(0x7FF8DEADBEEF0001),
    INF,
    -INF,
    0.0,
    -0.0,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    DBL_MAX,
    -DBL_MAX,
    1e-300,
    1e300,
    -1e300,
    1e-9,
    0.001,
    0.5,
    1.0,
    -1.0,
    1.5707963267948966,
    3.141592653589793,
    20.0,
    1e6,
    -1e6,
]

special_floats = st.sampled_from(SPECIAL)
any_floats = st.one_of(special_floats, st.floats(allow_nan=True, allow_infinity=True))
modest_floats = st.one_of(st.floats(-50.0, 50.0), any_floats)


def near(default):
    """A field value: the default, a scaled or nudged default, or anything."""
    factors = st.sampled_from([0.0, -1.0, 0.5, 2.0, 10.0, 1e-3, 1e3])
    return st.one_of(
        st.just(default),
        factors.map(lambda f: default * f),
        st.sampled_from([math.nextafter(default, INF), math.nextafter(default, -INF)]),
        any_floats,
    )


def enum_values(enum_type):
    """Members, and integers without a member (which the type accepts unchecked)."""
    return st.one_of(
        st.sampled_from(list(enum_type.__members__.values())),
        st.integers(-3, 6).map(enum_type),
        st.integers(-(2**31), 2**31 - 1).map(enum_type),
    )


_DEFAULTS = v.VehicleParams()
DOUBLE_FIELDS = [
    name
    for name in dir(_DEFAULTS)
    if not name.startswith("_")
    and isinstance(getattr(_DEFAULTS, name), float)
    and name != "wheelbase"
]
TYRE_FIELDS = ["mu_y0", "mu_x0", "k_mu", "relax_length", "shape_c", "curvature_e"]
ENUM_FIELDS = {"layout": v.DriveLayout, "differential": v.Differential, "provenance": v.Provenance}


@st.composite
def params(draw, max_edits=6):
    """The defaults with some fields replaced; mostly near their defaults."""
    p = v.VehicleParams()
    edits = draw(st.integers(0, max_edits))
    for _ in range(edits):
        kind = draw(st.sampled_from(["double", "tyre", "enum"]))
        if kind == "double":
            name = draw(st.sampled_from(DOUBLE_FIELDS))
            setattr(p, name, draw(near(getattr(_DEFAULTS, name))))
        elif kind == "tyre":
            tyre = getattr(p, draw(st.sampled_from(["tyre_front", "tyre_rear"])))
            name = draw(st.sampled_from(TYRE_FIELDS))
            setattr(tyre, name, draw(near(getattr(v.TyreCoefficients(), name))))
        else:
            name = draw(st.sampled_from(sorted(ENUM_FIELDS)))
            setattr(p, name, draw(enum_values(ENUM_FIELDS[name])))
    return p


STATE_SCALARS = ["yaw", "pitch", "roll", "steer", "steer_rate", "soc", "pack_v"]
STATE_VECTORS = ["pos", "vel_body", "rates"]
STATE_ARRAYS = ["omega_w", "Fz", "alpha_lag"]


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


def state_bits(s):
    return tuple(bits(x) for x in state_values(s))


@st.composite
def states(draw, max_edits=8):
    """A default state with some of its 28 doubles replaced."""
    s = v.VehicleState()
    for _ in range(draw(st.integers(0, max_edits))):
        value = draw(modest_floats)
        kind = draw(st.sampled_from(["scalar", "vector", "array"]))
        if kind == "scalar":
            setattr(s, draw(st.sampled_from(STATE_SCALARS)), value)
        elif kind == "vector":
            setattr(
                getattr(s, draw(st.sampled_from(STATE_VECTORS))),
                draw(st.sampled_from("xyz")),
                value,
            )
        else:
            name = draw(st.sampled_from(STATE_ARRAYS))
            values = list(getattr(s, name))
            values[draw(st.integers(0, 3))] = value
            setattr(s, name, values)
    return s


inputs = st.builds(v.DriveInput, modest_floats, modest_floats)
usual_dt = st.sampled_from([0.001, 0.005, 0.01, 0.0001])
any_dt = st.one_of(usual_dt, any_floats)

# The validation table, written out independently of the library: each
# condition that must hold, with the text reported when it does not.
_TYRE_RULES = [
    (lambda t: t.mu_y0 > 0, "tyre mu_y0 must be positive [-]"),
    (lambda t: t.mu_x0 > 0, "tyre mu_x0 must be positive [-]"),
    (lambda t: t.k_mu >= 0, "tyre k_mu must not be negative [-]"),
    (lambda t: t.relax_length > 0, "tyre relax_length must be positive [m]"),
    (lambda t: t.shape_c > 1, "tyre shape_c must exceed 1 [-]"),
    (lambda t: t.curvature_e <= 1, "tyre curvature_e must not exceed 1 [-]"),
]


def _positive(name, text):
    return (lambda p: getattr(p, name) > 0, text)


def _not_negative(name, text):
    return (lambda p: getattr(p, name) >= 0, text)


_RULES = [
    _positive("mass", "mass must be positive [kg]"),
    _positive("izz", "izz must be positive [kg m^2]"),
    _positive("ixx", "ixx must be positive [kg m^2]"),
    _positive("iyy", "iyy must be positive [kg m^2]"),
    _positive("lf", "lf must be positive [m]"),
    _positive("lr", "lr must be positive [m]"),
    _positive("track_front", "track_front must be positive [m]"),
    _positive("track_rear", "track_rear must be positive [m]"),
    _positive("h_cog", "h_cog must be positive [m]"),
    _positive("wheel_radius", "wheel_radius must be positive [m]"),
    (lambda p: p.h_cog < 1.0, "h_cog implausibly high; SI units are metres"),
    _positive("c_alpha_f", "c_alpha_f must be positive [N/rad]"),
    _positive("c_alpha_r", "c_alpha_r must be positive [N/rad]"),
    _positive("mu_clip", "mu_clip must be positive [-]"),
    _positive("c_kappa", "c_kappa must be positive [N per unit slip]"),
    ("tyre_front", None),
    ("tyre_rear", None),
    _positive("accel_max", "accel_max must be positive [m/s^2]"),
    _positive("decel_max", "decel_max must be positive; it is a magnitude [m/s^2]"),
    _positive("v_max", "v_max must be positive [m/s]"),
    _not_negative("lsd_preload", "lsd_preload must not be negative [N m]"),
    _positive("torque_stall", "torque_stall must be positive [N m]"),
    _positive("omega_free", "omega_free must be positive [rad/s]"),
    _positive("torque_per_amp", "torque_per_amp must be positive [N m/A]"),
    (lambda p: 0 < p.drive_efficiency <= 1, "drive_efficiency must be in (0, 1] [-]"),
    _positive("current_max", "current_max must be positive [A]"),
    _not_negative("regen_current_max", "regen_current_max must not be negative [A]"),
    _positive("pack_nominal_v", "pack_nominal_v must be positive [V]"),
    _positive("pack_capacity_ah", "pack_capacity_ah must be positive [A h]"),
    _not_negative(
        "pack_internal_resistance", "pack_internal_resistance must not be negative [ohm]"
    ),
    _positive("pack_v_empty", "pack_v_empty must be positive [V]"),
    (
        lambda p: p.pack_v_empty <= p.pack_nominal_v <= p.pack_v_full,
        "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]",
    ),
    _positive("steer_max", "steer_max must be positive; it is a symmetric magnitude [rad]"),
    (
        lambda p: p.steer_max < 1.5707963267948966,
        "steer_max must be below pi/2 [rad]; degrees are not SI",
    ),
    _positive("steer_rate_max", "steer_rate_max must be positive [rad/s]"),
    _positive("steer_bandwidth", "steer_bandwidth must be positive [rad/s]"),
    _positive("steer_damping", "steer_damping must be positive [-]"),
    _not_negative("drag_coeff", "drag_coeff must not be negative [kg/m]"),
    _not_negative("roll_resist", "roll_resist must not be negative [-]"),
    _positive("v_eps", "v_eps must be positive [m/s]"),
]


def expected_invalid(p):
    """The first failed condition's text, or None."""
    for rule, text in _RULES:
        if text is None:
            tyre = getattr(p, rule)
            for tyre_rule, tyre_text in _TYRE_RULES:
                if not tyre_rule(tyre):
                    return tyre_text
        elif not rule(p):
            return text
    return None


def expected_refusal(tier, p):
    """What the factory must answer for a tier and parameter set: None to build,
    otherwise (exact, text) where exact says whether the text is whole or a prefix."""
    value = int(tier)
    if value == 3:
        return True, "Tier L3_Extended is not implemented yet (CORE-16, P4)."
    if value not in (0, 1, 2):
        return True, "Unknown tier."
    invalid = expected_invalid(p)
    if invalid is not None:
        return True, invalid
    if value == 2:
        if int(p.layout) not in (0, 1, 2):
            return False, "Tier L2_DoubleTrack needs layout"
        if int(p.differential) not in (0, 1, 2):
            return False, "Tier L2_DoubleTrack needs differential"
    return None


def matches(refusal, message):
    exact, text = refusal
    return message == text if exact else message.startswith(text)


def fnv1a_u64s(values):
    """The combined hash of a simulation, from its agents' hash values."""
    h = 0xCBF29CE484222325
    for value in values:
        for k in range(8):
            h = ((h ^ ((value >> (8 * k)) & 0xFF)) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return format(h, "016x")


def c_round(x):
    """round() of the C library: halves away from zero, exactly."""
    from fractions import Fraction

    q = Fraction(x)
    n = math.floor(abs(q) + Fraction(1, 2))
    return n if q >= 0 else -n
