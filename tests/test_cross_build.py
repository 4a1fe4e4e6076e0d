"""Determinism across builds: the conformance trajectory hashes of every tier
and integrator pair agree between differently built copies of the libraries
(optimised, unoptimised, instrumented, and another compiler) and this Python
module, and between separate processes of each. The hashes are compared with
each other, not with stored values."""

import os
import subprocess

import pytest

import _vorne as v

# Needs the unoptimised and instrumented builds, which only the test command
# makes: the quick loop leaves it out.
pytestmark = pytest.mark.slow

PAIRS = [
    (tier, integrator)
    for tier in (v.Tier.L0_Kinematic, v.Tier.L1_Bicycle, v.Tier.L2_DoubleTrack)
    for integrator in (v.Integrator.RK4, v.Integrator.SemiImplicitEuler)
]


def hash_programs():
    listed = os.environ.get("VORNE_HASH_PROGRAMS")
    if not listed:
        pytest.fail("VORNE_HASH_PROGRAMS is not set; run the tests through scripts/test.sh")
    return listed.split(os.pathsep)


def run_program(path):
    """(build description, hash lines) printed by one process of a build."""
    out = subprocess.run([path], check=True, capture_output=True, text=True).stdout.splitlines()
    described = [line for line in out if line.startswith("#")]
    return described[0] if described else "", [line for line in out if not line.startswith("#")]


def module_lines():
    lines = []
    for tier, integrator in PAIRS:
        spec = v.ConformanceSpec()
        spec.tier = tier
        spec.integrator = integrator
        sim = v.make_conformance_run(spec)
        sim.run_for(spec.duration)
        lines.append(f"{tier.name} {sim.manifest().integrator} {sim.trajectory_hash()}")
    return lines


def test_conformance_hashes_agree_across_builds_and_processes():
    programs = hash_programs()
    assert len(programs) >= 3
    builds = {}
    for path in programs:
        first = run_program(path)
        second = run_program(path)  # a separate process of the same build
        assert first == second, path
        builds[path] = first
    # The builds must really differ, or the comparison shows nothing.
    descriptions = [described for described, _ in builds.values()]
    assert len(set(descriptions)) == len(descriptions), descriptions

    reference = builds[programs[0]][1]
    assert len(reference) == len(PAIRS)
    for path, (described, lines) in builds.items():
        assert lines == reference, f"{path} ({described}) disagrees"
    assert module_lines() == reference
