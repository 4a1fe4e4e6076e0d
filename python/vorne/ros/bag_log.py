"""Driving logs from ROS 2 bags: a rosbag2 folder (SQLite or MCAP storage) or a bare ``.mcap`` file.

Three topics make a log (names from the options, defaulting to this world's
usual ``/odom``, ``/imu`` and ``/drive``):

===============================================  ======================================
message field                                    log column
===============================================  ======================================
Odometry ``header.stamp``                        ``time`` (from the first sample) [s]
Odometry ``pose.pose.position.x``, ``.y``        ``pos.x``, ``pos.y`` [m]
Odometry ``pose.pose.orientation`` (about z)     ``yaw`` [rad]
Odometry ``twist.twist.linear.x``, ``.y``        ``vel_body.x``, ``vel_body.y`` [m/s]
Odometry ``twist.twist.angular.z``               ``rates.z`` [rad/s], unless an IMU is read
Imu ``angular_velocity.z``                       ``rates.z`` [rad/s], interpolated linearly
AckermannDriveStamped ``drive.steering_angle``   ``steer_cmd`` [rad]
AckermannDriveStamped ``drive.acceleration``     ``accel_cmd`` [m/s^2] (``command="acceleration"``)
AckermannDriveStamped ``drive.speed``            ``accel_cmd``: the change of the commanded speed
                                                 to the next drive message, over its time
                                                 (``command="speed"``)
===============================================  ======================================

Odometry's twist is in its child (body) frame, as ROS defines it. The
odometry messages are the log's samples; each takes the last drive command
stamped at or before it (held, as a log's commands are), and the log starts at
the first odometry sample that has one. Times are the messages' header stamps;
a topic whose stamps are all zero (a driver that does not stamp) takes the
times the bag received its messages instead.

What is refused, in one line naming the bag: a missing topic (listing the
topics the bag has), a topic of the wrong type, stamps that go back (topic and
message index), topics whose stamps come from clocks that disagree (by their
offsets from the receive times), more messages than ``MAX_MESSAGES``, and a
bag that cannot be read.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

from vorne._optional import require
from vorne.arrays import FloatArray
from vorne.identification.log import DrivingLog
from vorne.ros.messages import DEFAULT_TOPICS, DRIVE, IMU, ODOMETRY, typestore

PathLike = Union[str, "os.PathLike[str]"]

#: Messages read from the chosen topics of one bag at the most: about an hour of
#: a 100 Hz car on three topics in under 100 MB; a longer drive is split first.
MAX_MESSAGES = 2_000_000
#: Topics whose stamps sit further apart than this from their receive times
#: than odometry's do run on another clock [s].
CLOCK_TOLERANCE = 0.5


class BagError(ValueError):
    """A bag that cannot be made into a driving log; the message names the bag and the reason."""


def is_bag(path: PathLike) -> bool:
    """Whether ``path`` is a bag: a rosbag2 folder (with ``metadata.yaml``), ``.mcap`` or
    ``.db3``."""
    p = Path(path)
    return (p.is_dir() and (p / "metadata.yaml").is_file()) or p.suffix in (".mcap", ".db3")


@dataclass
class _Topic:
    """One topic's messages as numbers: stamps [ns] and the fields read."""

    name: str
    stamps: List[int] = field(default_factory=list)
    received: List[int] = field(default_factory=list)
    values: List[Tuple[float, ...]] = field(default_factory=list)

    def times(self, where: str) -> List[int]:
        """Header stamps, or receive times when the publisher never stamped; checked to increase."""
        stamps = self.stamps if any(self.stamps) else self.received
        for k in range(1, len(stamps)):
            if stamps[k] < stamps[k - 1]:
                raise BagError(
                    f"{where}: topic {self.name}, message {k}: its stamp "
                    f"{_seconds(stamps[k])} is before message {k - 1}'s "
                    f"({_seconds(stamps[k - 1])})"
                )
        return stamps

    def clock_offset(self) -> Optional[float]:
        """The median of stamp minus receive time [s], or None for a topic without stamps."""
        if not any(self.stamps):
            return None
        return (
            float(
                np.median(
                    np.asarray(self.stamps, dtype=np.float64)
                    - np.asarray(self.received, dtype=np.float64)
                )
            )
            / 1e9
        )


