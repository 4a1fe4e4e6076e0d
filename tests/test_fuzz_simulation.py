"""Property-based tests of the simulation surface: random scripts of agents,
steps, resets, replays, views and manifests, with policies that misbehave.

After every operation the simulation has either done exactly what was asked,
or raised the documented exception and stayed as it was (states,
diagnostics, clock, hashes and log)."""

import json
import math
import os
import re
import tempfile
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import _vorne as v
from vorne_tiers import built_tiers
from fuzzing import (
    bits,
    c_round,
    enum_values,
    examples,
    expected_refusal,
    fnv1a_u64s,
    inputs,
    matches,
    modest_floats,
    params,
    state_bits,
    states,
)

FRESH = "cbf29ce484222325"
LOG_MESSAGE = (
    "vorne_sim: input log length is not a multiple of the agent count; it was "
    "recorded from a different scenario"
)


class PolicyFault(Exception):
    pass


GARBAGE = [None, (0.0, 0.0), 3, "steer", object(), v.VehicleState(), [v.DriveInput()], v.DriveInput]
REENTRY = {
    "add_agent": lambda sim: sim.add_agent(v.AgentSpec()),
    "advance": lambda sim: sim.advance(),
    "run": lambda sim: sim.run(1),
    "run_for": lambda sim: sim.run_for(sim.dt),
    "reset": lambda sim: sim.reset(),
    "replay": lambda sim: sim.replay([]),
}
GOOD_KINDS = ["none", "steady", "draws", "reads", "reenter_swallowed"]
BAD_KINDS = ["raise", "garbage", "reenter"]


class Behaviour:
    """What one agent's policy does; the bad kinds misbehave from fault_step on."""

    def __init__(self, kind, command, garbage, reentry):
        self.kind = kind
        self.command = command
        self.garbage = garbage
        self.reentry = reentry
        self.fault_step = None
        self.unrefused = 0

    def fails_at(self, step):
        return self.kind in BAD_KINDS and self.fault_step is not None and step >= self.fault_step

    def policy(self, machine):
        if self.kind == "none":
            return None
        steer, accel = self.command

        def policy(state, t, rng):
            sim = machine.sim
            step = sim.step_count  # a read: allowed during a step
            if self.kind == "draws":
                return v.DriveInput(steer + rng.uniform(-0.1, 0.1), accel + rng.normal(0.0, 1.0))
            if self.kind == "reads":
                sim.state(0)
                sim.trajectory_hash()
                sim.input_log()
                sim.manifest().to_json()
            if self.kind == "reenter_swallowed":
                try:
                    REENTRY[self.reentry](sim)
                    self.unrefused += 1
                except RuntimeError as error:
                    if not str(error).startswith("vorne_sim: "):
                        self.unrefused += 1
            if self.fails_at(step):
                if self.kind == "raise":
                    raise PolicyFault(step)
                if self.kind == "garbage":
                    return self.garbage
                REENTRY[self.reentry](sim)
                self.unrefused += 1
            return v.DriveInput(steer, accel)

        return policy


# A step refused because it would make the simulation's time non-finite.
OVERFLOW = "overflow"


def expected_error(behaviour):
    """(type, message check) of the exception a failing policy makes the step raise."""
    if behaviour is OVERFLOW:
        return OverflowError, lambda message: message.startswith("vorne_sim: the simulation time")
    if behaviour.kind == "raise":
        return PolicyFault, lambda message: True
    if behaviour.kind == "garbage":
        if behaviour.garbage is None:
            return RuntimeError, lambda message: message == ""
        return RuntimeError, lambda message: True
    return RuntimeError, lambda message: message.startswith("vorne_sim: ")


def snapshot(sim):
    """Everything a failed operation must leave as it was."""
    diagnostics = []
    for i in range(sim.agent_count):
        d = sim.diagnostics(i)
        diagnostics.append(
            tuple(
                bits(x)
                for x in [d.ax, d.ay, d.alpha_front, d.fy_rear, d.drive_torque, d.pack_current]
                + list(d.fz)
            )
            + (int(d.tier),)
        )
    return (
        sim.step_count,
        bits(sim.time),
        sim.trajectory_hash(),
        [sim.agent_trajectory_hash(i) for i in range(sim.agent_count)],
        [state_bits(sim.state(i)) for i in range(sim.agent_count)],
        diagnostics,
        [(bits(u.steer_cmd), bits(u.accel_cmd)) for u in sim.input_log()],
        sim.agent_count,
        sim.input_logging,
    )


