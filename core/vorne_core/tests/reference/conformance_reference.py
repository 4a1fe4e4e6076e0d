"""Independent Python computation of the canonical conformance run.

One agent named "conformance", default parameters, initial forward speed
5 m/s, the default step-steer policy (hold 5 m/s with gain 4, steer 0.1 rad
from t = 1 s on), dt 0.001, master seed 20260801, for every tier and both
integrators. It yields what a native run reports: the combined trajectory
hash, the agent's stream seed, the parameter digest of the defaults, and the
configuration digest of a manifest given its build and C library texts.

The kinematic tier is modelled here; the bicycle and double-track steps are
taken from l1_reference.py and l2_reference.py unchanged. Every transcendental
is the C maths library's, called through ctypes, and every expression keeps
the native grouping, so the trajectories agree bit for bit with a native build
compiled without floating-point contraction on the same C library.

Run: python3 conformance_reference.py [steps]   (prints the table of hashes)
"""

import ctypes
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import l1_reference as l1  # noqa: E402
import l2_reference as l2  # noqa: E402

_libm = ctypes.CDLL("libm.so.6")


def _bind(name, nargs):
    fn = getattr(_libm, name)
    fn.restype = ctypes.c_double
    fn.argtypes = [ctypes.c_double] * nargs
    return fn


c_sin = _bind("sin", 1)
c_cos = _bind("cos", 1)
c_tan = _bind("tan", 1)
c_atan2 = _bind("atan2", 2)
c_hypot = _bind("hypot", 2)

MASK64 = 0xFFFFFFFFFFFFFFFF

# ---------------------------------------------------------------------------
# The scenario
# ---------------------------------------------------------------------------

CORE_VERSION = "0.2.0"
SCHEMA_VERSION = ""
AGENT_NAME = "conformance"
DT = 0.001
STEPS = 5000
MASTER_SEED = 20260801
INITIAL_SPEED = 5.0

# Step-steer defaults.
TARGET_SPEED = 5.0
STEER = 0.1
T_STEP = 1.0
SPEED_GAIN = 4.0

TIERS = ("L0_Kinematic", "L1_Bicycle", "L2_DoubleTrack")
INTEGRATORS = ("rk4", "semi_implicit_euler")
TIER_VALUE = {"L0_Kinematic": 0, "L1_Bicycle": 1, "L2_DoubleTrack": 2}
INTEGRATOR_VALUE = {"rk4": 0, "semi_implicit_euler": 1}

# ---------------------------------------------------------------------------
# Default vehicle parameters, in declaration order
# ---------------------------------------------------------------------------

DEFAULT_TYRE = dict(mu_y0=1.1, mu_x0=1.2, k_mu=0.15, relax_length=0.08,
                    shape_c=1.68, curvature_e=0.42)

DEFAULT_PARAMS = dict(
    mass=3.5, izz=0.05, ixx=0.02, iyy=0.06, lf=0.16, lr=0.16,
    track_front=0.24, track_rear=0.24, h_cog=0.06, wheel_radius=0.05,
    c_alpha_f=420.0, c_alpha_r=455.0, mu_clip=1.1,
    tyre_front=DEFAULT_TYRE, tyre_rear=DEFAULT_TYRE,
    c_kappa=120.0, accel_max=8.0, decel_max=12.0, v_max=20.0,
    layout=0, differential=0,
    lsd_preload=0.0, torque_stall=2.0, omega_free=480.0, torque_per_amp=0.01,
    drive_efficiency=0.85, current_max=120.0, regen_current_max=40.0,
    pack_nominal_v=11.1, pack_v_full=12.6, pack_v_empty=9.9,
    pack_capacity_ah=5.2, pack_internal_resistance=0.02,
    steer_max=0.4, steer_rate_max=10.0, steer_bandwidth=45.0,
    steer_damping=0.7, drag_coeff=0.015, roll_resist=0.015,
    provenance=0, v_eps=0.5,
)

