"""Independent Python computation of the canonical conformance run.

One agent named "conformance", default parameters, initial forward speed
5 m/s, the default step-steer policy (hold 5 m/s with gain 4, steer 0.1 rad
from t = 1 s on), dt 0.001, master seed 20260801, for every tier and both
integrators. It yields what a native run reports: the combined trajectory
hash, the agent's stream seed, the parameter digest of the defaults, and the
configuration digest of a manifest given its build and C library texts.

Each tier's step is its reference module's (l0_reference.py, l1_reference.py,
l2_reference.py), the defaults and the state record are records.py's. Every
transcendental is the C maths library's, called through ctypes, and every
expression keeps the native grouping, so the trajectories agree bit for bit
with a native build compiled without floating-point contraction on the same C
library.

Run: python3 conformance_reference.py [steps]   (prints the table of hashes)
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import l0_reference as l0  # noqa: E402
import l1_reference as l1  # noqa: E402
import l2_reference as l2  # noqa: E402
from records import DEFAULT_PARAMS, INTEGRATOR_VALUE, VehicleState, state_doubles  # noqa: E402,F401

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

_DIGEST_DOUBLES_HEAD = (
    "mass",
    "izz",
    "ixx",
    "iyy",
    "lf",
    "lr",
    "track_front",
    "track_rear",
    "h_cog",
    "wheel_radius",
    "c_alpha_f",
    "c_alpha_r",
    "mu_clip",
)
_DIGEST_TYRE = ("mu_y0", "mu_x0", "k_mu", "relax_length", "shape_c", "curvature_e")
_DIGEST_DOUBLES_MID = ("c_kappa", "accel_max", "decel_max", "v_max")
_DIGEST_DOUBLES_TAIL = (
    "lsd_preload",
    "torque_stall",
    "omega_free",
    "torque_per_amp",
    "drive_efficiency",
    "current_max",
    "regen_current_max",
    "pack_nominal_v",
    "pack_v_full",
    "pack_v_empty",
    "pack_capacity_ah",
    "pack_internal_resistance",
    "steer_max",
    "steer_rate_max",
    "steer_bandwidth",
    "steer_damping",
    "drag_coeff",
    "roll_resist",
)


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


BUILD_TEXT_NAMES = (
    "compiler_id",
    "compiler_version",
    "cxx_flags",
    "build_type",
    "system_name",
    "system_processor",
    "git_sha",
)
LIBC_TEXT_NAMES = ("libc_id", "libc_version")


def configuration_digest(
    core_version, schema_version, dt, integrator, master_seed, agents, build_texts, libc_texts
):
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


def conformance_configuration_digest(
    tier, integrator, build_texts, libc_texts, master_seed=MASTER_SEED, dt=DT
):
    """The configuration digest the conformance run of `tier` and `integrator`
    (texts, e.g. "L1_Bicycle", "rk4") must report on a build with these texts."""
    agents = [(AGENT_NAME, tier, params_digest(), derive_seed(master_seed, 0))]
    return configuration_digest(
        CORE_VERSION, SCHEMA_VERSION, dt, integrator, master_seed, agents, build_texts, libc_texts
    )


# Each tier's step over the 28-double record (records.VehicleState), from its
# own reference module: (state, steer_cmd, accel_cmd, dt, scheme) -> state.
STEP = {
    "L0_Kinematic": l0.step_record,
    "L1_Bicycle": l1.step_record,
    "L2_DoubleTrack": l2.step_record,
}

# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------


def step_steer_policy(s, t):
    steer_cmd = STEER if t >= T_STEP else 0.0
    accel_cmd = (TARGET_SPEED - s.vel_x) * SPEED_GAIN
    return steer_cmd, accel_cmd


def trajectory(tier, integrator, steps=STEPS, dt=DT):
    """Yields (step number, state doubles) after every step of the scenario."""
    s = VehicleState()
    s.vel_x = INITIAL_SPEED
    step = STEP[tier]
    scheme = INTEGRATOR_VALUE[integrator]
    for k in range(steps):
        t = float(k) * dt
        steer_cmd, accel_cmd = step_steer_policy(s, t)
        s = step(s, steer_cmd, accel_cmd, dt, scheme)
        yield k + 1, state_doubles(s)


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
    print(
        "agent seed      %d (0x%016x)" % (derive_seed(MASTER_SEED, 0), derive_seed(MASTER_SEED, 0))
    )
    print("params digest   %s" % params_digest())
    print()
    print("%-16s %-20s %-18s %s" % ("tier", "integrator", "trajectory hash", "agent hash"))
    for tier in TIERS:
        for integrator in INTEGRATORS:
            combined, agent, _ = run(tier, integrator, steps)
            print("%-16s %-20s %-18s %s" % (tier, integrator, combined, agent))


if __name__ == "__main__":
    main(sys.argv)
