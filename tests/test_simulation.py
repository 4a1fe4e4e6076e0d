"""Simulation, policies, manifests and manoeuvres from Python."""

import gc
import json
import pathlib
import struct
import sys
import threading

import pytest

import _vorne as v
from vorne_tiers import built_tiers

FRESH = "cbf29ce484222325"


def agent(policy=None, tier=v.Tier.L0_Kinematic, vx=2.0, name="car"):
    spec = v.AgentSpec()
    spec.name = name
    spec.tier = tier
    spec.initial_state.vel_body.x = vx
    spec.policy = policy
    return spec


def noisy(steer):
    def policy(state, t, rng):
        return v.DriveInput(steer + 0.01 * rng.normal(), (4.0 - state.vel_body.x) * 2.0)

    return policy


def snapshot(sim):
    return (
        sim.step_count,
        sim.time,
        sim.trajectory_hash(),
        [repr(sim.state(i)) + str(sim.state(i).vel_body.x) for i in range(sim.agent_count)],
        [repr(u) for u in sim.input_log()],
    )


def test_config_and_construction_errors():
    sim = v.Simulation()
    assert sim.dt == 0.001 and sim.agent_count == 0 and sim.time == 0.0
    config = v.SimulationConfig()
    assert (
        config.dt,
        config.integrator,
        config.master_seed,
        config.hash_stride,
        config.schema_version,
    ) == (0.001, v.Integrator.RK4, 0, 1, "")
    for dt, message in [
        (0.0, "vorne_sim: dt must be positive [s]"),
        (float("nan"), "vorne_sim: dt must be positive [s]"),
        (float("inf"), "vorne_sim: dt must be finite [s]"),
    ]:
        config.dt = dt
        with pytest.raises(ValueError) as info:
            v.Simulation(config)
        assert str(info.value) == message
    config.dt = 0.001
    config.hash_stride = 0
    with pytest.raises(ValueError, match="^vorne_sim: hash_stride must be at least 1$"):
        v.Simulation(config=config)
    with pytest.raises(TypeError):
        config.hash_stride = -1


def test_indices_and_views():
    sim = v.Simulation()
    sim.add_agent(agent())
    with pytest.raises(IndexError) as info:
        sim.state(sim.agent_count)
    assert str(info.value) == "vorne_sim: agent index out of range"
    for method in (sim.diagnostics, sim.model, sim.rng, sim.agent_trajectory_hash):
        with pytest.raises(IndexError):
            method(1)
    with pytest.raises(TypeError):
        sim.state(-1)
    with pytest.raises(TypeError):
        sim.run(1.5)
    view = sim.state(0)
    assert sim.state(0) is view
    view.yaw = 0.5
    sim.advance()
    assert sim.state(0).yaw == pytest.approx(0.5)
    assert repr(sim.model(0)) == "VehicleModel(tier=L0_Kinematic, integrator=rk4)"
    assert sim.diagnostics(0).tier == v.Tier.L0_Kinematic


def test_views_survive_later_agents_and_keep_the_simulation_alive():
    sim = v.Simulation()
    sim.add_agent(agent(noisy(0.1)))
    state, rng, diag, model = sim.state(0), sim.rng(0), sim.diagnostics(0), sim.model(0)
    for _ in range(300):
        sim.add_agent(agent())
    sim.advance()
    assert state.pos.x == sim.state(0).pos.x > 0.0
    assert diag.ax == sim.diagnostics(0).ax
    rng.next_u64()
    assert model.tier == v.Tier.L0_Kinematic
    del sim
    gc.collect()
    assert state.pos.x > 0.0 and diag.tier == v.Tier.L0_Kinematic


def test_policy_storage():
    spec = v.AgentSpec()
    assert spec.policy is None
    assert (spec.name, spec.tier) == ("car", v.Tier.L1_Bicycle)
    calls = []

    def f(state, t, rng):
        calls.append(t)
        return v.DriveInput(0.0, 1.0)

    spec.policy = f
    assert spec.policy is not f
    out = spec.policy(v.VehicleState(), 0.25, v.Rng())
    assert calls == [0.25] and repr(out) == "DriveInput(steer_cmd=0, accel_cmd=1)"
    spec.policy = None
    assert spec.policy is None
    with pytest.raises(TypeError):
        spec.policy = 3
    assert spec.policy is None
    sim = v.Simulation()
    sim.add_agent(spec)
    sim.set_input_logging(True)
    sim.run(2)
    assert [(u.steer_cmd, u.accel_cmd) for u in sim.input_log()] == [(0.0, 0.0)] * 2