configs = st.fixed_dictionaries(
    {
        "dt": st.sampled_from([0.001, 0.01, 0.1, 1e-9, 0.5, 1e308]),
        "integrator": st.one_of(
            st.sampled_from(list(v.Integrator.__members__.values())), enum_values(v.Integrator)
        ),
        "master_seed": st.integers(0, 2**64 - 1),
        "hash_stride": st.one_of(st.integers(1, 4), st.integers(1, 2**64 - 1)),
    }
)
buildable = st.sampled_from(built_tiers())
defaults = st.builds(v.VehicleParams)
# Mostly agents that can be built, so that scripts get to step them.
agents = st.fixed_dictionaries(
    {
        "tier": st.one_of(buildable, buildable, buildable, enum_values(v.Tier)),
        "p": st.one_of(defaults, defaults, params(max_edits=2)),
        "start": states(max_edits=3),
        "name": st.text(max_size=12),
        "kind": st.sampled_from(GOOD_KINDS + BAD_KINDS),
        "command": st.tuples(modest_floats, modest_floats),
        "garbage": st.sampled_from(range(len(GARBAGE))),
        "reentry": st.sampled_from(sorted(REENTRY)),
        "fault_after": st.one_of(st.none(), st.integers(0, 6), st.integers(0, 6)),
    }
)