def _seconds(ns: int) -> str:
    """A stamp in seconds, to the nanosecond (a float would round an epoch's last digits)."""
    return f"{ns // 1_000_000_000}.{ns % 1_000_000_000:09d} s"


def _yaw(q: Any) -> float:
    """Heading about z of a unit quaternion (any roll and pitch ignored)."""
    return math.atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z))


def _stamp(header: Any) -> int:
    return int(header.stamp.sec) * 1_000_000_000 + int(header.stamp.nanosec)


def _odometry_values(msg: Any) -> Tuple[float, ...]:
    pose, twist = msg.pose.pose, msg.twist.twist
    return (
        pose.position.x,
        pose.position.y,
        _yaw(pose.orientation),
        twist.linear.x,
        twist.linear.y,
        twist.angular.z,
    )


def _drive_values(msg: Any) -> Tuple[float, ...]:
    drive = msg.drive
    return (float(drive.steering_angle), float(drive.acceleration), float(drive.speed))


def _imu_values(msg: Any) -> Tuple[float, ...]:
    return (msg.angular_velocity.z,)


_READERS = {ODOMETRY: _odometry_values, DRIVE: _drive_values, IMU: _imu_values}


def _read_topics(source: Path, wanted: Dict[str, Tuple[str, bool]]) -> Dict[str, _Topic]:
    """The wanted topics (name -> (type, required)) of a bag, as numbers."""
    require("rosbags", "reading ROS 2 bags")
    from rosbags.highlevel import AnyReader

    where = str(source)
    topics: Dict[str, _Topic] = {}
    try:
        with AnyReader([source], default_typestore=typestore()) as reader:
            present = {name: info.msgtype for name, info in reader.topics.items()}
            listing = (
                ", ".join(f"{name} ({kind})" for name, kind in sorted(present.items())) or "none"
            )
            for name, (kind, required) in wanted.items():
                if name not in present:
                    if required:
                        raise BagError(f"{where}: no topic {name} ({kind}); the bag has: {listing}")
                    continue
                if present[name] != kind:
                    raise BagError(f"{where}: topic {name} holds {present[name]}, not {kind}")
                topics[name] = _Topic(name)
            connections = [c for c in reader.connections if c.topic in topics]
            count = sum(c.msgcount for c in connections)
            if count > MAX_MESSAGES:
                raise BagError(
                    f"{where}: {count} messages on the topics read, more than {MAX_MESSAGES}; "
                    "split the bag (ros2 bag convert, or rosbags-convert) and read it in parts"
                )
            for connection, received, raw in reader.messages(connections=connections):
                topic = topics[connection.topic]
                if len(topic.stamps) >= MAX_MESSAGES:
                    raise BagError(
                        f"{where}: topic {topic.name} holds more than {MAX_MESSAGES} messages"
                    )
                msg: Any = reader.deserialize(raw, connection.msgtype)
                topic.stamps.append(_stamp(msg.header))
                topic.received.append(int(received))
                topic.values.append(_READERS[connection.msgtype](msg))
    except BagError:
        raise
    except Exception as error:  # the readers' own errors for damaged, truncated or foreign files
        detail = str(error).splitlines()[0] if str(error) else type(error).__name__
        raise BagError(f"{where}: cannot be read as a ROS 2 bag: {detail}") from None
    return topics


