"""States as arrays, recorded runs, input logs and input files."""

import numpy as np
import pytest
from vorne_samples import bits, random_state

import vorne


def test_state_fields_follow_the_record_and_the_trajectory_hash(rng):
    assert len(vorne.STATE_FIELDS) == len(set(vorne.STATE_FIELDS)) == 28
    assert vorne.STATE_FIELDS[:3] == ("pos.x", "pos.y", "pos.z")
    state = vorne.VehicleState()
    state.rates = vorne.Vec3(0.0, 0.0, 2.5)
    state.Fz = [0.0, 0.0, 7.0, 0.0]
    array = vorne.state_to_array(state)
    assert array[vorne.STATE_FIELDS.index("rates.z")] == 2.5
    assert array[vorne.STATE_FIELDS.index("Fz[2]")] == 7.0
    assert array[vorne.STATE_FIELDS.index("soc")] == 1.0
    # The hash reads the record's doubles in memory order: hashing the array's
    # values one by one must give the state's hash.
    for _ in range(20):
        state = random_state(rng)
        by_state, by_values = vorne.TrajectoryHash(), vorne.TrajectoryHash()
        by_state.update_state(state)
        for value in vorne.state_to_array(state):
            by_values.update(float(value))
        assert by_state.value() == by_values.value()


def test_state_array_round_trip_is_exact(rng):
    for _ in range(200):
        state = random_state(rng)
        array = vorne.state_to_array(state)
        assert array.dtype == np.float64 and array.shape == (28,)
        again = vorne.array_to_state(array)
        assert bits(vorne.to_dict(again)) == bits(vorne.to_dict(state))
        assert vorne.state_to_array(again).tobytes() == array.tobytes()
        # A strided view (a column of a bigger array) converts the same.
        strided = np.stack([array, -array], axis=1)[:, 0]
        assert vorne.state_to_array(vorne.array_to_state(strided)).tobytes() == array.tobytes()


@pytest.mark.parametrize("bad", [np.zeros(27), np.zeros((28, 1)), np.array(["a"] * 28)])
def test_array_to_state_refuses_the_wrong_shape_or_type(bad):
    with pytest.raises(ValueError, match="array_to_state"):
        vorne.array_to_state(bad)


def lockstep(
    seed=3, tiers=(vorne.Tier.L0_Kinematic, vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack)
):
    config = vorne.SimulationConfig()
    config.master_seed = seed
    sim = vorne.Simulation(config)
    sim.set_input_logging(True)
    for index, tier in enumerate(tiers):
        spec = vorne.AgentSpec()
        spec.tier = tier
        spec.initial_state.vel_body = vorne.Vec3(3.0, 0.0)

        def policy(state, time, rng, index=index):
            noise = sim.rng(index).normal(0.0, 0.05)
            return vorne.DriveInput(0.2 + noise, vorne.hold_speed(state, 4.0))

        spec.policy = policy
        sim.add_agent(spec)
    return sim


def test_run_recorded_matches_run_and_records_every_state():
    recorded, plain = lockstep(), lockstep()
    result = vorne.run_recorded(recorded, 200)
    plain.run(200)
    assert recorded.trajectory_hash() == plain.trajectory_hash()
    assert recorded.step_count == 200
    time, states = result["time"], result["states"]
    assert time.shape == (201,) and states.shape == (201, 3, 28)
    assert time.dtype == states.dtype == np.float64
    assert time[0] == 0.0 and time[-1] == recorded.time
    assert time[1] == recorded.dt
    for agent in range(3):
        assert states[-1, agent].tobytes() == vorne.state_to_array(plain.state(agent)).tobytes()
        assert states[0, agent, vorne.STATE_FIELDS.index("vel_body.x")] == 3.0
    # Going on from the middle of a run starts from the current state.
    more = vorne.run_recorded(recorded, 5)
    assert more["states"][0].tobytes() == states[-1].tobytes()
    assert vorne.run_recorded(recorded, 0)["states"].shape == (1, 3, 28)
    with pytest.raises(ValueError, match="steps"):
        vorne.run_recorded(recorded, -1)


