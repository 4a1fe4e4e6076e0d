"""The conformance run of every tier and integrator against an independent
Python computation: trajectory hash, stream seed, parameter digest and
configuration digest must agree digit for digit.

The pure-Python double-track run is the slow part; all six full-length runs
take a few seconds, so every tier runs the whole 5000-step scenario.
"""

import pathlib
import struct
import sys

import pytest

import _vorne as v

REFERENCE_DIR = (
    pathlib.Path(__file__).resolve().parents[1] / "core" / "vorne_core" / "tests" / "reference"
)
sys.path.insert(0, str(REFERENCE_DIR))

import conformance_reference as ref  # noqa: E402
import l1_reference  # noqa: E402
import l2_reference  # noqa: E402
import records  # noqa: E402

INTEGRATOR_TEXT = {v.Integrator.RK4: "rk4", v.Integrator.SemiImplicitEuler: "semi_implicit_euler"}
PAIRS = [
    (tier, integrator)
    for tier in (v.Tier.L0_Kinematic, v.Tier.L1_Bicycle, v.Tier.L2_DoubleTrack)
    for integrator in (v.Integrator.RK4, v.Integrator.SemiImplicitEuler)
]


def conformance_sim(tier, integrator):
    spec = v.ConformanceSpec()
    spec.tier = tier
    spec.integrator = integrator
    return v.make_conformance_run(spec)


def hashed_bits(x):
    # What the trajectory hash reads: both zeros alike, everything else by pattern.
    return 0 if x == 0.0 else struct.unpack("<Q", struct.pack("<d", x))[0]


def native_doubles(s):
    return (
        [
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
        + list(s.omega_w)
        + [s.steer, s.steer_rate, s.soc, s.pack_v]
        + list(s.Fz)
        + list(s.alpha_lag)
    )


def first_divergence(tier, integrator):
    """Steps both sides together and names the first step and fields that differ."""
    sim = conformance_sim(tier, integrator)
    for step, expected in ref.trajectory(tier.name, INTEGRATOR_TEXT[integrator]):
        sim.advance()
        actual = native_doubles(sim.state(0))
        fields = [
            (records.STATE_FIELD_NAMES[i], e, a)
            for i, (e, a) in enumerate(zip(expected, actual))
            if hashed_bits(e) != hashed_bits(a)
        ]
        if fields:
            return "first difference after step %d: %s" % (
                step,
                ", ".join("%s reference %r native %r" % f for f in fields),
            )
    return "states agree at every step; the difference is in the hashing"


@pytest.mark.parametrize("tier, integrator", PAIRS, ids=lambda x: x.name)
def test_conformance_run_matches_reference(tier, integrator):
    sim = conformance_sim(tier, integrator)
    sim.run(ref.STEPS)
    manifest = sim.manifest()

    expected_hash, expected_agent_hash, _ = ref.run(tier.name, INTEGRATOR_TEXT[integrator])
    if sim.trajectory_hash() != expected_hash:
        pytest.fail(
            "trajectory hash %s, reference %s; %s"
            % (sim.trajectory_hash(), expected_hash, first_divergence(tier, integrator))
        )
    assert sim.agent_trajectory_hash(0) == expected_agent_hash
    assert manifest.trajectory_hash == expected_hash

    agent = manifest.agents[0]
    assert agent.seed == ref.derive_seed(ref.MASTER_SEED, 0)
    assert agent.params_digest == ref.params_digest()

    # The build and C library texts come from the manifest; everything else is
    # what the scenario must have been set up with.
    build_texts = [getattr(manifest, name) for name in ref.BUILD_TEXT_NAMES]
    libc_texts = [getattr(manifest, name) for name in ref.LIBC_TEXT_NAMES]
    assert manifest.configuration_digest() == ref.conformance_configuration_digest(
        tier.name, INTEGRATOR_TEXT[integrator], build_texts, libc_texts
    )


def test_reference_primitives_reproduce_published_values():
    # FNV-1a 64 of "abc" and the first SplitMix64 output for seed 0.
    h = ref.Fnv64()
    h.update_text("abc")
    assert h.hex() == "e71fa2190541574b"
    assert ref.derive_seed(0, 0) == 0xE220A8397B1DCDAF
    fresh = ref.Fnv64()
    fresh.update_text("ab\0cd")
    assert fresh.hex() == v.hash_text("ab")


def test_reference_defaults_agree_with_the_models_they_drive():
    # The digest is taken from the reference's own table; the bicycle and
    # double-track runs use the defaults of their models, which must be the same.
    defaults = ref.DEFAULT_PARAMS
    for name, value in l1_reference.P.items():
        assert defaults[name] == value, name
    l2_params = l2_reference.VehicleParams()
    for name, value in defaults.items():
        if name.startswith("tyre_"):
            assert vars(getattr(l2_params, name)) == value, name
        else:
            assert getattr(l2_params, name) == value, name