def read_log_bag(
    path: PathLike,
    *,
    odometry: str = DEFAULT_TOPICS["odometry"],
    imu: Optional[str] = DEFAULT_TOPICS["imu"],
    require_imu: bool = False,
    drive: str = DEFAULT_TOPICS["drive"],
    command: str = "acceleration",
    name: Optional[str] = None,
) -> DrivingLog:
    """A ``DrivingLog`` from a bag (see the module text for the mapping and what is refused).

    ``odometry``, ``imu`` and ``drive`` name the topics. The IMU is read when
    the bag has its topic, and must be there with ``require_imu``; ``imu=None``
    never reads one. ``command``: ``"acceleration"`` or ``"speed"``, which
    field of the drive messages becomes ``accel_cmd``.
    """
    source = Path(path)
    where = str(source)
    if command not in ("acceleration", "speed"):
        raise ValueError(f"command {command!r}: expected 'acceleration' or 'speed'")
    if not source.exists():
        raise BagError(f"{where}: no such file or folder")
    imu_topic = imu
    wanted = {odometry: (ODOMETRY, True), drive: (DRIVE, True)}
    if imu_topic is not None:
        wanted[imu_topic] = (IMU, require_imu)
    if len(wanted) != (3 if imu_topic is not None else 2):
        raise ValueError(
            f"the odometry, IMU and drive topics must differ ({odometry}, {imu_topic}, {drive})"
        )
    topics = _read_topics(source, wanted)
    odom, commands = topics[odometry], topics[drive]
    for topic, least in ((odom, 2), (commands, 1)):
        if len(topic.stamps) < least:
            raise BagError(
                f"{where}: topic {topic.name} holds {len(topic.stamps)} message(s), "
                f"too few for a log"
            )
    reference = odom.clock_offset()
    for topic in topics.values():
        offset = topic.clock_offset()
        if (
            topic is not odom
            and reference is not None
            and offset is not None
            and abs(offset - reference) > CLOCK_TOLERANCE
        ):
            raise BagError(
                f"{where}: the stamps of {topic.name} and {odom.name} come from clocks "
                f"{abs(offset - reference):.3f} s apart (each against the times the bag "
                "received them); stamp both with one clock"
            )

    odom_ns = np.asarray(odom.times(where), dtype=np.int64)
    drive_ns = np.asarray(commands.times(where), dtype=np.int64)
    repeated = np.flatnonzero(np.diff(odom_ns) == 0)
    if repeated.size:
        k = int(repeated[0]) + 1
        raise BagError(
            f"{where}: topic {odom.name}, message {k}: its stamp repeats message {k - 1}'s"
        )
    first = int(np.searchsorted(odom_ns, drive_ns[0], side="left"))
    if odom_ns.shape[0] - first < 2:
        raise BagError(
            f"{where}: topic {commands.name} starts at {_seconds(int(drive_ns[0]))}, after all but "
            f"{odom_ns.shape[0] - first} of {odom.name}'s messages; the two do not overlap"
        )
    odom_ns = odom_ns[first:]
    values = np.asarray(odom.values[first:], dtype=np.float64)
    drives = np.asarray(commands.values, dtype=np.float64)
    held = np.searchsorted(drive_ns, odom_ns, side="right") - 1
    if command == "acceleration":
        accel = drives[:, 1]
    else:
        seconds = np.diff(drive_ns).astype(np.float64) / 1e9
        with np.errstate(divide="ignore", invalid="ignore"):
            rate = np.where(seconds > 0.0, np.diff(drives[:, 2]) / seconds, 0.0)
        accel = np.append(rate, rate[-1] if rate.size else 0.0)
    start = int(odom_ns[0])
    time = (odom_ns - start).astype(np.float64) / 1e9
    columns: Dict[str, FloatArray] = {
        "pos.x": values[:, 0],
        "pos.y": values[:, 1],
        "yaw": np.unwrap(values[:, 2]),
        "vel_body.x": values[:, 3],
        "vel_body.y": values[:, 4],
        "rates.z": values[:, 5],
    }
    if imu_topic is not None and imu_topic in topics and topics[imu_topic].stamps:
        gyro = topics[imu_topic]
        gyro_ns = np.asarray(gyro.times(where), dtype=np.int64)
        rates = np.asarray(gyro.values, dtype=np.float64)[:, 0]
        inside = (odom_ns >= gyro_ns[0]) & (odom_ns <= gyro_ns[-1])
        column = np.full(odom_ns.shape[0], np.nan)
        column[inside] = np.interp(
            (odom_ns[inside] - start).astype(np.float64),
            (gyro_ns - start).astype(np.float64),
            rates,
        )
        columns["rates.z"] = column
    return DrivingLog(time, drives[held, 0], accel[held], columns, name=name or where)


def _quaternion(yaw: float) -> Tuple[float, float, float, float]:
    return 0.0, 0.0, math.sin(0.5 * yaw), math.cos(0.5 * yaw)


