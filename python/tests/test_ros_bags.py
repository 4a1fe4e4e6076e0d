"""Driving logs from ROS 2 bags: the mapping, the fit from a bag, and what a bag is refused for."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vorne
from vorne.identification import DrivingLog, identify
from vorne.identification.synthetic import synthetic_log
from vorne.ros import bag_log
from vorne.ros.bag_log import BagError, read_log_bag, write_log_bag
from vorne.ros.messages import DRIVE, IMU, ODOMETRY, typestore

L1 = vorne.Tier.L1_Bicycle
FIT = ["c_alpha_f", "c_alpha_r", "izz"]


@pytest.fixture(scope="module")
def truth():
    """An L1 car whose tyres and yaw inertia are 12-18 % off the default."""
    car = vorne.load_car("default")
    car.c_alpha_f *= 1.12
    car.c_alpha_r *= 1.15
    car.izz *= 1.18
    return car


@pytest.fixture(scope="module")
def drive(truth):
    """20 s of that car at 100 Hz, driven with 1 ms steps by single-precision commands."""
    return synthetic_log(
        truth, tier=L1, duration=20.0, dt=0.001, sample_rate=100.0, float32_commands=True
    )


@pytest.fixture(scope="module")
def bags(drive, tmp_path_factory):
    folder = tmp_path_factory.mktemp("bags")
    return {
        storage: write_log_bag(drive, folder / storage, storage=storage)
        for storage in ("mcap", "sqlite3")
    }


def bare_mcap(folder):
    return next(Path(folder).glob("*.mcap"))


def test_a_bag_reads_back_as_the_log_it_was_written_from(drive, bags):
    sources = [bags["mcap"], bare_mcap(bags["mcap"]), bags["sqlite3"], bags["sqlite3"]]
    for source in sources:
        log = read_log_bag(source)
        assert log.time.shape == drive.time.shape and log.measured == drive.measured
        np.testing.assert_allclose(log.time, drive.time, rtol=0, atol=1e-12)
        # Commands are single precision in the drive messages: exact for these.
        assert np.array_equal(log.steer_cmd, drive.steer_cmd) and np.array_equal(
            log.accel_cmd, drive.accel_cmd
        )
        for name in drive.measured:
            tolerance = 1e-15 if name == "yaw" else 0.0  # through a quaternion and back
            np.testing.assert_allclose(
                log.states[name], drive.states[name], rtol=0, atol=tolerance, err_msg=name
            )


@pytest.mark.slow  # whole fits: seconds
def test_identify_from_a_bag_recovers_what_the_csv_of_the_run_does(drive, bags, truth, tmp_path):
    from_csv = identify(
        drive.write_csv(tmp_path / "drive.csv"), L1, vorne.load_car("default"), FIT, dt=0.01
    )
    from_bag = identify(str(bags["mcap"]), L1, vorne.load_car("default"), FIT, dt=0.01)
    for name in FIT:
        assert from_bag.value(name) == pytest.approx(from_csv.value(name), rel=1e-9), name
        # The log's own period as dt: five 2 ms model steps a sample recover the car.
        assert from_bag.value(name) == pytest.approx(getattr(truth, name), rel=1e-3), (
            from_bag.report()
        )
    assert from_bag.substeps == 5 and from_bag.model_step == pytest.approx(0.002)


def cli(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "vorne", "identify", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=cwd,
    )


@pytest.mark.slow  # whole fits: seconds
def test_command_line_fits_a_bag_at_its_own_rate_and_says_when_a_step_is_too_coarse(
    bags, truth, tmp_path
):
    fit = ["--tier", "L1_Bicycle", "--fit", *FIT, "--dt", "0.01"]
    done = cli(bare_mcap(bags["mcap"]), *fit, "--out", tmp_path / "car", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    fitted = vorne.load_car(tmp_path / "car")
    for name in FIT:
        assert getattr(fitted, name) == pytest.approx(getattr(truth, name), rel=1e-3), done.stdout
    # One 10 ms step a sample: the fit lands on a car tuned to the step's error and must not
    # pass it off as identified.
    coarse = cli(
        bags["sqlite3"], *fit, "--substeps", "1", "--out", tmp_path / "coarse", cwd=tmp_path
    )
    assert coarse.returncode == 1, coarse.stderr
    assert (
        coarse.stderr.count("\n") == 1 and "the model step of 10 ms is too coarse" in coarse.stderr
    )
    assert "NOT CONVERGED" in coarse.stdout and not (tmp_path / "coarse").exists()


# --- bags written message by message, to spoil one thing at a time -------------------------


def write_bag(path, topics):
    """A rosbag2 folder with ``topics``: name -> (type, [(stamp ns, receive ns), ...])."""
    from rosbags.rosbag2 import StoragePlugin, Writer

    store = typestore()
    t = store.types
    zero9, zero36 = np.zeros(9), np.zeros(36)
    vec = t["geometry_msgs/msg/Vector3"](x=0.0, y=0.0, z=0.0)
    quat = t["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0)

    def header(ns):
        return t["std_msgs/msg/Header"](
            stamp=t["builtin_interfaces/msg/Time"](sec=ns // 10**9, nanosec=ns % 10**9),
            frame_id="odom",
        )

    def message(kind, ns):
        if kind == ODOMETRY:
            pose = t["geometry_msgs/msg/Pose"](
                position=t["geometry_msgs/msg/Point"](x=1.0, y=2.0, z=0.0), orientation=quat
            )
            twist = t["geometry_msgs/msg/Twist"](linear=vec, angular=vec)
            return t[ODOMETRY](
                header=header(ns),
                child_frame_id="base_link",
                pose=t["geometry_msgs/msg/PoseWithCovariance"](pose=pose, covariance=zero36),
                twist=t["geometry_msgs/msg/TwistWithCovariance"](twist=twist, covariance=zero36),
            )
        if kind == IMU:
            return t[IMU](
                header=header(ns),
                orientation=quat,
                orientation_covariance=zero9,
                angular_velocity=vec,
                angular_velocity_covariance=zero9,
                linear_acceleration=vec,
                linear_acceleration_covariance=zero9,
            )
        command = t["ackermann_msgs/msg/AckermannDrive"](
            steering_angle=0.1, steering_angle_velocity=0.0, speed=1.0, acceleration=0.5, jerk=0.0
        )
        return t[DRIVE](header=header(ns), drive=command)

    with Writer(path, version=9, storage_plugin=StoragePlugin.MCAP) as writer:
        for name, (kind, stamps) in topics.items():
            connection = writer.add_connection(name, kind, typestore=store)
            for stamp, received in stamps:
                writer.write(connection, received, store.serialize_cdr(message(kind, stamp), kind))
    return path


BASE = 1_700_000_000 * 10**9
MS = 10**6


def stamped(count, every=10 * MS, offset=0):
    return [(BASE + k * every + offset, BASE + k * every) for k in range(count)]


GOOD = {"/odom": (ODOMETRY, stamped(20)), "/drive": (DRIVE, stamped(10, every=20 * MS))}


def test_a_small_bag_maps_and_holds_commands_and_takes_the_imu_when_there(tmp_path):
    log = read_log_bag(write_bag(tmp_path / "plain", GOOD))
    assert log.time[1] == pytest.approx(0.01) and log.time.shape == (20,)
    assert (
        log.states["pos.x"][0] == 1.0
        and log.states["pos.y"][0] == 2.0
        and log.states["yaw"][0] == 0.0
    )
    assert np.all(log.steer_cmd == np.float32(0.1)) and np.all(log.accel_cmd == 0.5)
    # A driver that never stamps: the bag's receive times stand in.
    unstamped = {
        "/odom": (ODOMETRY, [(0, BASE + k * 10 * MS) for k in range(5)]),
        "/drive": (DRIVE, [(0, BASE)]),
    }
    assert read_log_bag(write_bag(tmp_path / "unstamped", unstamped)).time[-1] == pytest.approx(
        0.04
    )
    # Speed commands: the change to the next drive message over its time (constant speed: zero).
    assert np.all(read_log_bag(tmp_path / "plain", command="speed").accel_cmd == 0.0)
    with_imu = write_bag(tmp_path / "imu", {**GOOD, "/imu": (IMU, stamped(10, every=20 * MS))})
    rates = read_log_bag(with_imu).states["rates.z"]
    assert np.all(rates[:19] == 0.0) and np.isnan(
        rates[19]
    )  # past the last IMU message: not measured
    assert read_log_bag(with_imu, imu=None).states["rates.z"][19] == 0.0  # odometry's own


@pytest.mark.parametrize(
    "topics, options, message",
    [
        (
            {"/drive": GOOD["/drive"], "/scan": (IMU, stamped(3))},
            {},
            "no topic /odom (nav_msgs/msg/Odometry); the bag has: /drive "
            "(ackermann_msgs/msg/AckermannDriveStamped), /scan (sensor_msgs/msg/Imu)",
        ),
        (
            GOOD,
            {"imu": "/imu", "require_imu": True},
            "no topic /imu (sensor_msgs/msg/Imu); the bag has: /drive",
        ),
        (
            {**GOOD, "/odom": (IMU, stamped(20))},
            {},
            "topic /odom holds sensor_msgs/msg/Imu, not nav_msgs/msg/Odometry",
        ),
        (
            {**GOOD, "/odom": (ODOMETRY, stamped(5) + [(BASE + 30 * MS, BASE + 60 * MS)])},
            {},
            "topic /odom, message 5: its stamp 1700000000.030000000 s is before message 4's "
            "(1700000000.040000000 s)",
        ),
        (
            {**GOOD, "/odom": (ODOMETRY, stamped(3) + [(BASE + 20 * MS, BASE + 30 * MS)])},
            {},
            "topic /odom, message 3: its stamp repeats message 2's",
        ),
        (
            {**GOOD, "/drive": (DRIVE, stamped(10, every=20 * MS, offset=3600 * 10**9))},
            {},
            "the stamps of /drive and /odom come from clocks 3600.000 s apart",
        ),
        (
            {**GOOD, "/drive": (DRIVE, [(BASE + 500 * MS, BASE + 500 * MS)])},
            {},
            "topic /drive starts at 1700000000.500000000 s, after all but 0 of /odom's messages",
        ),
        (
            {**GOOD, "/odom": (ODOMETRY, stamped(1))},
            {},
            "topic /odom holds 1 message(s), too few for a log",
        ),
    ],
    ids=[
        "no odometry",
        "named IMU missing",
        "wrong type",
        "stamps go back",
        "stamp repeats",
        "two clocks",
        "no overlap",
        "one sample",
    ],
)
def test_a_bag_that_cannot_make_a_log_is_refused_in_one_line_naming_it(
    tmp_path, topics, options, message
):
    path = write_bag(tmp_path / "bag", topics)
    with pytest.raises(BagError) as caught:
        read_log_bag(path, **options)
    text = str(caught.value)
    assert text.startswith(f"{path}: ") and message in text and "\n" not in text


def test_damaged_foreign_and_oversized_bags_are_refused(tmp_path, monkeypatch):
    path = write_bag(tmp_path / "bag", GOOD)
    whole = bare_mcap(path).read_bytes()
    truncated = tmp_path / "truncated.mcap"
    truncated.write_bytes(whole[: len(whole) // 2])
    foreign = tmp_path / "foreign.mcap"
    foreign.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(100))
    for source in (truncated, foreign):
        with pytest.raises(BagError, match=f"^{source}: cannot be read as a ROS 2 bag: "):
            read_log_bag(source)
    monkeypatch.setattr(bag_log, "MAX_MESSAGES", 25)
    with pytest.raises(
        BagError, match="30 messages on the topics read, more than 25; split the bag"
    ):
        read_log_bag(path)
    with pytest.raises(BagError, match="no such file or folder"):
        read_log_bag(tmp_path / "absent.mcap")


def test_a_bag_is_a_log_wherever_logs_are_taken(tmp_path):
    path = write_bag(tmp_path / "bag", GOOD)
    assert bag_log.is_bag(path) and bag_log.is_bag(bare_mcap(path)) and not bag_log.is_bag(tmp_path)
    from vorne.identification.run import as_logs

    (log,) = as_logs([str(path)])
    assert isinstance(log, DrivingLog) and log.name == str(path)
    assert DrivingLog.from_bag(path).time.shape == log.time.shape
