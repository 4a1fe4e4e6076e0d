"""The native records as the references see them: constants, enumeration
values, the default parameters, the state, input and diagnostics records and
their native field names. Every tier's reference and the conformance run read
them from here.

Enumerations are plain integers with the values of the native headers.
"""

import struct
from dataclasses import dataclass, field, make_dataclass, replace
from typing import List

K_GRAVITY = 9.80665
QUIET_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000))[0]

FRONT_LEFT, FRONT_RIGHT, REAR_LEFT, REAR_RIGHT = 0, 1, 2, 3

# Integrator
RK4 = 0
SEMI_IMPLICIT_EULER = 1
INTEGRATOR_VALUE = {"rk4": RK4, "semi_implicit_euler": SEMI_IMPLICIT_EULER}

# DriveLayout
REAR_WHEEL_DRIVE = 0
FRONT_WHEEL_DRIVE = 1
ALL_WHEEL_DRIVE = 2

# Differential
OPEN = 0
SPOOL = 1
LSD = 2

# Tier
TIER_L0_KINEMATIC = 0
TIER_L1_BICYCLE = 1
TIER_L2_DOUBLE_TRACK = 2

# ---------------------------------------------------------------------------
# Default vehicle parameters, in declaration order (the only copy)
# ---------------------------------------------------------------------------

DEFAULT_TYRE = dict(
    mu_y0=1.1, mu_x0=1.2, k_mu=0.15, relax_length=0.08, shape_c=1.68, curvature_e=0.42
)

DEFAULT_PARAMS = dict(
    mass=3.5,
    izz=0.05,
    ixx=0.02,
    iyy=0.06,
    lf=0.16,
    lr=0.16,
    track_front=0.24,
    track_rear=0.24,
    h_cog=0.06,
    wheel_radius=0.05,
    c_alpha_f=420.0,
    c_alpha_r=455.0,
    mu_clip=1.1,
    tyre_front=DEFAULT_TYRE,
    tyre_rear=DEFAULT_TYRE,
    c_kappa=120.0,
    accel_max=8.0,
    decel_max=12.0,
    v_max=20.0,
    layout=REAR_WHEEL_DRIVE,
    differential=OPEN,
    lsd_preload=0.0,
    torque_stall=2.0,
    omega_free=480.0,
    torque_per_amp=0.01,
    drive_efficiency=0.85,
    current_max=120.0,
    regen_current_max=40.0,
    pack_nominal_v=11.1,
    pack_v_full=12.6,
    pack_v_empty=9.9,
    pack_capacity_ah=5.2,
    pack_internal_resistance=0.02,
    steer_max=0.4,
    steer_rate_max=10.0,
    steer_bandwidth=45.0,
    steer_damping=0.7,
    drag_coeff=0.015,
    roll_resist=0.015,
    provenance=0,
    v_eps=0.5,
)

# The records as dataclasses whose fields and defaults are the tables above,
# e.g. VehicleParams(differential=SPOOL, lsd_preload=0.5).
TyreCoefficients = make_dataclass(
    "TyreCoefficients",
    [(name, float, field(default=value)) for name, value in DEFAULT_TYRE.items()],
)

VehicleParams = make_dataclass(
    "VehicleParams",
    [
        (name, TyreCoefficients, field(default_factory=TyreCoefficients))
        if isinstance(value, dict)
        else (name, type(value), field(default=value))
        for name, value in DEFAULT_PARAMS.items()
    ],
    namespace={"wheelbase": lambda self: self.lf + self.lr},
)

# ---------------------------------------------------------------------------
# State, input and diagnostics
# ---------------------------------------------------------------------------


@dataclass
class VehicleState:
    """The 28 doubles of the native state record, in field order."""

    pos_x: float = 0.0
    pos_y: float = 0.0
    pos_z: float = 0.0
    yaw: float = 0.0
    pitch: float = 0.0
    roll: float = 0.0
    vel_x: float = 0.0
    vel_y: float = 0.0
    vel_z: float = 0.0
    rate_x: float = 0.0
    rate_y: float = 0.0
    rate_z: float = 0.0
    omega_w: List[float] = field(default_factory=lambda: [0.0, 0.0, 0.0, 0.0])
    steer: float = 0.0
    steer_rate: float = 0.0
    soc: float = 1.0
    pack_v: float = 11.1
    Fz: List[float] = field(default_factory=lambda: [0.0, 0.0, 0.0, 0.0])
    alpha_lag: List[float] = field(default_factory=lambda: [0.0, 0.0, 0.0, 0.0])

    def copy(self) -> "VehicleState":
        return replace(
            self, omega_w=list(self.omega_w), Fz=list(self.Fz), alpha_lag=list(self.alpha_lag)
        )