def test_policy_receives_copies_unless_a_view_is_alive():
    firsts = []

    def policy(state, t, rng):
        firsts.append(rng.uniform())
        state.yaw = 1.0  # a copy: must not reach the simulation
        return v.DriveInput(0.0, 0.0)

    sim = v.Simulation()
    sim.add_agent(agent(policy))
    sim.run(3)
    assert len(set(firsts)) == 1
    assert sim.state(0).yaw == 0.0  # the state view was taken after the steps
    _view = sim.rng(0)  # held through the next steps: with a view alive no copies are given
    sim.run(2)
    assert firsts[3] == firsts[0] and firsts[4] != firsts[3]


def test_policy_exception_leaves_the_simulation_as_it_was():
    sim = v.Simulation()
    count = {"n": 0}

    def fragile(state, t, rng):
        count["n"] += 1
        if count["n"] == 4:
            raise KeyError("boom")
        return v.DriveInput(0.1, 1.0)

    sim.add_agent(agent(noisy(0.1)))
    sim.add_agent(agent(fragile))
    sim.set_input_logging(True)
    sim.run(3)
    before = snapshot(sim)
    with pytest.raises(KeyError) as info:
        sim.run(5)
    assert info.value.args == ("boom",)
    assert "fragile" in "".join(__import__("traceback").format_tb(info.tb))
    assert snapshot(sim) == before
    sim.run_for(0.002)
    assert sim.step_count == 5


@pytest.mark.parametrize("result", [None, (0.1, 1.0), 3, "x"])
def test_policy_returning_garbage_raises_runtime_error(result):
    sim = v.Simulation()
    sim.add_agent(agent(lambda s, t, r: result))
    before = snapshot(sim)
    with pytest.raises(RuntimeError) as info:
        sim.advance()
    if result is None:
        assert str(info.value) == ""
    assert snapshot(sim) == before


@pytest.mark.parametrize(
    "call",
    [
        lambda sim: sim.add_agent(v.AgentSpec()),
        lambda sim: sim.advance(),
        lambda sim: sim.run(1),
        lambda sim: sim.run_for(0.01),
        lambda sim: sim.reset(),
        lambda sim: sim.replay([]),
    ],
    ids=["add_agent", "advance", "run", "run_for", "reset", "replay"],
)
def test_policies_cannot_mutate_their_own_simulation(call):
    holder = {}
    seen = []

    def policy(state, t, rng):
        sim = holder["sim"]
        seen.append((sim.state(0).pos.x, sim.step_count))  # reading is allowed
        if sim.step_count == 2:
            call(sim)
        return v.DriveInput(0.1, 1.0)

    sim = v.Simulation()
    holder["sim"] = sim
    sim.add_agent(agent(policy))
    sim.run(2)
    before = snapshot(sim)
    with pytest.raises(RuntimeError, match="^vorne_sim: "):
        sim.advance()
    assert snapshot(sim) == before and sim.agent_count == 1
    holder["sim"] = None  # break the cycle sim -> policy -> holder -> sim


def test_calls_from_another_thread_during_a_step_say_what_happened():
    # A policy that lets the interpreter switch threads mid-step; the other
    # thread's mutators are refused, and the message does not blame a policy.
    in_step, release = threading.Event(), threading.Event()

    def policy(state, t, rng):
        if sim.step_count == 0:
            in_step.set()
            release.wait(30)
        return v.DriveInput(0.1, 1.0)

    sim = v.Simulation()
    sim.add_agent(agent(policy))
    stepper = threading.Thread(target=sim.advance)
    stepper.start()
    try:
        assert in_step.wait(30)
        for name, call in [
            ("reset", sim.reset),
            ("run", lambda: sim.run(1)),
            ("add_agent", lambda: sim.add_agent(agent())),
        ]:
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == (
                f"vorne_sim: {name} cannot be called from another thread while a step is in "
                "progress"
            )
    finally:
        release.set()
        stepper.join()
    assert sim.step_count == 1 and sim.agent_count == 1
    # From a policy on the stepping thread, the text stays as it was.
    sim.add_agent(agent(lambda s, t, r: sim.reset()))
    with pytest.raises(RuntimeError) as info:
        sim.advance()
    assert str(info.value) == "vorne_sim: reset cannot be called from a policy during a step"