# ---------------------------------------------------------------------------
# FNV-1a 64 over doubles, integers and texts
# ---------------------------------------------------------------------------


class Fnv64:
    OFFSET_BASIS = 0xCBF29CE484222325
    PRIME = 0x100000001B3

    def __init__(self):
        self.value = self.OFFSET_BASIS

    def update_bytes(self, data):
        h = self.value
        for b in data:
            h = ((h ^ b) * self.PRIME) & MASK64
        self.value = h

    def update_u64(self, bits):
        self.update_bytes((bits & MASK64).to_bytes(8, "little"))

    def update_double(self, v):
        # Both zeros hash as 0; every other value (NaN included) by its pattern.
        bits = 0 if v == 0.0 else struct.unpack("<Q", struct.pack("<d", v))[0]
        self.update_u64(bits)

    def update_text(self, text):
        data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        nul = data.find(b"\0")
        self.update_bytes(data if nul < 0 else data[:nul])

    def update_state(self, doubles):
        for v in doubles:
            self.update_double(v)

    def hex(self):
        return "%016x" % self.value


# ---------------------------------------------------------------------------
# Stream seed
# ---------------------------------------------------------------------------


def _mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return z ^ (z >> 31)


def derive_seed(master_seed, stream_index):
    return _mix((master_seed + (stream_index + 1) * 0x9E3779B97F4A7C15) & MASK64)


# ---------------------------------------------------------------------------
# Digests
# ---------------------------------------------------------------------------

_DIGEST_DOUBLES_HEAD = ("mass", "izz", "ixx", "iyy", "lf", "lr", "track_front",
                        "track_rear", "h_cog", "wheel_radius", "c_alpha_f",
                        "c_alpha_r", "mu_clip")
_DIGEST_TYRE = ("mu_y0", "mu_x0", "k_mu", "relax_length", "shape_c", "curvature_e")
_DIGEST_DOUBLES_MID = ("c_kappa", "accel_max", "decel_max", "v_max")
_DIGEST_DOUBLES_TAIL = ("lsd_preload", "torque_stall", "omega_free",
                        "torque_per_amp", "drive_efficiency", "current_max",
                        "regen_current_max", "pack_nominal_v", "pack_v_full",
                        "pack_v_empty", "pack_capacity_ah",
                        "pack_internal_resistance", "steer_max",
                        "steer_rate_max", "steer_bandwidth", "steer_damping",
                        "drag_coeff", "roll_resist")


def params_digest(p=None):
    """16-digit digest of a parameter set given as a dict of field values
    (tyres as dicts, enumerations as integers); the defaults when omitted."""
    p = DEFAULT_PARAMS if p is None else p
    h = Fnv64()
    for name in _DIGEST_DOUBLES_HEAD:
        h.update_double(p[name])
    for tyre in ("tyre_front", "tyre_rear"):
        for name in _DIGEST_TYRE:
            h.update_double(p[tyre][name])
    for name in _DIGEST_DOUBLES_MID:
        h.update_double(p[name])
    # Enumerations: the 32-bit signed value widened to 64 bits.
    h.update_u64(p["layout"])
    h.update_u64(p["differential"])
    for name in _DIGEST_DOUBLES_TAIL:
        h.update_double(p[name])
    # v_eps is fed before provenance, unlike the declaration order.
    h.update_double(p["v_eps"])
    h.update_u64(p["provenance"])
    return h.hex()


BUILD_TEXT_NAMES = ("compiler_id", "compiler_version", "cxx_flags",
                    "build_type", "system_name", "system_processor", "git_sha")
LIBC_TEXT_NAMES = ("libc_id", "libc_version")


