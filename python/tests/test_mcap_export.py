"""Run records as MCAP: read back with rosbags and with the mcap reader, every odometry pose and
transform is the record's replay bit for bit at its step's exact stamp; a race brings its scan,
track and steward's log; a failure or Ctrl-C leaves nothing behind."""

import math
import textwrap
from collections import defaultdict
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("rosbags", reason="the ros extra (rosbags) is not installed")
pytest.importorskip("mcap_ros2", reason="the ros extra (mcap-ros2-support) is not installed")

import vorne  # noqa: E402
from vorne.arrays import STATE_FIELDS  # noqa: E402
from vorne.cli import main  # noqa: E402
from vorne.event import hold_race, load_race_file  # noqa: E402
from vorne.race import RangeSensor, footprint_of  # noqa: E402
from vorne.race.collision import corners, headings  # noqa: E402
from vorne.replay_plot import replay_states  # noqa: E402
from vorne.ros import export_mcap  # noqa: E402
from vorne.run_record import load_record  # noqa: E402

X, Y, YAW, VX, VY, R = (
    STATE_FIELDS.index(f) for f in ("pos.x", "pos.y", "yaw", "vel_body.x", "vel_body.y", "rates.z")
)

RACE = """
[race]
name = "MCAP <cup>"
track = "oval"
laps = 2
time_limit = 45.0
seed = 11

[stewarding.track_limits]
off = "any_corner"
penalty = 1.5

[[entrant]]
name = "fast/one"
controller = "vorne:PurePursuit"
options = { speed = 5.5 }

[[entrant]]
name = "wide <b>"
controller = "vorne:PurePursuit"
options = { speed = 4.5, offset = 1.45 }

[[entrant]]
name = "idle"
controller = "vorne:PurePursuit"
options = { speed = 0.0 }
"""


@pytest.fixture(scope="module")
def race(tmp_path_factory):
    """Three cars, two laps of the oval: a finish, a track-limits penalty and two retirements."""
    folder = tmp_path_factory.mktemp("race")
    (folder / "race.toml").write_text(textwrap.dedent(RACE), encoding="utf-8")
    race_file = load_race_file(folder / "race.toml")
    held = hold_race(race_file.rules, race_file.entrants)
    held.record.save(folder / "record.zip")
    return folder / "record.zip", held


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    """Two agents of different tiers, no track, and a step that is no whole number of nanoseconds
    as a
    double."""
    folder = tmp_path_factory.mktemp("plain")
    config = vorne.SimulationConfig()
    config.dt = 0.003
    sim = vorne.Simulation(config)
    for name, tier, steer in (
        ("left", vorne.Tier.L1_Bicycle, 0.2),
        ("right", vorne.Tier.L2_DoubleTrack, -0.1),
    ):
        spec = vorne.AgentSpec()
        spec.name, spec.tier = name, tier
        spec.policy = lambda state, time, rng, steer=steer: vorne.DriveInput(
            steer, vorne.hold_speed(state, 3.0)
        )
        sim.add_agent(spec)
    sim.set_input_logging(True)
    sim.run(700)
    vorne.save_record(sim, folder / "record.zip")
    return folder / "record.zip"


def read_rosbags(path):
    from rosbags.highlevel import AnyReader

    topics, types = defaultdict(list), {}
    with AnyReader([Path(path)]) as reader:
        for connection, time, raw in reader.messages():
            types[connection.topic] = connection.msgtype
            topics[connection.topic].append((time, reader.deserialize(raw, connection.msgtype)))
    return topics, types


def read_mcap(path):
    from mcap.reader import make_reader
    from mcap_ros2.decoder import DecoderFactory

    topics, types = defaultdict(list), {}
    with open(path, "rb") as stream:
        reader = make_reader(stream, decoder_factories=[DecoderFactory()])
        for schema, channel, message, decoded in reader.iter_decoded_messages(log_time_order=True):
            types[channel.topic] = schema.name
            topics[channel.topic].append((message.log_time, decoded))
    return topics, types


READERS = {"rosbags": read_rosbags, "mcap": read_mcap}


def stamp_ns(stamp):
    return stamp.sec * 1_000_000_000 + stamp.nanosec


def exact_ns(count, dt):
    return round(Fraction(dt) * count * 10**9)


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def quaternions(yaw):
    return [(0.0, 0.0, math.sin(0.5 * v), math.cos(0.5 * v)) for v in yaw.tolist()]