class SimulationScript(RuleBasedStateMachine):
    @initialize(config=configs, first=st.lists(agents, min_size=1, max_size=4))
    def build(self, config, first):
        c = v.SimulationConfig()
        for key, value in config.items():
            setattr(c, key, value)
        self.sim = v.Simulation(c)
        self.dt = c.dt
        self.steps = 0
        self.log_len = 0
        self.behaviours = []
        self.initial = []
        self.views = []
        for agent in first:
            self.add_agent(**agent)

    # ---- agents and policies ----------------------------------------------

    @rule(agent=agents)
    def add(self, agent):
        self.add_agent(**agent)

    def add_agent(self, tier, p, start, name, kind, command, garbage, reentry, fault_after):
        behaviour = Behaviour(kind, command, GARBAGE[garbage], reentry)
        if fault_after is not None:
            behaviour.fault_step = self.steps + fault_after
        spec = v.AgentSpec()
        spec.name = name
        spec.tier = tier
        spec.params = p
        spec.initial_state = start
        spec.policy = behaviour.policy(self)
        refusal = expected_refusal(tier, p)
        before = snapshot(self.sim)
        if refusal is not None:
            with pytest.raises(ValueError) as info:
                self.sim.add_agent(spec)
            assert matches(refusal, str(info.value)), str(info.value)
            assert snapshot(self.sim) == before
            return
        assert self.sim.add_agent(spec) == len(self.behaviours)
        self.behaviours.append(behaviour)
        self.initial.append(state_bits(start))
        assert self.sim.agent_trajectory_hash(len(self.behaviours) - 1) == FRESH

    @rule(value=st.sampled_from([3, "policy", v.DriveInput(), 1.5]))
    def assign_a_non_callable_policy(self, value):
        spec = v.AgentSpec()
        with pytest.raises(TypeError):
            spec.policy = value
        assert spec.policy is None

    @precondition(lambda self: self.behaviours)
    @rule(data=st.data(), after=st.integers(0, 4))
    def arm_fault(self, data, after):
        index = data.draw(st.integers(0, len(self.behaviours) - 1))
        self.behaviours[index].fault_step = self.steps + after

    @precondition(lambda self: self.behaviours)
    @rule(data=st.data())
    def disarm_fault(self, data):
        self.behaviours[data.draw(st.integers(0, len(self.behaviours) - 1))].fault_step = None

    # ---- stepping ------------------------------------------------------------

    def first_failure(self, n):
        """(completed steps, behaviour) of the first failing step within n steps:
        OVERFLOW for a step refused before its policies because the clock would
        stop being finite, else the behaviour whose policy fails."""
        for k in range(n):
            if not math.isfinite((self.steps + k + 1) * self.dt):
                return k, OVERFLOW
            for behaviour in self.behaviours:
                if behaviour.fails_at(self.steps + k):
                    return k, behaviour
        return n, None

    def expect_steps(self, call, n):
        completed, failing = self.first_failure(n)
        before = snapshot(self.sim)
        if failing is None:
            call()
        else:
            error_type, message_ok = expected_error(failing)
            with pytest.raises(error_type) as info:
                call()
            assert message_ok(str(info.value)), repr(info.value)
            if completed == 0:
                assert snapshot(self.sim) == before
        self.steps += completed
        if self.sim.input_logging:
            self.log_len += completed * len(self.behaviours)

    @rule()
    def advance(self):
        self.expect_steps(self.sim.advance, 1)

    @rule(steps=st.integers(0, 8))
    def run(self, steps):
        self.expect_steps(lambda: self.sim.run(steps), steps)

    @rule(steps=st.integers(0, 8), offset=st.sampled_from([0.0, 0.3, -0.3, 0.49, -0.49, 0.5]))
    def run_for(self, steps, offset):
        duration = (steps + offset) * self.dt
        count = duration / self.dt
        if not math.isfinite(count) or not 0 <= c_round(count) < 2**64:
            before = snapshot(self.sim)
            with pytest.raises(ValueError, match="^vorne_sim: "):
                self.sim.run_for(duration)
            assert snapshot(self.sim) == before
            return
        n = c_round(count)
        self.expect_steps(lambda: self.sim.run_for(duration), n)

    @rule(
        how=st.sampled_from(
            [
                ("run", -1, TypeError),
                ("run", 2**64, TypeError),
                ("run", 1.5, TypeError),
                ("run", "3", TypeError),
                ("run_for", float("nan"), ValueError),
                ("run_for", float("inf"), ValueError),
                ("run_for", float("-inf"), ValueError),
                ("run_for", "too long", ValueError),
                ("run_for", "1", TypeError),
                ("run_for", None, TypeError),
            ]
        )
    )
    def refused_step_counts(self, how):
        method, argument, error = how
        if argument == "too long":
            argument = 1e300 * self.dt  # 2^64 steps or more, or infinite
        before = snapshot(self.sim)
        with pytest.raises(error) as info:
            getattr(self.sim, method)(argument)
        if error is ValueError:
            assert str(info.value).startswith("vorne_sim: ")
        assert snapshot(self.sim) == before

    @rule()
    def tiny_negative_duration_runs_nothing(self):
        before = snapshot(self.sim)
        self.sim.run_for(-0.4 * self.dt)
        assert snapshot(self.sim) == before

    @rule(enabled=st.booleans())
    def set_logging(self, enabled):
        self.sim.set_input_logging(enabled)
        assert self.sim.input_logging == enabled

    @rule()
    def reset(self):
        self.sim.reset()
        self.steps = 0
        self.log_len = 0
        for i, start in enumerate(self.initial):
            assert state_bits(self.sim.state(i)) == start
            assert self.sim.agent_trajectory_hash(i) == FRESH

    # ---- replay ----------------------------------------------------------------

    @rule(data=st.data(), how=st.sampled_from(["own", "truncated", "mangled", "made_up"]))
    def replay(self, data, how):
        log = self.sim.input_log()
        if how == "truncated":
            log = log[: data.draw(st.integers(0, len(log)))]
        elif how == "mangled" and log:
            for _ in range(data.draw(st.integers(1, 3))):
                log[data.draw(st.integers(0, len(log) - 1))] = data.draw(inputs)
        elif how == "made_up":
            log = data.draw(st.lists(inputs, max_size=24))
        n = len(self.behaviours)
        before = snapshot(self.sim)
        if n and len(log) % n:
            with pytest.raises(ValueError) as info:
                self.sim.replay(log)
            assert str(info.value) == LOG_MESSAGE
            assert snapshot(self.sim) == before
            return
        if n and not math.isfinite(len(log) // n * self.dt):
            with pytest.raises(OverflowError, match="^vorne_sim: the simulation time"):
                self.sim.replay(log)
            assert snapshot(self.sim) == before
            return
        self.sim.replay(log)
        if n == 0:
            assert snapshot(self.sim) == before
            return
        self.steps = len(log) // n
        self.log_len = 0
        first = snapshot(self.sim)
        self.sim.replay(log)  # a replay is a pure function of the record
        assert snapshot(self.sim) == first

    @rule(
        garbage=st.sampled_from(
            [[None], [(0.0, 0.0)], [v.DriveInput(), "x"], 5, "log", v.DriveInput(), None]
        )
    )
    def replay_garbage(self, garbage):
        before = snapshot(self.sim)
        with pytest.raises(TypeError):
            self.sim.replay(garbage)
        assert snapshot(self.sim) == before

    # ---- views -----------------------------------------------------------------

    @precondition(lambda self: self.behaviours)
    @rule(data=st.data(), kind=st.sampled_from(["state", "diagnostics", "model", "rng"]))
    def take_view(self, data, kind):
        index = data.draw(st.integers(0, len(self.behaviours) - 1))
        self.views.append((kind, index, getattr(self.sim, kind)(index)))

    @precondition(lambda self: self.views)
    @rule(data=st.data(), value=modest_floats)
    def use_view(self, data, value):
        kind, index, view = self.views[data.draw(st.integers(0, len(self.views) - 1))]
        if kind == "state":
            assert self.sim.state(index) is view
            view.yaw = value
            assert bits(self.sim.state(index).yaw) == bits(value)
        elif kind == "rng":
            assert self.sim.rng(index) is view
            view.next_u64()
            view.normal()
        elif kind == "diagnostics":
            assert int(view.tier) in (0, 1, 2)
            [view.ax, view.alpha_front, list(view.fx), view.esc_saturated]
        else:
            scratch = v.VehicleState()
            view.step(scratch, v.DriveInput(0.1, value), 0.001)
            assert view.tier == self.sim.model(index).tier

    # ---- manifests ---------------------------------------------------------------

    @rule()
    def manifest(self):
        m = self.sim.manifest()
        assert m.steps == self.steps and len(m.agents) == len(self.behaviours)
        assert m.trajectory_hash == self.sim.trajectory_hash()
        assert list(m.agent_trajectory_hashes) == [
            self.sim.agent_trajectory_hash(i) for i in range(len(self.behaviours))
        ]
        text = m.to_json()
        # Steps that would overflow the clock are refused, so every number is JSON.
        document = json.loads(text, parse_constant=lambda constant: pytest.fail(constant))
        assert document["run"]["steps"] == self.steps
        assert [a["name"] for a in document["agents"]] == [a.name for a in m.agents]
        assert document["trajectory_hash"] == m.trajectory_hash
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "manifest.json")
            assert m.write(path) is True
            with open(path, encoding="utf-8", newline="") as f:
                assert f.read() == text

    # ---- what holds after every operation ----------------------------------------

    @invariant()
    def consistent(self):
        sim = self.sim
        assert sim.step_count == self.steps
        assert bits(sim.time) == bits(float(self.steps) * self.dt)
        assert sim.agent_count == len(self.behaviours)
        assert len(sim.input_log()) == self.log_len
        hashes = [sim.agent_trajectory_hash(i) for i in range(sim.agent_count)]
        assert all(re.fullmatch("[0-9a-f]{16}", h) for h in hashes)
        assert sim.trajectory_hash() == fnv1a_u64s([int(h, 16) for h in hashes])
        assert all(b.unrefused == 0 for b in self.behaviours), "a policy re-entered its simulation"


