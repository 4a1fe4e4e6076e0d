"""What the module holds on to through policies: replacing a stored policy
while the old one's release runs Python, and reference cycles through a
simulation's or a spec's policies, which the garbage collector must see."""

import gc
import weakref

import pytest

import _vorne as v


def zero(state, t, rng):
    return v.DriveInput()


class Releaser:
    """A policy whose release runs Python that reads or assigns the very slot
    it is being replaced in."""

    def __init__(self, spec, on_release):
        self.spec = weakref.proxy(spec)
        self.on_release = on_release

    def __call__(self, state, t, rng):
        return v.DriveInput(0.1, 0.0)

    def __del__(self):
        self.on_release(self.spec)


def also_steering(state, t, rng):
    return v.DriveInput(0.2, 0.0)


RELEASES = {
    "reads": lambda spec: spec.policy,
    "reads and calls": lambda spec: spec.policy and spec.policy(v.VehicleState(), 0.0, v.Rng()),
    "assigns None": lambda spec: setattr(spec, "policy", None),
    "assigns a callable": lambda spec: setattr(spec, "policy", also_steering),
}


@pytest.mark.parametrize("replacement", [None, zero], ids=["None", "callable"])
@pytest.mark.parametrize("release", sorted(RELEASES))
def test_replacing_a_policy_whose_release_touches_the_spec(release, replacement):
    spec = v.AgentSpec()
    spec.policy = Releaser(spec, RELEASES[release])
    spec.policy = replacement  # the Releaser's last reference goes here
    # Whatever the release assigned last is what the AgentSpec holds now.
    expected = (
        also_steering
        if release == "assigns a callable"
        else (None if release == "assigns None" else replacement)
    )
    if expected is None:
        assert spec.policy is None
    else:
        assert (
            spec.policy(v.VehicleState(), 0.0, v.Rng()).steer_cmd
            == expected(None, 0, None).steer_cmd
        )
    sim = v.Simulation()
    sim.set_input_logging(True)
    sim.add_agent(spec)
    sim.run(2)
    assert len(sim.input_log()) == 2


def self_referring_closure(sim, spec):
    spec.policy = lambda s, t, r: v.DriveInput(0.0, v.hold_speed(sim.state(0), 3.0))


def bound_driver(sim, spec):
    class Driver:
        def __init__(self):
            self.sim = sim

        def __call__(self, s, t, r):
            return v.DriveInput(0.0, 1.0 if self.sim.step_count < 5 else 0.0)

    spec.policy = Driver()


def spec_referring_closure(sim, spec):
    spec.policy = lambda s, t, r: v.DriveInput(0.0, 1.0 if spec.name else 0.0)


def deleting_driver(sim, spec):
    """A cycle whose release reads the simulation while it is being broken."""

    class Driver:
        def __init__(self):
            self.sim = sim

        def __call__(self, s, t, r):
            return v.DriveInput()

        def __del__(self):
            self.sim.trajectory_hash()
            self.sim.advance()

    spec.policy = Driver()


CYCLES = [self_referring_closure, bound_driver, spec_referring_closure, deleting_driver]


@pytest.mark.parametrize("make_cycle", CYCLES, ids=lambda f: f.__name__)
def test_cycles_through_policies_are_collected(make_cycle):
    def build():
        sim = v.Simulation()
        sim.set_input_logging(True)
        for tier in (v.Tier.L0_Kinematic, v.Tier.L2_DoubleTrack):
            spec = v.AgentSpec()
            spec.tier = tier
            make_cycle(sim, spec)
            sim.add_agent(spec)
        sim.run(50)
        return weakref.ref(sim), weakref.ref(spec)

    sim, spec = build()
    gc.collect()
    assert sim() is None
    assert spec() is None


def test_collector_leaves_live_simulations_and_specs_alone():
    sim = v.Simulation()
    spec = v.AgentSpec()
    self_referring_closure(sim, spec)
    sim.add_agent(spec)
    sim.run(10)
    gc.collect()  # both reachable from here: nothing may be cleared
    sim.set_input_logging(True)
    sim.run(10)
    assert sim.input_log()[-1].accel_cmd > 0.0  # still driven by its policy
    assert spec.policy is not None


def test_collection_during_a_step_keeps_the_step_whole():
    # The running simulation is reachable, so a collection triggered by a
    # policy must neither clear it nor its policies mid-step.
    def policy(state, t, rng):
        garbage = []
        garbage.append(garbage)
        gc.collect()
        return v.DriveInput(0.0, 1.0)

    sim = v.Simulation()
    spec = v.AgentSpec()
    spec.policy = policy
    sim.add_agent(spec)
    sim.add_agent(spec)
    sim.set_input_logging(True)
    sim.run(3)
    assert [u.accel_cmd for u in sim.input_log()] == [1.0] * 6