def configuration_digest(core_version, schema_version, dt, integrator,
                         master_seed, agents, build_texts, libc_texts):
    """Digest of a run's setup.

    agents: sequence of (name, tier text, params digest, seed);
    build_texts: the seven build texts in manifest order; libc_texts: id, version.
    """
    build_texts = tuple(build_texts)
    libc_texts = tuple(libc_texts)
    if len(build_texts) != 7 or len(libc_texts) != 2:
        raise ValueError("expected seven build texts and two C library texts")
    h = Fnv64()
    h.update_text(core_version)
    h.update_text(schema_version)
    h.update_double(dt)
    h.update_text(integrator)
    h.update_u64(master_seed)
    for name, tier, digest, seed in agents:
        h.update_text(name)
        h.update_text(tier)
        h.update_text(digest)
        h.update_u64(seed)
    for text in build_texts + libc_texts:
        h.update_text(text)
    return h.hex()


def conformance_configuration_digest(tier, integrator, build_texts, libc_texts,
                                     master_seed=MASTER_SEED, dt=DT):
    """The configuration digest the conformance run of `tier` and `integrator`
    (texts, e.g. "L1_Bicycle", "rk4") must report on a build with these texts."""
    agents = [(AGENT_NAME, tier, params_digest(), derive_seed(master_seed, 0))]
    return configuration_digest(CORE_VERSION, SCHEMA_VERSION, dt, integrator,
                                master_seed, agents, build_texts, libc_texts)


# ---------------------------------------------------------------------------
# Integrators (for the kinematic tier)
# ---------------------------------------------------------------------------


def integrate_rk4(y, dt, f):
    n = len(y)
    k1 = f(y)
    h = 0.5 * dt
    k2 = f([y[i] + (h * k1[i]) for i in range(n)])
    k3 = f([y[i] + (h * k2[i]) for i in range(n)])
    k4 = f([y[i] + (dt * k3[i]) for i in range(n)])
    w = dt / 6.0
    for i in range(n):
        y[i] = y[i] + (w * (((k1[i] + (2.0 * k2[i])) + (2.0 * k3[i])) + k4[i]))


def integrate_semi_implicit(y, dt, n_vel, f):
    k = f(y)
    for i in range(n_vel):
        y[i] = y[i] + (dt * k[i])
    k2 = f(y)
    for i in range(n_vel, len(y)):
        y[i] = y[i] + (dt * k2[i])


def integrate(integrator, y, dt, n_vel, f):
    if integrator == "semi_implicit_euler":
        integrate_semi_implicit(y, dt, n_vel, f)
    else:
        integrate_rk4(y, dt, f)


def clamp(v, lo, hi):
    if v < lo:
        return lo
    if hi < v:
        return hi
    return v


def wrap_to_pi(angle):
    return c_atan2(c_sin(angle), c_cos(angle))


# ---------------------------------------------------------------------------
# Tier steps over the 28-double state record (l2_reference.VehicleState)
# ---------------------------------------------------------------------------


def step_l0(s, steer_cmd, accel_cmd, dt, integrator, p=DEFAULT_PARAMS):
    """Kinematic single-track step; updates and returns `s`."""
    delta = clamp(steer_cmd, -p["steer_max"], p["steer_max"])
    v_in = math.copysign(c_hypot(s.vel_x, s.vel_y), s.vel_x)
    accel = clamp(accel_cmd, -p["decel_max"], p["accel_max"])
    if v_in >= p["v_max"] and accel > 0:
        accel = 0.0
    elif v_in <= -p["v_max"] and accel < 0:
        accel = 0.0
    wheelbase = p["lf"] + p["lr"]
    tan_delta = c_tan(delta)
    beta = c_atan2(p["lr"] * tan_delta, wheelbase)
    cos_beta = c_cos(beta)
    sin_beta = c_sin(beta)
    inv_wheelbase = 1.0 / wheelbase

    def deriv(q):
        return [
            accel,
            q[0] * c_cos(q[3] + beta),
            q[0] * c_sin(q[3] + beta),
            ((q[0] * cos_beta) * tan_delta) * inv_wheelbase,
        ]

    y = [v_in, s.pos_x, s.pos_y, s.yaw]
    integrate(integrator, y, dt, 1, deriv)
    v = y[0]
    yaw_rate = ((v * cos_beta) * tan_delta) * inv_wheelbase
    s.pos_x, s.pos_y = y[1], y[2]
    s.yaw = wrap_to_pi(y[3])
    s.vel_x, s.vel_y, s.vel_z = v * cos_beta, v * sin_beta, 0.0
    s.rate_x, s.rate_y, s.rate_z = 0.0, 0.0, yaw_rate
    s.steer = delta
    s.steer_rate = 0.0
    return s


