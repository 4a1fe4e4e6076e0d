"""Run records: save_record / load_record, vorne.verify and the verify and replay commands."""

import binascii
import io
import json
import math
import os
import re
import struct
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import vorne
from vorne import _digests
from vorne_tiers import built_tiers

STEPS = 437  # not a multiple of the checkpoint stride: the last stretch is short
EVERY = 50


def weaving_policy(sim, index):
    """Speed hold plus steering noise from the agent's own stream: inputs vary every step."""

    def policy(state, time, rng):
        steer = 0.15 * math.sin(3.0 * time + index) + sim.rng(index).normal(0.0, 0.02)
        return vorne.DriveInput(steer, vorne.hold_speed(state, 2.5 + 0.5 * index))

    return policy


def make_run(steps=STEPS, integrator=vorne.Integrator.RK4, hash_stride=3):
    config = vorne.SimulationConfig()
    config.master_seed = 77
    config.hash_stride = hash_stride
    config.integrator = integrator
    config.schema_version = "test-1"
    sim = vorne.Simulation(config)
    for index, tier in enumerate(built_tiers()):
        spec = vorne.AgentSpec()
        spec.name = f"car{index}"
        spec.tier = tier
        state = vorne.VehicleState()
        state.pos = vorne.Vec3(float(index), -0.5 * index, 0.0)
        state.yaw = 0.1 * index
        state.vel_body = vorne.Vec3(2.0, 0.0, 0.0)
        spec.initial_state = state
        spec.policy = weaving_policy(sim, index)
        sim.add_agent(spec)
    sim.set_input_logging(True)
    sim.run(steps)
    return sim


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    sim = make_run()
    path = tmp_path_factory.mktemp("record") / "run.zip"
    vorne.save_record(sim, path, checkpoint_every=EVERY)
    return sim, path