@pytest.fixture(scope="module")
def exported(race, plain, tmp_path_factory):
    """Each record written through the Python function, with its replay (every state)."""
    folder = tmp_path_factory.mktemp("exported")
    out = {}
    for kind, path in (("race", race[0]), ("plain", plain)):
        record = load_record(path)
        _, states, replayed = replay_states(record, samples=record.steps)
        assert replayed == record.trajectory_hash
        result = export_mcap(path, folder / f"{kind}.mcap")
        out[kind] = (record, states, result)
    return out


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("kind", ["race", "plain"])
def test_every_odometry_pose_and_transform_is_the_replay_bit_for_bit(exported, kind, reader):
    record, states, result = exported[kind]
    topics, types = READERS[reader](result.path)
    dt, steps = record.config.dt, record.steps
    stamps = [exact_ns(n, dt) for n in range(steps + 1)]
    for k in range(len(record.agents)):
        odom = topics[f"/car_{k}/odom"]
        assert types[f"/car_{k}/odom"] == "nav_msgs/msg/Odometry"
        assert [t for t, _ in odom] == [stamp_ns(m.header.stamp) for _, m in odom] == stamps
        assert {(m.header.frame_id, m.child_frame_id) for _, m in odom} == {
            ("map", f"car_{k}/base_link")
        }
        s = states[:, k]
        pose = [m.pose.pose for _, m in odom]
        twist = [m.twist.twist for _, m in odom]
        assert np.array_equal(
            bits([[p.position.x, p.position.y, p.position.z] for p in pose]),
            bits(np.column_stack([s[:, X], s[:, Y], np.zeros(len(s))])),
        )
        assert np.array_equal(
            bits(
                [[p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w] for p in pose]
            ),
            bits(quaternions(s[:, YAW])),
        )
        assert np.array_equal(
            bits([[t.linear.x, t.linear.y, t.angular.z] for t in twist]), bits(s[:, [VX, VY, R]])
        )
    tf = topics["/tf"]
    assert [t for t, _ in tf] == stamps
    for n, (_, message) in enumerate(tf):
        moved = message.transforms
        assert [(t.header.frame_id, t.child_frame_id, stamp_ns(t.header.stamp)) for t in moved] == [
            ("map", f"car_{k}/base_link", stamps[n]) for k in range(len(record.agents))
        ]
        assert np.array_equal(
            bits(
                [
                    [
                        t.transform.translation.x,
                        t.transform.translation.y,
                        t.transform.rotation.z,
                        t.transform.rotation.w,
                    ]
                    for t in moved
                ]
            ),
            bits(
                [
                    [x, y, qz, qw]
                    for (x, y), (_, _, qz, qw) in zip(
                        states[n][:, [X, Y]].tolist(), quaternions(states[n][:, YAW])
                    )
                ]
            ),
        )
    assert result.trajectory_hash == record.trajectory_hash


@pytest.mark.parametrize("kind, scan, track", [("race", True, True), ("plain", False, False)])
def test_topics_commands_and_markers(race, exported, kind, scan, track):
    record, states, result = exported[kind]
    topics, types = read_mcap(result.path)
    n, steps, dt = len(record.agents), record.steps, record.config.dt
    expected = {"/tf": steps + 1, "/cars": 1, "/rosout": len(topics["/rosout"])}
    for k in range(n):
        expected.update({f"/car_{k}/odom": steps + 1, f"/car_{k}/drive": steps})
        if scan:
            expected[f"/car_{k}/scan"] = steps + 1
    if track:
        expected["/track"] = 1
    assert (
        {topic: len(messages) for topic, messages in topics.items()} == expected == result.messages
    )
    assert types["/rosout"] == "rcl_interfaces/msg/Log"
    assert types["/car_0/drive"] == "ackermann_msgs/msg/AckermannDriveStamped"
    assert result.size == result.path.stat().st_size
    for k in range(n):
        drive = topics[f"/car_{k}/drive"]
        assert [t for t, _ in drive] == [exact_ns(i, dt) for i in range(steps)]
        got = np.array(
            [[m.drive.steering_angle, m.drive.acceleration, m.drive.speed] for _, m in drive]
        )
        wanted = np.column_stack([record.inputs[:, k], states[:-1, k, VX]]).astype(np.float32)
        assert np.array_equal(got.astype(np.float32), wanted)
        assert {m.header.frame_id for _, m in drive} == {f"car_{k}/base_link"}
    # Each car's box and name ride in its own frame.
    cars = topics["/cars"][0][1].markers
    for k, agent in enumerate(record.agents):
        fp = footprint_of(agent.params)
        box, label = cars[2 * k], cars[2 * k + 1]
        assert (box.header.frame_id, box.frame_locked, label.text) == (
            f"car_{k}/base_link",
            True,
            agent.name,
        )
        assert (box.scale.x, box.scale.y) == (fp.front + fp.rear, 2 * fp.half_width)
    if track:
        edges = [m for m in topics["/track"][0][1].markers if m.type == 4]  # LINE_STRIP
        assert [m.header.frame_id for m in edges] == ["map", "map"]
        for marker, edge in zip(edges, race[1].run.rules.track.edges()):
            assert np.array_equal([[p.x, p.y] for p in marker.points], np.vstack([edge, edge[:1]]))