def step_l1(s, steer_cmd, accel_cmd, dt, integrator):
    """Bicycle step through the L1 reference's formulas; updates and returns `s`."""
    c = l1.step_constants(l1.P, steer_cmd, accel_cmd, s.vel_x)
    y = [s.vel_x, s.vel_y, s.rate_z, s.pos_x, s.pos_y, s.yaw]
    scheme = l1.semi_implicit if integrator == "semi_implicit_euler" else l1.rk4
    y = scheme(l1.P, y, dt, c)
    s.vel_x, s.vel_y, s.vel_z = y[l1.VX], y[l1.VY], 0.0
    s.rate_x, s.rate_y, s.rate_z = 0.0, 0.0, y[l1.R]
    s.pos_x, s.pos_y = y[l1.X], y[l1.Y]
    s.yaw = wrap_to_pi(y[l1.YAW])
    s.steer = c["delta"]
    s.steer_rate = 0.0
    return s


_L2_PARAMS = l2.VehicleParams()


def step_l2(s, steer_cmd, accel_cmd, dt, integrator):
    """Double-track step through the L2 reference; returns a new state."""
    scheme = l2.SEMI_IMPLICIT_EULER if integrator == "semi_implicit_euler" else l2.RK4
    new, _ = l2.step(_L2_PARAMS, scheme, s, l2.DriveInput(steer_cmd, accel_cmd), dt)
    return new


STEP = {"L0_Kinematic": step_l0, "L1_Bicycle": step_l1, "L2_DoubleTrack": step_l2}

# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------


def step_steer_policy(s, t):
    steer_cmd = STEER if t >= T_STEP else 0.0
    accel_cmd = (TARGET_SPEED - s.vel_x) * SPEED_GAIN
    return steer_cmd, accel_cmd


def trajectory(tier, integrator, steps=STEPS, dt=DT):
    """Yields (step number, state doubles) after every step of the scenario."""
    s = l2.VehicleState()
    s.vel_x = INITIAL_SPEED
    step = STEP[tier]
    for k in range(steps):
        t = float(k) * dt
        steer_cmd, accel_cmd = step_steer_policy(s, t)
        s = step(s, steer_cmd, accel_cmd, dt, integrator)
        yield k + 1, l2.state_doubles(s)


def run(tier, integrator, steps=STEPS, dt=DT):
    """Returns (combined trajectory hash, agent hash, final state doubles)."""
    agent = Fnv64()
    last = None
    for _, doubles in trajectory(tier, integrator, steps, dt):
        agent.update_state(doubles)
        last = doubles
    combined = Fnv64()
    combined.update_u64(agent.value)
    return combined.hex(), agent.hex(), last


def main(argv):
    steps = int(argv[1]) if len(argv) > 1 else STEPS
    print("conformance run: dt %g, %d steps, master seed %d" % (DT, steps, MASTER_SEED))
    print("agent seed      %d (0x%016x)" % (derive_seed(MASTER_SEED, 0), derive_seed(MASTER_SEED, 0)))
    print("params digest   %s" % params_digest())
    print()
    print("%-16s %-20s %-18s %s" % ("tier", "integrator", "trajectory hash", "agent hash"))
    for tier in TIERS:
        for integrator in INTEGRATORS:
            combined, agent, _ = run(tier, integrator, steps)
            print("%-16s %-20s %-18s %s" % (tier, integrator, combined, agent))


if __name__ == "__main__":
    main(sys.argv)