def run_cli(*args):
    return subprocess.run(
        [sys.executable, "-m", "vorne", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=300,
        env=dict(os.environ, MPLBACKEND="Agg"),
    )


def rezip(source, target, replace=None, drop=()):
    """Copy a record member by member, replacing or dropping some: what unzip, edit, zip does."""
    replace = replace or {}
    with zipfile.ZipFile(source) as old, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as new:
        for name in old.namelist():
            if name in drop:
                continue
            new.writestr(name, replace.get(name, old.read(name)))


def npy(array):
    stream = io.BytesIO()
    np.save(stream, array)
    return stream.getvalue()


# --- the record itself ---------------------------------------------------------------------


def test_record_round_trips_bit_for_bit_and_reads_with_ordinary_tools(recorded):
    sim, path = recorded
    record = vorne.load_record(path)
    agents = sim.agent_count

    np.testing.assert_array_equal(record.inputs, vorne.input_log_array(sim))
    assert record.inputs.shape == (STEPS, agents, 2)
    assert record.trajectory_hash == sim.trajectory_hash()
    assert record.agent_trajectory_hashes == [sim.agent_trajectory_hash(i) for i in range(agents)]
    assert record.manifest_json == sim.manifest().to_json()
    assert record.config.hash_stride == 3 and record.config.master_seed == 77
    for index, agent in enumerate(record.agents):
        assert agent.name == f"car{index}"
        assert agent.tier == sim.model(index).tier
        assert agent.integrator == vorne.Integrator.RK4
        assert vorne.to_dict(agent.params) == vorne.to_dict(sim.model(index).params)
        final = vorne.state_to_array(sim.state(index))
        assert record.final_states[index].tobytes() == final.tobytes()
        assert record.checkpoint_states[-1, index].tobytes() == final.tobytes()
    assert list(record.checkpoint_steps) == list(range(0, STEPS, EVERY)) + [STEPS]

    # Every member opens with zipfile and numpy alone; record.json is plain JSON.
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        document = json.loads(z.read("record.json"))
        hashes = np.load(io.BytesIO(z.read("state_hashes.npy")))
    assert (document["format"], document["version"]) == ("vorne-run-record", 1)
    assert document["agents"][1]["params"]["mass"] == sim.model(1).params.mass
    assert hashes.dtype == np.uint64 and hashes.shape == (STEPS, agents)

    # Saving the loaded record again writes the same contents.
    again = path.with_name("again.zip")
    vorne.save_record(record, again)
    with zipfile.ZipFile(path) as a, zipfile.ZipFile(again) as b:
        assert {n: a.read(n) for n in a.namelist()} == {n: b.read(n) for n in b.namelist()}


def test_state_hashes_are_the_trajectory_hash_of_each_state_after_each_step(tmp_path):
    sim = make_run(steps=0)
    states = vorne.run_recorded(sim, 40)["states"]  # row k + 1: after step k
    record = vorne.save_record(sim, tmp_path / "r.zip", checkpoint_every=7)
    for step in (0, 6, 39):
        for agent in range(sim.agent_count):
            h = vorne.TrajectoryHash()
            h.update_state(vorne.array_to_state(states[step + 1, agent]))
            assert int(record.state_hashes[step, agent]) == h.value()
    np.testing.assert_array_equal(record.checkpoint_states, states[[0, 7, 14, 21, 28, 35, 40]])


def test_the_native_replay_refuses_arrays_of_the_wrong_shape_naming_the_shape_it_needs():
    from vorne import _vorne_run_trace

    n = 2
    tracer = _vorne_run_trace.Tracer(
        vorne.SimulationConfig(), [vorne.AgentSpec() for _ in range(n)]
    )
    for call, message in [
        (lambda: tracer.advance(np.zeros((3, n + 1, 2))), f"inputs need shape (steps, {n}, 2)"),
        (lambda: tracer.advance(np.zeros((n, 2))), f"inputs need shape (steps, {n}, 2)"),
        (
            lambda: _vorne_run_trace.state_hashes(np.zeros((2, 27))),
            "states need shape (agents, 28)",
        ),
        (lambda: _vorne_run_trace.state_hashes(np.zeros(28)), "states need shape (agents, 28)"),
    ]:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == message


def test_digests_match_their_native_and_standard_counterparts(recorded):
    _, path = recorded
    for text in ("", "car0", "L2_DoubleTrack"):
        h = vorne.TrajectoryHash()
        h.update_text(text)
        assert _digests.Fnv1a().update_text(text).hex() == h.hex()
    for value in (0.0, -0.0, 1.5, -3.25e-300, math.inf):
        h = vorne.TrajectoryHash()
        h.update(value)
        assert _digests.Fnv1a().update_double(value).hex() == h.hex()
    inputs = vorne.load_record(path).inputs
    crc = _digests.input_crc(inputs)
    for step, agent in ((0, 0), (123, 1), (STEPS - 1, 2)):
        row = struct.pack("<2d", *inputs[step, agent])
        assert int(crc[step, agent]) == binascii.crc_hqx(row, 0xFFFF)


@pytest.mark.parametrize(
    "problem, act",
    [
        (
            "logged inputs for 10 of its 30 steps",
            lambda sim: (
                sim.set_input_logging(False),
                sim.run(20),
                sim.set_input_logging(True),
                sim.run(10),
            ),
        ),
        (
            "does not replay",
            lambda sim: (sim.run(20), setattr(sim.state(1), "yaw", 1.0), sim.run(5)),
        ),
    ],
)
def test_save_refuses_a_run_it_cannot_rebuild(tmp_path, problem, act):
    sim = make_run(steps=0)
    sim.set_input_logging(True)
    act(sim)
    target = tmp_path / "run.zip"
    with pytest.raises(ValueError, match=problem):
        vorne.save_record(sim, target)
    assert not list(tmp_path.iterdir())  # nothing written, not even a partial file


@pytest.mark.parametrize("every", [0, -3, 2.5, True])
def test_save_refuses_a_checkpoint_stride_that_is_not_a_positive_step_count(tmp_path, every):
    with pytest.raises(ValueError, match="checkpoint_every"):
        vorne.save_record(make_run(steps=5), tmp_path / "r.zip", checkpoint_every=every)


# --- verification ---------------------------------------------------------------------------


def test_untampered_record_verifies_here_and_in_a_fresh_process(recorded):
    _, path = recorded
    report = vorne.verify(path)
    assert report.status == 0, report.text()
    assert report.problems == [] and report.notes == []
    assert "MATCH" in report.text()

    result = run_cli("verify", path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "MATCH" in result.stdout


@pytest.mark.parametrize("integrator", list(vorne.Integrator.__members__.values()))
def test_records_of_either_integrator_and_one_checkpoint_per_step_verify(tmp_path, integrator):
    path = tmp_path / "r.zip"
    vorne.save_record(
        make_run(steps=30, integrator=integrator, hash_stride=1), path, checkpoint_every=1
    )
    assert vorne.verify(path).status == 0


def test_a_run_of_no_steps_loads_verifies_and_compares(tmp_path):
    # Its inputs and hashes are arrays of no rows, which the archive reader must read as such.
    path = tmp_path / "none.zip"
    vorne.save_record(make_run(steps=0), path, checkpoint_every=EVERY)
    record = vorne.load_record(path)
    assert record.steps == 0 and record.inputs.shape == (0, len(built_tiers()), 2)
    assert record.checkpoint_steps.tolist() == [0]
    result = run_cli("verify", path)
    assert result.returncode == 0 and "MATCH" in result.stdout, result.stderr
    assert vorne.compare_records(path, path).outcome == "MATCH"


def flip_bit(value, bit):
    (bits,) = struct.unpack("<Q", struct.pack("<d", value))
    return struct.unpack("<d", struct.pack("<Q", bits ^ (1 << bit)))[0]


@pytest.mark.parametrize(
    "step, agent, column, bit",
    [
        (0, 0, 0, 0),  # the first step, lowest steering bit
        (123, 1, 0, 40),  # inside a stretch
        (149, 2, 1, 51),  # the last step of a stretch: its state is a checkpoint
        (STEPS - 1, 1, 1, 63),  # the last step, sign of the acceleration command
    ],
)
def test_flipped_input_bit_is_named_by_step_and_agent(recorded, tmp_path, step, agent, column, bit):
    _, path = recorded
    record = vorne.load_record(path)
    record.inputs[step, agent, column] = flip_bit(record.inputs[step, agent, column], bit)
    tampered = tmp_path / "tampered.zip"
    vorne.save_record(record, tampered)

    report = vorne.verify(tampered)
    assert report.status == 1
    assert report.changed_inputs == [(step, agent)]
    assert f"step {step}, agent {agent} 'car{agent}'" in report.text()
    div = report.divergence
    assert div is not None and div.step >= step  # a flip that moves no state names a later one
    if div.step == step:
        assert (agent, f"car{agent}") in div.agents
    if step == 149:  # step 149 ends on the checkpoint at step count 150: compared there exactly
        assert div.compared_at == 150 and div.fields[agent]
    # Only the stretch holding the flip differs when re-run from recorded states.
    assert len(report.stretches) == 1
    assert report.first_checkpoint == min(m for m in record.checkpoint_steps if m > step)


def test_edits_in_several_stretches_are_each_found_by_rerunning_from_checkpoints(
    recorded, tmp_path
):
    _, path = recorded
    record = vorne.load_record(path)
    for step in (60, 260, 400):
        record.inputs[step, 0, 0] += 0.01
    tampered = tmp_path / "tampered.zip"
    vorne.save_record(record, tampered)
    report = vorne.verify(tampered)
    assert [(d.step, d.stretch) for d in report.stretches] == [
        (60, (50, 100)),
        (260, (250, 300)),
        (400, (400, 437)),
    ]
    assert report.changed_inputs == [(60, 0), (260, 0), (400, 0)]


def set_tyre_grip(record, value):
    params = record.agents[0].params
    tyre = params.tyre_front  # a copy: set it back whole
    tyre.mu_y0 = value
    params.tyre_front = tyre
    record.agents[0].params = params


def test_each_agent_is_named_with_its_own_first_differing_step(recorded, tmp_path):
    _, path = recorded
    record = vorne.load_record(path)
    record.inputs[123, 1, 0] = flip_bit(record.inputs[123, 1, 0], 20)
    record.agents[2].params.mass *= 1.1  # agent 2 parts from the first step on
    tampered = tmp_path / "tampered.zip"
    vorne.save_record(record, tampered)
    report = vorne.verify(tampered)
    assert report.divergence.step == 0 and report.divergence.agents == [(2, "car2")]
    assert [(d.agents, d.step) for d in report.agent_divergences] == [
        ([(1, "car1")], 123),
        ([(2, "car2")], 0),
    ]
    assert "agent 1 'car1' first differs in the state step 123 ends in" in report.text()
    # A changed parameter makes every stretch differ, not just one.
    assert len(report.stretches) == len(record.checkpoint_steps) - 1


@pytest.mark.parametrize(
    "field_path, change, label",
    [
        (
            "agents[1].params.mass",
            lambda r: setattr(r.agents[1].params, "mass", 2.75),
            "agent 1 'car1': parameter mass",
        ),
        (
            "agents[0].params.tyre_front.mu_y0",
            lambda r: set_tyre_grip(r, 0.9),
            "agent 0 'car0': parameter tyre_front.mu_y0",
        ),
        (
            "agents[2].initial_state.yaw",
            lambda r: setattr(r.agents[2].initial_state, "yaw", 0.3),
            "agent 2 'car2': initial state field yaw",
        ),
        ("agents[1].name", lambda r: setattr(r.agents[1], "name", "car9"), "agent 1 'car9': name"),
        (
            "config.hash_stride",
            lambda r: setattr(r.config, "hash_stride", 1),
            "configuration hash_stride",
        ),
        ("config.dt", lambda r: setattr(r.config, "dt", 0.002), "configuration dt"),
    ],
)
def test_changed_setup_field_is_named(recorded, tmp_path, field_path, change, label):
    _, path = recorded
    record = vorne.load_record(path)
    change(record)
    tampered = tmp_path / "tampered.zip"
    vorne.save_record(record, tampered)

    report = vorne.verify(tampered)
    assert report.status == 1
    assert report.changed_fields == [field_path]
    assert f"{label} differs from the recorded run" in report.text()
    if "params" in field_path:
        assert "params_digest: the manifest records" in report.text()
    if field_path == "config.hash_stride":
        assert report.divergence is None  # the states are the same; only the trajectory hash moves
        assert "trajectory hash: recorded" in report.text()


def test_parameter_edited_in_the_unzipped_json_is_named(recorded, tmp_path):
    _, path = recorded
    with zipfile.ZipFile(path) as z:
        document = json.loads(z.read("record.json"))
    document["agents"][2]["params"]["izz"] *= 1.5
    tampered = tmp_path / "tampered.zip"
    rezip(path, tampered, {"record.json": json.dumps(document)})

    result = run_cli("verify", tampered)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "agent 2 'car2': parameter izz differs from the recorded run" in result.stdout
    assert "replay: the first state that differs is the one step" in result.stdout


def test_impossible_parameter_is_named_and_the_run_not_rebuilt(recorded, tmp_path):
    _, path = recorded
    record = vorne.load_record(path)
    record.agents[0].params.mass = -1.0
    tampered = tmp_path / "tampered.zip"
    vorne.save_record(record, tampered)
    report = vorne.verify(tampered)
    assert report.status == 1
    assert report.changed_fields == ["agents[0].params.mass"]
    assert "cannot be rebuilt" in report.text()


def test_a_different_build_is_noted_not_failed(recorded, tmp_path):
    """The same run recorded by another compiler: same hashes, other build texts."""
    from vorne.verify import _configuration_digest

    _, path = recorded
    record = vorne.load_record(path)
    manifest = json.loads(record.manifest_json)
    manifest["build"]["compiler_version"] = "99.1.0"
    # That build would have written a configuration digest over its own texts.
    manifest["configuration_digest"] = _configuration_digest(make_run(steps=0).manifest(), manifest)
    record.manifest_json = json.dumps(manifest, indent=2)
    other = tmp_path / "other_build.zip"
    vorne.save_record(record, other)

    report = vorne.verify(other)
    assert report.status == 0, report.text()
    assert any("compiler_version recorded '99.1.0'" in note for note in report.notes)


@pytest.mark.parametrize(
    "member, change, where",
    [
        (
            "state_hashes.npy",
            lambda a: a ^ np.uint64(1) * (np.arange(a.size).reshape(a.shape) == 700),
            "replay: the first state that differs",
        ),
        (
            "checkpoint_states.npy",
            lambda a: a + (np.arange(a.size).reshape(a.shape) == 500) * 1e-9,
            "does not match the state hash recorded for it",
        ),
    ],
)
def test_edited_results_are_reported(recorded, tmp_path, member, change, where):
    _, path = recorded
    with zipfile.ZipFile(path) as z:
        array = np.load(io.BytesIO(z.read(member)))
    tampered = tmp_path / "tampered.zip"
    rezip(path, tampered, {member: npy(change(array))})
    report = vorne.verify(tampered)
    assert report.status == 1 and where in report.text()


# --- damaged records --------------------------------------------------------------------------


def damage_truncate(path, out):
    data = path.read_bytes()
    out.write_bytes(data[: len(data) // 2])


def damage_not_zip(path, out):
    out.write_text("step,agent,steer_cmd,accel_cmd\n", encoding="utf-8")


def damage_empty(path, out):
    out.write_bytes(b"")


def damage_missing_member(path, out):
    rezip(path, out, drop=("state_hashes.npy",))


def damage_bad_json(path, out):
    rezip(path, out, {"record.json": b'{"format": "vorne-run-record", "version": 1, '})


def damage_unknown_version(path, out):
    with zipfile.ZipFile(path) as z:
        document = json.loads(z.read("record.json"))
    document["version"] = 2
    rezip(path, out, {"record.json": json.dumps(document)})


def damage_wrong_shape(path, out):
    with zipfile.ZipFile(path) as z:
        inputs = np.load(io.BytesIO(z.read("inputs.npy")))
    rezip(path, out, {"inputs.npy": npy(inputs[:-1])})


def damage_wrong_type(path, out):
    with zipfile.ZipFile(path) as z:
        document = json.loads(z.read("record.json"))
    document["agents"][1]["params"]["mass"] = "heavy"
    rezip(path, out, {"record.json": json.dumps(document)})


def damage_flipped_stored_byte(path, out):
    """A bit flipped in storage inside a member: the container's CRC no longer matches."""
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as z:
        info = z.getinfo("state_hashes.npy")  # stored, not deflated
    offset = info.header_offset
    name_length = int.from_bytes(data[offset + 26 : offset + 28], "little")
    extra_length = int.from_bytes(data[offset + 28 : offset + 30], "little")
    data[offset + 30 + name_length + extra_length + 200] ^= 0x10  # past the .npy header
    out.write_bytes(bytes(data))


def edit_json(path, out, edit):
    """Rewrite record.json as text: the hostile cases are not all JSON Python would write."""
    with zipfile.ZipFile(path) as z:
        text = z.read("record.json").decode()
    rezip(path, out, {"record.json": edit(text).encode()})


def set_key(key, raw):
    """Replace the value of the top-level ``key`` by the raw JSON text ``raw``."""
    return lambda text: re.sub(
        rf'\n "{key}": [^\n]*?(,?)\n', lambda m: f'\n "{key}": {raw}{m.group(1)}\n', text, count=1
    )


def damage_deep_nesting(path, out):
    edit_json(
        path,
        out,
        lambda t: t.replace(
            '"config": {', '"config": {"deep": ' + "[" * 100_000 + "]" * 100_000 + ", ", 1
        ),
    )


def damage_long_number(path, out):
    edit_json(path, out, set_key("steps", "9" * 5000))


def damage_huge_steps(path, out):
    edit_json(path, out, set_key("steps", str(2**64)))


def damage_lone_surrogate(path, out):
    edit_json(path, out, lambda t: t.replace('"name": "car1"', '"name": "car\\ud800"', 1))


def damage_version_true(path, out):
    edit_json(path, out, set_key("version", "true"))


def damage_version_float(path, out):
    edit_json(path, out, set_key("version", "1.0"))


def damage_trailing_bytes(path, out):
    with zipfile.ZipFile(path) as z:
        data = z.read("inputs.npy")
    rezip(path, out, {"inputs.npy": data + bytes(64)})


@pytest.mark.parametrize(
    "damage, message",
    [
        (damage_truncate, "not a readable ZIP file, or truncated"),
        (damage_not_zip, "not a readable ZIP file"),
        (damage_empty, "not a readable ZIP file"),
        (damage_missing_member, "member state_hashes.npy is missing"),
        (damage_bad_json, "record.json is not JSON text"),
        (damage_unknown_version, "unknown run record version 2"),
        (damage_wrong_shape, "member inputs.npy: expected float64 of shape"),
        (damage_wrong_type, "agents[1].params.mass: expected a number"),
        (damage_flipped_stored_byte, "member state_hashes.npy is damaged"),
        (
            damage_deep_nesting,
            "record.json: key config.deep[0][0][0][0][0][0]...: nested deeper than 64",
        ),
        (damage_long_number, "record.json: key steps: a whole number of 5000 digits"),
        (damage_huge_steps, f"member inputs.npy: expected float64 of shape ({2**64}, 3, 2)"),
        (damage_lone_surrogate, "record.json: key agents[1].name: the text holds a lone surrogate"),
        (damage_version_true, "record.json: key 'version': expected a whole number, got true"),
        (damage_version_float, "record.json: key 'version': expected a whole number, got 1.0"),
        (damage_trailing_bytes, "member inputs.npy: 64 bytes follow the float64 array of shape"),
    ],
)
def test_damaged_record_is_exit_status_2_with_a_message(recorded, tmp_path, damage, message):
    _, path = recorded
    broken = tmp_path / "broken.zip"
    damage(path, broken)
    with pytest.raises(vorne.RecordFormatError, match="broken.zip: .*" + re.escape(message)):
        vorne.load_record(broken)
    for command in (("verify", broken), ("replay", broken, "--plot", tmp_path / "out.png")):
        result = run_cli(*command)
        assert result.returncode == 2, result.stdout + result.stderr
        assert message in result.stderr and "Traceback" not in result.stderr


def test_missing_file_is_exit_status_2(tmp_path):
    result = run_cli("verify", tmp_path / "nothing.zip")
    assert result.returncode == 2 and "no such file" in result.stderr


# --- replay and plot --------------------------------------------------------------------------


def test_replay_draws_the_run_and_confirms_the_hash(recorded, tmp_path):
    _, path = recorded
    image = tmp_path / "run.png"
    result = run_cli("replay", path, "--plot", image)
    assert result.returncode == 0, result.stdout + result.stderr
    assert image.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "the same" in result.stdout


# --- hostile sizes: refused before anything that scales with them is allocated -------------


def claim_steps(path, out, steps, every):
    edit_json(
        path,
        out,
        lambda t: set_key("checkpoint_every", str(every))(set_key("steps", str(steps))(t)),
    )


def zip_bomb(path, out, trailing=64 << 20):
    """inputs.npy followed by many zeros: a small file that inflates a long way."""
    with zipfile.ZipFile(path) as old, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as new:
        for name in old.namelist():
            if name != "inputs.npy":
                new.writestr(name, old.read(name))
        with new.open("inputs.npy", "w", force_zip64=True) as member:
            member.write(old.read("inputs.npy"))
            for _ in range(trailing >> 20):
                member.write(bytes(1 << 20))


def declare_huge_member(path, out):
    """The ZIP directory declares 4 GB for inputs.npy, whose stored bytes are a few KB."""
    data = bytearray(path.read_bytes())
    entry = data.find(b"PK\x01\x02")  # the central directory's entries
    while True:
        name_length = int.from_bytes(data[entry + 28 : entry + 30], "little")
        if data[entry + 46 : entry + 46 + name_length] == b"inputs.npy":
            break
        entry = data.find(b"PK\x01\x02", entry + 4)
    data[entry + 24 : entry + 28] = (0xFFFF_FFF0).to_bytes(4, "little")
    out.write_bytes(bytes(data))


@pytest.mark.parametrize(
    "damage, message",
    [
        (
            lambda p, o: claim_steps(p, o, 30_000_000, 1),
            "member inputs.npy: expected float64 of shape (30000000, 3, 2)",
        ),
        (
            lambda p, o: claim_steps(p, o, 10**12, 1),
            "member inputs.npy: expected float64 of shape (1000000000000, 3, 2)",
        ),
        (zip_bomb, f"member inputs.npy: {64 << 20} bytes follow the float64 array"),
        (declare_huge_member, "member inputs.npy declares 4294967280 bytes, more than its"),
    ],
    ids=["steps-3e7", "steps-1e12", "zip-bomb", "declared-size"],
)
def test_claimed_sizes_are_checked_before_anything_is_allocated(
    recorded, tmp_path, damage, message
):
    import tracemalloc

    _, path = recorded
    hostile = tmp_path / "hostile.zip"
    damage(path, hostile)
    assert hostile.stat().st_size < 1 << 20
    tracemalloc.start()
    try:
        with pytest.raises(vorne.RecordFormatError, match=re.escape(message)):
            vorne.verify(hostile)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 8 << 20, f"{peak / 2**20:.1f} MiB allocated to refuse it"


@pytest.mark.parametrize(
    "plot, message",
    [
        ("out.txt", "'.txt' is not an image type matplotlib writes"),
        ("", "needs a file name"),
        ("out", "the name has no file type"),
        ("folder.png", "is a folder"),
        ("missing/out.png", "does not exist"),
    ],
)
def test_replay_refuses_a_plot_name_it_cannot_write_before_replaying(
    recorded, tmp_path, plot, message
):
    _, path = recorded
    (tmp_path / "folder.png").mkdir()
    result = subprocess.run(
        [sys.executable, "-m", "vorne", "replay", str(path), "--plot", plot],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert result.returncode == 2, result.stdout + result.stderr
    assert result.stderr.count("\n") == 1 and message in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder.png"]