# Each field of VehicleState above and its native member, in order.
STATE_NATIVE_NAMES = dict(
    pos_x="pos.x",
    pos_y="pos.y",
    pos_z="pos.z",
    yaw="yaw",
    pitch="pitch",
    roll="roll",
    vel_x="vel_body.x",
    vel_y="vel_body.y",
    vel_z="vel_body.z",
    rate_x="rates.x",
    rate_y="rates.y",
    rate_z="rates.z",
    omega_w="omega_w",
    steer="steer",
    steer_rate="steer_rate",
    soc="soc",
    pack_v="pack_v",
    Fz="Fz",
    alpha_lag="alpha_lag",
)


def _native_names(name: str, native: str) -> List[str]:
    value = getattr(VehicleState(), name)
    if isinstance(value, list):
        return ["%s[%d]" % (native, i) for i in range(len(value))]
    return [native]


# Native names of the 28 doubles, in order.
STATE_FIELD_NAMES = [
    n for name, native in STATE_NATIVE_NAMES.items() for n in _native_names(name, native)
]


def state_doubles(s: VehicleState) -> List[float]:
    out: List[float] = []
    for name in STATE_NATIVE_NAMES:
        value = getattr(s, name)
        out.extend(value if isinstance(value, list) else [value])
    return out


@dataclass
class DriveInput:
    steer_cmd: float = 0.0
    accel_cmd: float = 0.0


@dataclass
class StepDiagnostics:
    alpha: List[float] = field(default_factory=lambda: [0.0] * 4)
    kappa: List[float] = field(default_factory=lambda: [0.0] * 4)
    fx: List[float] = field(default_factory=lambda: [0.0] * 4)
    fy: List[float] = field(default_factory=lambda: [0.0] * 4)
    fz: List[float] = field(default_factory=lambda: [0.0] * 4)
    tyre_saturated: List[bool] = field(default_factory=lambda: [False] * 4)
    alpha_front: float = 0.0
    alpha_rear: float = 0.0
    fy_front: float = 0.0
    fy_rear: float = 0.0
    fz_front: float = 0.0
    fz_rear: float = 0.0
    ax: float = 0.0
    ay: float = 0.0
    load_transfer_long: float = 0.0
    load_transfer_lat: float = 0.0
    drive_torque: float = 0.0
    pack_current: float = 0.0
    steer_saturated: bool = False
    accel_saturated: bool = False
    speed_saturated: bool = False
    esc_saturated: bool = False
    tier: int = 0


_DIAG_SCALARS = (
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
)
_DIAG_WHEELS = ("alpha", "kappa", "fx", "fy", "fz")


def reset_diagnostics(d: StepDiagnostics, tier: int) -> None:
    """What a step writes before its tier fills in what it models: NaN where
    a quantity is not represented, false flags, the tier."""
    for i in range(4):
        for name in _DIAG_WHEELS:
            getattr(d, name)[i] = QUIET_NAN
        d.tyre_saturated[i] = False
    for name in _DIAG_SCALARS:
        setattr(d, name, QUIET_NAN)
    d.steer_saturated = False
    d.accel_saturated = False
    d.speed_saturated = False
    d.esc_saturated = False
    d.tier = tier


# Native names of the diagnostics doubles and flags, in field order.
DIAG_DOUBLE_NAMES = ["%s[%d]" % (name, i) for name in _DIAG_WHEELS for i in range(4)] + list(
    _DIAG_SCALARS
)

DIAG_FLAG_NAMES = ["tyre_saturated[%d]" % i for i in range(4)] + [
    "steer_saturated",
    "accel_saturated",
    "speed_saturated",
    "esc_saturated",
]


def diagnostics_doubles(d: StepDiagnostics) -> List[float]:
    return [v for name in _DIAG_WHEELS for v in getattr(d, name)] + [
        getattr(d, name) for name in _DIAG_SCALARS
    ]


def diagnostics_flags(d: StepDiagnostics) -> List[bool]:
    return list(d.tyre_saturated) + [
        d.steer_saturated,
        d.accel_saturated,
        d.speed_saturated,
        d.esc_saturated,
    ]