def test_each_cars_topics_read_back_as_a_driving_log(exported):
    from vorne.ros.bag_log import read_log_bag

    record, states, result = exported["plain"]
    log = read_log_bag(result.path, odometry="/car_1/odom", drive="/car_1/drive", imu=None)
    assert np.allclose(log.time, np.arange(record.steps + 1) * record.config.dt, rtol=0, atol=1e-9)
    for column, index in (("pos.x", X), ("pos.y", Y), ("vel_body.x", VX), ("rates.z", R)):
        assert np.array_equal(log.states[column], states[:, 1, index]), column
    # Commands are held to the last sample, as a log's are.
    steer = np.append(record.inputs[:, 1, 0], record.inputs[-1, 1, 0]).astype(np.float32)
    assert np.array_equal(np.asarray(log.steer_cmd, dtype=np.float32), steer)


def test_a_race_scan_is_the_range_sensor_of_the_replayed_poses_other_cars_included(race, exported):
    _, held = race
    record, states, result = exported["race"]
    topics, _ = read_rosbags(result.path)
    sensor = RangeSensor(held.run.rules.track, beams=32, fov=1.5 * math.pi, max_range=10.0)
    fp = footprint_of(held.run.rules.car)
    n = len(record.agents)
    seen_a_car = False
    for step in (0, 1, 150, 1003, record.steps):
        here = states[step]
        cos, sin = headings(here[:, YAW])
        boxes = corners(
            here[:, X], here[:, Y], cos, sin, [fp.front] * n, [fp.rear] * n, [fp.half_width] * n
        )
        with_cars = sensor.scan(here[:, X], here[:, Y], here[:, YAW], corners=boxes)
        alone = sensor.scan(here[:, X], here[:, Y], here[:, YAW])
        seen_a_car |= not np.array_equal(with_cars, alone)
        for k in range(n):
            time, scan = topics[f"/car_{k}/scan"][step]
            assert (time, scan.header.frame_id) == (
                exact_ns(step, record.config.dt),
                f"car_{k}/base_link",
            )
            assert np.array_equal(np.asarray(scan.ranges), with_cars[k].astype(np.float32))
            assert (scan.angle_min, scan.angle_max, scan.range_max) == pytest.approx(
                (-0.75 * math.pi, 0.75 * math.pi, 10.0)
            )
            assert scan.angle_min + 31 * scan.angle_increment == pytest.approx(scan.angle_max)
    assert seen_a_car  # on the grid the cars see each other


def test_the_log_names_the_cars_and_tells_laps_penalties_and_retirements_when_they_happen(
    race, exported
):
    _, held = race
    record, _, result = exported["race"]
    dt = record.config.dt
    log = [(t, m.level, m.msg) for t, m in read_rosbags(result.path)[0]["/rosout"]]
    assert [t for t, _, _ in log] == sorted(t for t, _, _ in log)
    first = log[0]
    assert first[:2] == (0, 20)
    assert (
        "car_0/base_link is fast/one; car_1/base_link is wide <b>; car_2/base_link is idle"
        in first[2]
    )
    results = held.results
    laps = [
        (row["name"], lap, took)
        for row in results["classification"]
        for lap, took in enumerate(row["lap_times"], start=1)
    ]
    assert len(laps) == 2  # the fast car finished
    for name, lap, took in laps:
        [(time, level, _)] = [
            e for e in log if e[2].startswith(f"{name}: lap {lap} of 2 in {took:.3f} s")
        ]
        # Stamped at the end of the step in which the line was crossed.
        crossed = held.run.steward.cars[held.run.names.index(name)].lap_ends[lap - 1]
        assert (
            level == 20
            and time % exact_ns(1, dt) == 0
            and time - exact_ns(1, dt) < crossed * 1e9 <= time
        )
    assert results["penalties"]
    for penalty in results["penalties"]:
        [(time, level, text)] = [e for e in log if penalty["reason"] in e[2]]
        assert (time, level) == (exact_ns(penalty["step"] + 1, dt), 30)
        assert f"penalty {penalty['seconds']:g} s to {penalty['name']}" in text
    assert len(results["retirements"]) == 2
    for retired in results["retirements"]:
        [(time, level, text)] = [e for e in log if e[2].startswith(f"{retired['name']}: retired")]
        assert (time, level) == (exact_ns(retired["step"], dt), 30) and retired["reason"] in text