def test_input_log_array_replays_to_the_same_hash(tmp_path):
    sim = lockstep()
    sim.run(150)
    inputs = vorne.input_log_array(sim)
    assert inputs.shape == (150, 3, 2)
    steer = inputs[:, :, 0]
    assert len(np.unique(steer[:, 0])) > 100  # the noise is real, step to step
    flat = sim.input_log()
    assert inputs[7, 2, 1] == flat[7 * 3 + 2].accel_cmd
    replay = lockstep()
    replay.replay(vorne.inputs_from_array(vorne.load_inputs(_saved(tmp_path / "log.csv", inputs))))
    assert replay.trajectory_hash() == sim.trajectory_hash()
    silent = vorne.Simulation()
    silent.add_agent(vorne.AgentSpec())
    silent.run(3)
    with pytest.raises(ValueError, match="input logging is off"):
        vorne.input_log_array(silent)


def _saved(path, array):
    vorne.save_inputs(path, array)
    return path


@pytest.mark.parametrize("name", ["inputs.csv", "inputs.npy", "inputs.txt"])
def test_input_files_round_trip_exactly(tmp_path, rng, name):
    values = np.array(
        [rng.uniform(-1, 1) * 10.0 ** rng.randint(-300, 300) for _ in range(7 * 3 * 2)]
    )
    values[:4] = [-0.0, np.inf, -np.inf, 5e-324]
    values = values.reshape(7, 3, 2)
    loaded = vorne.load_inputs(_saved(tmp_path / name, values))
    assert loaded.dtype == np.float64 and loaded.shape == (7, 3, 2)
    assert loaded.tobytes() == values.tobytes()
    assert not list(tmp_path.glob(".*partial"))


def test_csv_input_file_reads_as_plain_csv(tmp_path):
    path = _saved(tmp_path / "inputs.csv", [[[0.1, 2.0], [-0.25, 0.0]]])
    assert path.read_text().splitlines() == [
        "step,agent,steer_cmd,accel_cmd",
        "0,0,0.1,2.0",
        "0,1,-0.25,0.0",
    ]


@pytest.mark.parametrize(
    "text, message",
    [
        ("steer,accel\n", "line 1: expected the header"),
        ("step,agent,steer_cmd,accel_cmd\n0,0,0.1,1\n0,1,0.1,1\n1,0,0.1,1\n", "whole steps"),
        (
            "step,agent,steer_cmd,accel_cmd\n0,0,0.1,1\n1,1,0.1,1\n",
            "line 3: expected step 1, agent 0",
        ),
        ("step,agent,steer_cmd,accel_cmd\n0,0,0.1,x\n", "line 2: not a number"),
        ("step,agent,steer_cmd,accel_cmd\n0,0,0.1,1\n1,0,0.1\n", "line 3: expected 4 fields"),
        (
            "step,agent,steer_cmd,accel_cmd\n0,0,0.1," + "1" * 200_000 + "\n",
            "line 2: a cell longer than 131072 characters",
        ),
    ],
)
def test_broken_csv_input_file_names_the_line(tmp_path, text, message):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(ValueError, match=f"bad.csv: .*{message}"):
        vorne.load_inputs(path)


def test_csv_input_file_with_a_byte_order_mark_reads(tmp_path):
    path = _saved(tmp_path / "inputs.csv", [[[0.1, 2.0]]])
    path.write_bytes(b"\xef\xbb\xbf" + path.read_bytes())
    assert vorne.load_inputs(path).tolist() == [[[0.1, 2.0]]]


def test_save_inputs_refuses_a_wrong_shape_and_keeps_the_old_file(tmp_path):
    path = _saved(tmp_path / "inputs.csv", np.zeros((2, 1, 2)))
    before = path.read_bytes()
    for bad in (np.zeros((2, 2)), np.zeros((2, 1, 3)), np.array([[["a", "b"]]])):
        with pytest.raises(ValueError, match="inputs need"):
            vorne.save_inputs(path, bad)
    assert path.read_bytes() == before
    wrong = tmp_path / "wrong.npy"
    np.save(wrong, np.zeros((3, 2)))
    with pytest.raises(ValueError, match="wrong.npy: expected float64 of shape"):
        vorne.load_inputs(wrong)