def write_log_bag(
    log: DrivingLog,
    path: PathLike,
    *,
    storage: str = "mcap",
    odometry: str = DEFAULT_TOPICS["odometry"],
    imu: Optional[str] = DEFAULT_TOPICS["imu"],
    drive: str = DEFAULT_TOPICS["drive"],
    start: int = 1_700_000_000_000_000_000,
) -> Path:
    """Write ``log`` as a rosbag2 folder (``storage``: ``"mcap"`` or ``"sqlite3"``), the inverse of
    ``read_log_bag``: one odometry, IMU and drive message per sample, stamped ``start`` [ns] plus
    the sample's time. Missing measurements are written as 0; the log must measure the planar
    pose and body velocities. For converting logs and for tests; the folder must not exist."""
    require("rosbags", "writing ROS 2 bags")
    from rosbags.rosbag2 import StoragePlugin, Writer

    plugins = {"mcap": StoragePlugin.MCAP, "sqlite3": StoragePlugin.SQLITE3}
    if storage not in plugins:
        raise ValueError(f"storage {storage!r}: expected one of {', '.join(plugins)}")
    needed = ("pos.x", "pos.y", "yaw", "vel_body.x", "vel_body.y")
    missing = [key for key in needed if key not in log.states]
    if missing:
        raise ValueError(
            f"{log.name}: a bag's odometry needs {', '.join(missing)}, which the log lacks"
        )
    store = typestore()
    types = store.types
    Time, Header = types["builtin_interfaces/msg/Time"], types["std_msgs/msg/Header"]
    Point, Quaternion = types["geometry_msgs/msg/Point"], types["geometry_msgs/msg/Quaternion"]
    Pose, Vector3 = types["geometry_msgs/msg/Pose"], types["geometry_msgs/msg/Vector3"]
    Twist = types["geometry_msgs/msg/Twist"]
    PoseCov, TwistCov = (
        types["geometry_msgs/msg/PoseWithCovariance"],
        types["geometry_msgs/msg/TwistWithCovariance"],
    )
    Odometry, Imu = types[ODOMETRY], types[IMU]
    Drive, Stamped = types["ackermann_msgs/msg/AckermannDrive"], types[DRIVE]
    zero9, zero36 = np.zeros(9), np.zeros(36)

    def column(key: str, k: int) -> float:
        values = log.states.get(key)
        value = float(values[k]) if values is not None else 0.0
        return 0.0 if math.isnan(value) else value

    target = Path(path)
    with Writer(target, version=9, storage_plugin=plugins[storage]) as writer:
        odom_conn = writer.add_connection(odometry, ODOMETRY, typestore=store)
        imu_conn = writer.add_connection(imu, IMU, typestore=store) if imu is not None else None
        drive_conn = writer.add_connection(drive, DRIVE, typestore=store)
        for k in range(log.time.shape[0]):
            ns = start + int(round(float(log.time[k] - log.time[0]) * 1e9))
            header = Header(
                stamp=Time(sec=ns // 1_000_000_000, nanosec=ns % 1_000_000_000), frame_id="odom"
            )
            x, y, z, w = _quaternion(column("yaw", k))
            pose = Pose(
                position=Point(x=column("pos.x", k), y=column("pos.y", k), z=0.0),
                orientation=Quaternion(x=x, y=y, z=z, w=w),
            )
            twist = Twist(
                linear=Vector3(x=column("vel_body.x", k), y=column("vel_body.y", k), z=0.0),
                angular=Vector3(x=0.0, y=0.0, z=column("rates.z", k)),
            )
            message = Odometry(
                header=header,
                child_frame_id="base_link",
                pose=PoseCov(pose=pose, covariance=zero36),
                twist=TwistCov(twist=twist, covariance=zero36),
            )
            writer.write(odom_conn, ns, store.serialize_cdr(message, ODOMETRY))
            if imu_conn is not None:
                gyro = Imu(
                    header=header,
                    orientation=Quaternion(x=x, y=y, z=z, w=w),
                    orientation_covariance=zero9,
                    angular_velocity=Vector3(x=0.0, y=0.0, z=column("rates.z", k)),
                    angular_velocity_covariance=zero9,
                    linear_acceleration=Vector3(x=0.0, y=0.0, z=0.0),
                    linear_acceleration_covariance=zero9,
                )
                writer.write(imu_conn, ns, store.serialize_cdr(gyro, IMU))
            command = Drive(
                steering_angle=float(log.steer_cmd[k]),
                steering_angle_velocity=0.0,
                speed=column("vel_body.x", k),
                acceleration=float(log.accel_cmd[k]),
                jerk=0.0,
            )
            writer.write(
                drive_conn, ns, store.serialize_cdr(Stamped(header=header, drive=command), DRIVE)
            )
    return target