def test_the_same_record_makes_the_same_file(plain, tmp_path):
    first = export_mcap(plain, tmp_path / "a.mcap", source="run")
    second = export_mcap(load_record(plain), tmp_path / "b.mcap", source="run")
    assert first.path.read_bytes() == second.path.read_bytes()


def interrupt_after(monkeypatch, messages, error):
    """Make the serializer raise ``error`` once it has made ``messages`` messages."""
    from vorne.ros.messages import typestore

    store = typestore()
    real = store.serialize_cdr
    made = []

    def serialize(message, msgtype):
        made.append(msgtype)
        if len(made) > messages:
            raise error
        return real(message, msgtype)

    monkeypatch.setattr(store, "serialize_cdr", serialize)


@pytest.mark.parametrize(
    "case, error",
    [
        ("Ctrl-C", KeyboardInterrupt),
        ("disk full", OSError),
        ("out is a folder", IsADirectoryError),
        ("no such folder", FileNotFoundError),
        ("setup refused", ValueError),
        ("bad scan", ValueError),
    ],
)
def test_a_failure_leaves_nothing_and_an_earlier_file_as_it_was(
    race, plain, tmp_path, monkeypatch, case, error
):
    target = tmp_path / "out.mcap"
    target.write_bytes(b"earlier")
    record, kwargs = load_record(plain), {}
    if case == "Ctrl-C":
        interrupt_after(monkeypatch, 2000, KeyboardInterrupt())
    elif case == "disk full":
        interrupt_after(monkeypatch, 10, OSError(28, "No space left on device"))
    elif case == "out is a folder":
        target = tmp_path / "folder.mcap"
        target.mkdir()
    elif case == "no such folder":
        target = tmp_path / "missing" / "out.mcap"
    elif case == "setup refused":
        record.agents[1].params.mass = -1.0
    else:
        record, kwargs = race[0], {"scan_fov": 7.0}
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(error) as raised:
        export_mcap(record, target, **kwargs)
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    assert (tmp_path / "out.mcap").read_bytes() == b"earlier"
    if case == "no such folder":
        assert raised.value.filename == str(target) and "does not exist" in raised.value.strerror
    if case == "bad scan":
        assert "scan_fov" in str(raised.value)


def test_replay_mcap_from_the_command_line(race, plain, tmp_path, capsys):
    def replay(*args):
        status = main(["replay", *map(str, args)])
        out, err = capsys.readouterr()
        return status, out, err

    # A race, with the page as well: both written, the race judged once for both.
    status, out, _ = replay(
        race[0], "--mcap", tmp_path / "race.mcap", "--html", tmp_path / "race.html"
    )
    assert status == 0 and "race.html" in out and "race.mcap (" in out and ": the same" in out
    assert read_mcap(tmp_path / "race.mcap")[0]["/track"]
    # A record whose replay parts from it: written, and exit 1.
    record = load_record(plain)
    record.inputs[300, 0, 0] += 0.05
    record.save(tmp_path / "edited.zip")
    status, out, _ = replay(tmp_path / "edited.zip", "--mcap", tmp_path / "edited.mcap")
    assert status == 1 and "DIFFERENT" in out and (tmp_path / "edited.mcap").is_file()
    # What cannot be read or written: exit 2, one line, nothing written.
    (tmp_path / "damaged.zip").write_bytes(b"not a record")
    for args, says in [
        ((tmp_path / "damaged.zip", "--mcap", tmp_path / "damaged.mcap"), "not a run record"),
        ((plain, "--mcap", tmp_path / "no" / "run.mcap"), "cannot write"),
        ((plain, "--mcap", tmp_path), "is a folder"),
    ]:
        status, out, err = replay(*args)
        assert (status, out) == (2, "") and err.count("\n") == 1 and says in err, err
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "damaged.zip",
        "edited.mcap",
        "edited.zip",
        "race.html",
        "race.mcap",
    ]