def test_log_replay_and_reset():
    sim = v.Simulation()
    sim.add_agent(agent(noisy(0.1)))
    sim.add_agent(agent(noisy(-0.2), tier=v.Tier.L1_Bicycle))
    sim.set_input_logging(True)
    sim.run(200)
    recorded = (sim.trajectory_hash(), sim.agent_trajectory_hash(1), repr(sim.state(1)))
    log = sim.input_log()
    assert len(log) == 400
    log[0].steer_cmd = 99.0
    assert sim.input_log()[0].steer_cmd != 99.0
    sim.replay(sim.input_log())
    assert (sim.trajectory_hash(), sim.agent_trajectory_hash(1), repr(sim.state(1))) == recorded
    assert sim.input_log() == [] and sim.step_count == 200
    with pytest.raises(ValueError, match="multiple of the agent count"):
        sim.replay([v.DriveInput()] * 3)
    with pytest.raises(TypeError):
        sim.replay([1, 2])
    assert sim.step_count == 200
    sim.reset()
    assert sim.step_count == 0 and sim.agent_trajectory_hash(0) == FRESH and sim.input_logging
    sim.run(200)
    assert sim.trajectory_hash() == recorded[0]


def test_run_for_rounding_and_errors():
    sim = v.Simulation()
    sim.run_for(0.0025)
    assert sim.step_count == 3
    sim.run_for(-0.0004)
    assert sim.step_count == 3
    for duration, exc in [
        (-0.0005, ValueError),
        (float("nan"), ValueError),
        (float("inf"), ValueError),
    ]:
        with pytest.raises(exc, match="^vorne_sim: "):
            sim.run_for(duration)
    assert sim.step_count == 3


def test_manifest_from_python(tmp_path):
    config = v.SimulationConfig()
    config.schema_version = 'schema "1"'
    config.master_seed = 42
    sim = v.Simulation(config)
    sim.add_agent(agent(name='tab\there "quoted" \\ and \x01'))
    sim.run(10)
    m = sim.manifest()
    assert (m.steps, m.master_seed, m.integrator, m.vorne_core_version) == (10, 42, "rk4", "0.2.0")
    assert m.agents[0].seed == v.derive_seed(42, 0)
    assert m.agent_trajectory_hashes == [sim.agent_trajectory_hash(0)]
    assert m.trajectory_hash == sim.trajectory_hash()
    assert "-ffp-contract=off" in m.cxx_flags and m.libc_id == "glibc"
    assert len(m.configuration_digest()) == 16
    assert not hasattr(m, "ground_truth_enabled")
    with pytest.raises(AttributeError):
        m.steps = 3
    with pytest.raises(TypeError):
        v.RunManifest()
    agent_view = m.agents[0]
    del m
    gc.collect()
    assert agent_view.tier == "L0_Kinematic"
    m = sim.manifest()
    sim.run(5)
    assert m.steps == 10  # a snapshot
    path = tmp_path / "run.json"
    assert m.write(str(path)) is True
    data = json.loads(path.read_text(encoding="utf-8"))
    assert data["agents"][0]["name"] == 'tab\there "quoted" \\ and \x01'
    assert data["configuration_digest"] == m.configuration_digest()
    assert data["run"]["ground_truth_enabled"] is True
    assert path.read_text() == m.to_json()
    with pytest.raises(TypeError):
        m.write(pathlib.Path(path))
    assert m.write(str(tmp_path / "missing" / "run.json")) is False
    assert m.write("/dev/full") is False