SimulationScript.TestCase.settings = settings(max_examples=examples(150), stateful_step_count=40)
test_simulation_scripts = SimulationScript.TestCase


@settings(max_examples=examples(100))
@given(
    config=configs,
    first=st.lists(agents, min_size=1, max_size=4),
    steps=st.integers(0, 40),
    garble=st.lists(st.tuples(st.integers(0, 10**6), inputs), max_size=3),
)
def test_replaying_its_own_log_reproduces_a_run(config, first, steps, garble):
    # Policies that are pure functions of (state, time, stream) replay exactly;
    # a garbled record of the same length replays too, and a second replay of
    # the same record ends where the first did.
    c = v.SimulationConfig()
    for key, value in config.items():
        setattr(c, key, value)
    sim = v.Simulation(c)
    for agent in first:
        behaviour = Behaviour(
            "draws" if agent["kind"] in BAD_KINDS else agent["kind"],
            agent["command"],
            None,
            agent["reentry"],
        )
        if behaviour.kind in ("reads", "reenter_swallowed"):
            behaviour.kind = "steady"
        spec = v.AgentSpec()
        spec.tier = agent["tier"] if int(agent["tier"]) in (0, 1, 2) else v.Tier.L1_Bicycle
        spec.initial_state = agent["start"]
        spec.policy = behaviour.policy(types.SimpleNamespace(sim=sim))
        sim.add_agent(spec)
    sim.set_input_logging(True)
    # A step past the largest finite time is refused: run only the steps the clock can count.
    while steps and not math.isfinite(steps * c.dt):
        steps -= 1
    sim.run(steps)
    recorded = snapshot(sim)
    log = sim.input_log()
    sim.replay(log)
    replayed = snapshot(sim)
    assert replayed[:6] == recorded[:6]  # clock, hashes, states, diagnostics
    assert sim.input_log() == []
    for position, command in garble:
        if log:
            log[position % len(log)] = command
    sim.replay(log)
    once = snapshot(sim)
    sim.replay(log)
    assert snapshot(sim) == once
