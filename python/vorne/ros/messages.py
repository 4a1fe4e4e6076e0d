"""The ROS 2 message types vorne reads and writes, in one type store.

The type store is rosbags' own for ROS 2 Humble, which knows the standard
messages (``nav_msgs``, ``sensor_msgs``, ``tf2_msgs``, ``visualization_msgs``,
``rcl_interfaces``), with the Ackermann drive messages added from their
definitions: they are not among the standard ones, yet every car of this
kind is commanded with them.
"""

from __future__ import annotations

from functools import lru_cache
from typing import Any

from vorne._optional import require

ODOMETRY = "nav_msgs/msg/Odometry"
IMU = "sensor_msgs/msg/Imu"
DRIVE = "ackermann_msgs/msg/AckermannDriveStamped"
TRANSFORMS = "tf2_msgs/msg/TFMessage"
SCAN = "sensor_msgs/msg/LaserScan"
MARKERS = "visualization_msgs/msg/MarkerArray"
LOG = "rcl_interfaces/msg/Log"

#: The topics this world's drivers, simulators and recorders use by default.
DEFAULT_TOPICS = {"odometry": "/odom", "imu": "/imu", "drive": "/drive"}

# ackermann_msgs, as published: every field float32.
_ACKERMANN_DRIVE = """\
float32 steering_angle
float32 steering_angle_velocity
float32 speed
float32 acceleration
float32 jerk
"""
_ACKERMANN_DRIVE_STAMPED = """\
std_msgs/Header header
ackermann_msgs/AckermannDrive drive
"""


@lru_cache(maxsize=None)
def typestore() -> Any:
    """rosbags' ROS 2 Humble type store with the Ackermann messages registered."""
    require("rosbags", "reading and writing ROS 2 messages")
    from rosbags.typesys import Stores, get_types_from_msg, get_typestore

    store = get_typestore(Stores.ROS2_HUMBLE)
    types = {}
    types.update(get_types_from_msg(_ACKERMANN_DRIVE, "ackermann_msgs/msg/AckermannDrive"))
    types.update(get_types_from_msg(_ACKERMANN_DRIVE_STAMPED, DRIVE))
    store.register(types)
    return store


def message_definition(msgtype: str) -> str:
    """The full ROS 2 message definition of ``msgtype`` (with its dependencies), as MCAP
    schemas and rosbag2 connections carry it."""
    text, _ = typestore().generate_msgdef(msgtype, ros_version=2)
    return str(text)