def test_manoeuvres():
    s = v.VehicleState()
    s.vel_body.x = 1.0
    assert v.hold_speed(s, 2.0) == v.hold_speed(state=s, target=2.0, gain=4.0) == 4.0
    policy = v.step_steer()
    assert repr(policy(v.VehicleState(), 0.0, v.Rng())) == "DriveInput(steer_cmd=0, accel_cmd=20)"
    spec = v.StepSteerSpec()
    assert (spec.target_speed, spec.steer, spec.t_step, spec.speed_gain) == (5.0, 0.1, 1.0, 4.0)
    assert policy(v.VehicleState(), 1.0, v.Rng()).steer_cmd == 0.1
    with pytest.raises(TypeError):
        policy(state=v.VehicleState(), time=0.0, rng=v.Rng())
    cs = v.ConformanceSpec()
    assert (cs.tier, cs.integrator, cs.dt, cs.duration, cs.initial_speed, cs.seed) == (
        v.Tier.L1_Bicycle,
        v.Integrator.RK4,
        0.001,
        5.0,
        5.0,
        20260801,
    )
    cs.tier = v.Tier.L3_Extended
    with pytest.raises(ValueError, match="^Tier L3_Extended is not implemented yet"):
        v.make_conformance_run(cs)


def test_conformance_run_through_python_policy_matches_native():
    native = v.make_conformance_run()
    assert native.agent_count == 1 and native.step_count == 0
    native.run(2000)
    # The same scenario with the step-steer callable stored as a Python policy.
    config = v.SimulationConfig()
    config.master_seed = 20260801
    sim = v.Simulation(config)
    spec = v.AgentSpec()
    spec.name = "conformance"
    spec.initial_state.vel_body.x = 5.0
    spec.policy = v.step_steer()
    sim.add_agent(spec)
    sim.run(2000)
    assert sim.trajectory_hash() == native.trajectory_hash()
    assert sim.manifest().configuration_digest() == native.manifest().configuration_digest()


def test_no_reference_leaks_from_policies():
    def policy(state, t, rng):
        return v.DriveInput(0.0, 1.0)

    def raising(state, t, rng):
        raise ValueError("no")

    base = (sys.getrefcount(policy), sys.getrefcount(raising))
    for _ in range(200):
        sim = v.Simulation()
        for _ in range(3):
            sim.add_agent(agent(policy))
        sim.run(5)
        spec = agent(raising)
        sim.add_agent(spec)
        with pytest.raises(ValueError):
            sim.advance()
        wrapper = spec.policy  # wraps a copy, released with the wrapper
        del sim, spec, wrapper
    gc.collect()
    assert (sys.getrefcount(policy), sys.getrefcount(raising)) == base


def state_numbers(s):
    out = []
    for name in (
        "pos",
        "yaw",
        "pitch",
        "roll",
        "vel_body",
        "rates",
        "omega_w",
        "steer",
        "steer_rate",
        "soc",
        "pack_v",
        "Fz",
        "alpha_lag",
    ):
        value = getattr(s, name)
        if isinstance(value, v.Vec3):
            out += [value.x, value.y, value.z]
        elif isinstance(value, float):
            out.append(value)
        else:
            out += list(value)
    return [struct.pack("<d", x) for x in out]


def edit(params):
    params.mass *= 1.3
    params.steer_max *= 0.5
    params.layout = v.DriveLayout.AllWheelDrive
    params.differential = v.Differential.Spool


@pytest.mark.parametrize("tier", built_tiers())
def test_parameters_written_through_an_agents_model_take_effect_at_the_next_step(tier):
    """Agents of one tier are stepped side by side; a write through one agent's model view
    reaches its next step exactly as it reaches a model stepped alone."""
    command = v.DriveInput(0.3, 3.0)
    sim = v.Simulation()
    for i in range(9):
        sim.add_agent(
            agent(lambda state, t, rng: command, tier=tier, vx=1.0 + 0.2 * i, name=f"car{i}")
        )
    alone = [v.VehicleModel.create(tier, v.VehicleParams()) for _ in range(9)]
    states = [v.VehicleState() for _ in range(9)]
    for i, s in enumerate(states):
        s.vel_body.x = 1.0 + 0.2 * i
    for k in range(30):
        if k == 10:
            for i in (1, 6):
                edit(sim.model(i).params)
                edit(alone[i].params)
        sim.advance()
        for model, s in zip(alone, states):
            model.step(s, command, sim.dt)
    for i in range(9):
        assert state_numbers(sim.state(i)) == state_numbers(states[i]), f"agent {i}"
